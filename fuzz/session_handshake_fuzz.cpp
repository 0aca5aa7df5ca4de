// link: talvo_server
// Checks the handshake reply line against the reply grammar written as a regular expression:
// accepted exactly when the whole line matches, a revision is given, fits 32 bits and is new
// enough; the v4 extensions exactly when " v4" was matched; every verdict carries its text.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "server/SessionHandshake.h"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const talvo::HandshakeVerdict verdict = talvo::checkHandshakeLine(line);
    check(!verdict.text.empty());
    // The oracle's matcher recurses per character; longer lines only repeat the same paths.
    if (size > 2048) {
        return 0;
    }
    static const std::regex grammar("proto bin( v4)?(?: r([0-9]+))?");
    std::smatch match;
    const bool matched = std::regex_match(line, match, grammar);
    if (!matched || !match[2].matched) {
        check(!verdict.accepted);
        return 0;
    }
    const std::string digits = match[2].str();
    const std::size_t first = digits.find_first_not_of('0');
    const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
    const bool fits =
        significant.size() < 10 || (significant.size() == 10 && significant <= "4294967295");
    const bool newEnough = fits && std::stoull(significant) >= talvo::kMinClientRevision;
    check(verdict.accepted == newEnough);
    if (verdict.accepted) {
        check(verdict.protocolV4 == match[1].matched);
        check(verdict.revision == std::stoull(significant));
        check(verdict.text.find("Client revision " + digits + ". ") == 0);
    }
    return 0;
}
