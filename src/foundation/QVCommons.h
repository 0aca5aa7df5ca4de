#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace talvo {

// Numeric value of things that have none (nodes without a numeric read).
constexpr double qvNaN = std::numeric_limits<double>::quiet_NaN();

// Whether the whole text is four dot-separated groups of one to three digits. Groups above
// 255 are not refused.
bool isIPv4(const std::string& text);

// The dotted quad as a number: with bigEndian the first group is the most significant byte,
// otherwise the least significant one. 0 for text that fails isIPv4. Groups above 255 spill into
// the neighbouring byte and bits above 32 are lost (999.0.0.1 big-endian gives 0xE7000001).
std::uint32_t ipv4ToUint(const std::string& text, bool bigEndian);

// Warns when an old Windows system lacks its TCP/IP localhost patch. Linux has no such patch, so
// there is nothing to check and nothing is logged. Never throws.
void checkForWindowsLocalHostTimeoutFix() noexcept;

}  // namespace talvo
