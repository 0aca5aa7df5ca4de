/*
 * Turns device words into the text of the word-read text values, and formats those texts: an IPv4
 * address from one word, a MAC address from two, and an option set from two words joined low word
 * first into a 64-bit mask that the Vorn or Pell option text builder renders. Plain texts read and
 * write nothing. fromOptionBits lets a mask become an option value without any device words.
 */
#include "nodes/TextValues.h"

#include <cstdio>

#include "nodes/DeviceTexts.h"

namespace talvo {

StringDeviceAll::~StringDeviceAll() = default;

void StringDeviceAll::serialize(std::vector<uint8_t>&, const GlobalState&) const {}

void StringDeviceAll::parseWords(const uint32_t*) {}

uint32_t StringDeviceAll::wordCount() const {
    return 0;
}

void Ip4DeviceAll::parseWords(const uint32_t* words) {
    value = ipv4WordText(words[0]);
}

void MacDeviceAll::parseWords(const uint32_t* words) {
    value = macWordsText(words[0], words[1]);
}

static uint64_t optionBits(const uint32_t* words) {
    // words[0] is the low half, so {0x1, 0x2} gives 0x0000000200000001.
    return static_cast<uint64_t>(words[0]) | static_cast<uint64_t>(words[1]) << 32;
}

OptionDeviceVorn OptionDeviceVorn::fromOptionBits(uint64_t bits) {
    return OptionDeviceVorn(deviceOptionsTextVorn(bits));
}

void OptionDeviceVorn::parseWords(const uint32_t* words) {
    value = deviceOptionsTextVorn(optionBits(words));
}

OptionDevicePellon OptionDevicePellon::fromOptionBits(uint64_t bits) {
    return OptionDevicePellon(deviceOptionsTextPell(bits));
}

void OptionDevicePellon::parseWords(const uint32_t* words) {
    value = deviceOptionsTextPell(optionBits(words));
}

std::string ipv4WordText(uint32_t word) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", word & 0xFFu, (word >> 8) & 0xFFu,
                                (word >> 16) & 0xFFu, word >> 24);
    return std::string(text, static_cast<std::size_t>(n));
}

std::string macWordsText(uint32_t word0, uint32_t word1) {
    const uint64_t v = static_cast<uint64_t>(word0) | static_cast<uint64_t>(word1) << 32;
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(17);
    for (int i = 0; i < 6; ++i) {
        const unsigned byte = static_cast<unsigned>(v >> (8 * i)) & 0xFFu;
        if (i > 0) {
            text += ':';
        }
        text += kHex[byte >> 4];
        text += kHex[byte & 0xF];
    }
    return text;
}

std::string boardVersionText(uint32_t word) {
    // The top byte of the word is never read.
    const unsigned b0 = word & 0xFFu;
    const unsigned b1 = (word >> 8) & 0xFFu;
    const unsigned b2 = (word >> 16) & 0xFFu;
    std::string text = std::to_string(b2) + "." + std::to_string(b1);
    if (b0 != 0) {
        text += '.';
        text += static_cast<char>(b0 + 64);
    }
    return text;
}

}  // namespace talvo
