#include "io/DeviceListJson.h"

#include <cstdio>

namespace talvo {

namespace {

// Length of the well-formed UTF-8 sequence at text[i] (no overlong forms, no surrogates, at most
// U+10FFFF), or 0.
std::size_t utf8SequenceLength(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    // low and high bound the second byte only. For most lead bytes that is any continuation byte
    // 0x80..0xBF, narrowed below to refuse overlong forms (E0, F0), surrogates (ED) and code
    // points above U+10FFFF (F4).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // Lead bytes 0x80..0xC1 and 0xF5..0xFF start no valid sequence: they are continuation
        // bytes, overlong two-byte leads or out-of-range leads.
        return 0;
    }
    // The size test comes first, so a sequence cut off at the end of the text is refused before
    // any byte past the end is read; C3 alone as the last byte gives 0.
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

void appendCodeEscape(std::string& out, unsigned char c) {
    char code[8];
    std::snprintf(code, sizeof(code), "\\u%04x", c);
    out += code;
}

}  // namespace

std::string escapeJsonText(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            // Well-formed UTF-8 passes; a stray byte would make the whole text unreadable for a
            // JSON reader, so it goes out as the character of the same number.
            const std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                appendCodeEscape(escaped, byte);
            } else {
                escaped.append(text, i, length);
                // One less than the length because the loop's own increment steps over the last
                // byte; for C3 A9 at i = 4 the next byte examined is at 6.
                i += length - 1;
            }
            continue;
        }
        switch (c) {
            case '"':
                escaped += "\\\"";
                break;
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\b':
                escaped += "\\b";
                break;
            case '\f':
                escaped += "\\f";
                break;
            default:
                if (byte < 0x20) {
                    appendCodeEscape(escaped, byte);
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}

std::string deviceListJson(const std::map<std::string, DeviceListJsonEntry>& entries) {
    std::string json = "{\n";
    bool first = true;
    for (const auto& item : entries) {
        const DeviceListJsonEntry& entry = item.second;
        // Each entry's closing brace is written just before the next key, so only the brace of the
        // last entry lacks a trailing comma.
        if (!first) {
            json += "  },\n";
        }
        first = false;
        json += "  \"" + escapeJsonText(item.first) + "\":{\n";
        json += std::string("     \"AVAILABLE\":") + (entry.available ? "1" : "0") + ",\n";
        json += "     \"INTERFACE\":\"" + escapeJsonText(entry.interfaceName) + "\",\n";
        json += "     \"INTERFACES\":\"" + escapeJsonText(entry.interfaces) + "\",\n";
        json += "     \"OWNER\":\"" + escapeJsonText(entry.owner) + "\",\n";
        json += "     \"STATUS\":\"" + escapeJsonText(entry.status) + "\",\n";
        json += "     \"DEVTYPE\":\"" + escapeJsonText(entry.deviceType) + "\"\n";
    }
    // An empty map writes only the outer braces: "{", line feed, "}".
    if (!entries.empty()) {
        json += "  }\n";
    }
    json += "}";
    return json;
}

}  // namespace talvo
