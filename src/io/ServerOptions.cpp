/*
 * Builds the version record and the greeting line once, from the version text and the revision.
 * Both are kept in function statics, and later calls get the same objects.
 */
#include "io/ServerOptions.h"

#include <boost/regex.hpp>

namespace talvo {

const char* const kProgramName = "qvDataServer";
const char* const kVersionText = "16.04";
const char* const kCopyrightText =
    "Copyright (C) 2012-2026 Talvo Instruments. All rights reserved.";

ServerVersion parseServerVersion(const std::string& versionText, uint16_t revision) {
    // regex_match needs the whole text to fit. So "16.4" or "16.04a" leaves major and minor at 0,
    // though the revision is still set.
    static const boost::regex versionPattern("[0-9]{2}\\.[0-9]{2}");
    ServerVersion version;
    version.revision = revision;
    if (boost::regex_match(versionText, versionPattern)) {
        // For "16.04", offset 0 gives 16, and offset 3 gives "04", which stoi reads as 4.
        version.major = static_cast<uint16_t>(std::stoi(versionText.substr(0, 2)));
        version.minor = static_cast<uint16_t>(std::stoi(versionText.substr(3, 2)));
    }
    return version;
}

const ServerVersion& serverVersion() {
    static const ServerVersion version = parseServerVersion(kVersionText, kServerRevision);
    return version;
}

const std::string& greetingText() {
    // The greeting is put together on the first call only and ends in CR LF.
    static const std::string text = std::string(kProgramName) + " V" + kVersionText + " revision " +
                                    std::to_string(kServerRevision) + ", " + kCopyrightText +
                                    "\r\n";
    return text;
}

}  // namespace talvo
