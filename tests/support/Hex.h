/*
 * Converts between byte vectors and spaced lowercase hex text for golden-bytes tests. fromHex
 * pairs digits into bytes and rejects anything else, while toHex and hexOf write each byte as two
 * digits and a blank.
 */
#pragma once
// Literal bytes for golden-bytes tests: "01 00 0a ff" (blanks and line breaks ignored) and back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::test {

inline std::vector<uint8_t> fromHex(std::string_view text) {
    std::vector<uint8_t> bytes;
    int high = -1;
    for (const char c : text) {
        int nibble;
        if (c >= '0' && c <= '9') {
            nibble = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            nibble = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            nibble = c - 'A' + 10;
        } else if (c == ' ' || c == '\n') {
            continue;
        } else {
            throw std::invalid_argument("not a hex digit");
        }
        // high holds the first digit of a pair, so "0a" gives 0 << 4 | 10 = 10. Blanks between the
        // two digits are skipped as well, and a digit left over at the end throws.
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd number of hex digits");
    }
    return bytes;
}

// Hex of text bytes, for literals that hold a path.
inline std::string hexOf(std::string_view text) {
    std::string hex;
    char digits[4];
    for (const char c : text) {
        std::snprintf(digits, sizeof(digits), "%02x ", static_cast<unsigned char>(c));
        hex += digits;
    }
    return hex;
}

inline std::string toHex(const std::vector<uint8_t>& bytes) {
    std::string hex;
    char digits[4];
    for (const uint8_t b : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x ", b);
        hex += digits;
    }
    // Drops the trailing blank, which hexOf keeps.
    if (!hex.empty()) {
        hex.pop_back();
    }
    return hex;
}

}  // namespace talvo::test
