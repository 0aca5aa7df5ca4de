#include "foundation/QVCommons.h"

#include <boost/regex.hpp>

namespace talvo {

namespace {

const boost::regex& ipv4Expression() {
    static const boost::regex expression("^(?:[0-9]{1,3}\\.){3}[0-9]{1,3}$", boost::regex::icase);
    return expression;
}

}  // namespace

bool isIPv4(const std::string& text) {
    try {
        return boost::regex_match(text, ipv4Expression());
    } catch (...) {
        return false;
    }
}

std::uint32_t ipv4ToUint(const std::string& text, bool bigEndian) {
    if (!isIPv4(text)) {
        return 0;
    }
    std::uint32_t groups[4] = {};
    std::size_t group = 0;
    for (char c : text) {
        if (c == '.') {
            ++group;
        } else {
            groups[group] = groups[group] * 10 + static_cast<std::uint32_t>(c - '0');
        }
    }
    const std::uint32_t first = bigEndian ? groups[0] : groups[3];
    const std::uint32_t second = bigEndian ? groups[1] : groups[2];
    const std::uint32_t third = bigEndian ? groups[2] : groups[1];
    const std::uint32_t fourth = bigEndian ? groups[3] : groups[0];
    // Shifts and ORs on 32 bits: an out-of-range group spills, higher bits fall off.
    return (((first << 8 | second) << 8 | third) << 8) | fourth;
}

void checkForWindowsLocalHostTimeoutFix() noexcept {
    // The patch concerns tcpip.sys of Windows before version 6.2; on this platform there is no
    // such driver, just as newer Windows systems need no check.
}

}  // namespace talvo
