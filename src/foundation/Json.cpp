/*
 * Guards and escaping for JSON that crosses the server's boundary. checkJsonLimits reads the raw
 * text once. It tracks only whether it is inside a string, the bracket depth and a running value
 * count, and it throws the parser's own error type, so callers handle a refused limit like a
 * syntax error. readJsonGuarded runs that check before the property-tree parser sees the text.
 * jsonQuote escapes strings for output and uses utf8SequenceLength to pass valid UTF-8 through and
 * replace each stray byte.
 */
#include "foundation/Json.h"

#include <sstream>

// The parser still includes the old global Bind placeholders.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace talvo {

namespace {

using boost::property_tree::json_parser::json_parser_error;

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Length of the valid UTF-8 sequence at text[i] (1 to 4), or 0 when the byte there starts none:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8SequenceLength(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    // low and high bound the second byte only, because the overlong, surrogate and out-of-range
    // cases all show up there. E0 80 80 would be an overlong U+0000, and ED A0 80 would be the
    // surrogate U+D800.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;  // overlong below U+0800
        } else if (lead == 0xED) {
            high = 0x9F;  // surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;  // overlong below U+10000
        } else if (lead == 0xF4) {
            high = 0x8F;  // above U+10FFFF
        }
    } else {
        // This covers continuation bytes used as leads, C0 and C1 (always overlong) and F5 to FF.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, not read past.
    if (i + length > text.size()) {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    // Bytes three and four, where present, must be plain continuation bytes 80 to BF.
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

// Counting works out to one value for the first token, one more for each comma, and one for the
// first token after an opening bracket unless that token closes the bracket. "[1,2]" counts 3 (the
// array and two elements), "{"a":1}" counts 2 (the object and its member), and "[]" counts 1.
void checkJsonLimits(const char* text, std::size_t size, const JsonLimits& limits) {
    unsigned depth = 0;
    uint64_t values = 0;
    unsigned long line = 1;
    bool inString = false;
    bool started = false;
    bool containerOpened = false;  // the next token may be the first element of a container
    const auto count = [&] {
        if (++values > limits.maxValues) {
            throw json_parser_error(
                "document holds more than " + std::to_string(limits.maxValues) + " values", "",
                line);
        }
    };
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
        }
        if (inString) {
            if (c == '\\') {
                // Skipping the escaped character keeps \" from ending the string.
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (isJsonSpace(c)) {
            continue;
        }
        if (!started) {
            started = true;
            count();
        }
        if (containerOpened) {
            containerOpened = false;
            if (c != ']' && c != '}') {
                count();
            }
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                // "[[1]]" reaches depth 2, and the check fires on the bracket that first passes
                // maxDepth.
                if (++depth > limits.maxDepth) {
                    throw json_parser_error(
                        "document nests deeper than " + std::to_string(limits.maxDepth) + " levels",
                        "", line);
                }
                containerOpened = true;
                break;
            case ']':
            case '}':
                // A stray closer does not drive depth below zero; the parser reports the syntax
                // error itself.
                if (depth > 0) {
                    --depth;
                }
                break;
            case ',':
                // Commas inside strings never get here, because string contents are skipped above.
                count();
                break;
            default:
                break;
        }
    }
}

void readJsonGuarded(const std::string& text, boost::property_tree::ptree& tree,
                     const JsonLimits& limits) {
    checkJsonLimits(text.data(), text.size(), limits);
    std::istringstream stream(text);
    // Parsing only starts after the text has passed both limits.
    boost::property_tree::read_json(stream, tree);
}

std::string jsonQuote(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++i;
        } else {
            const std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                // Only one byte is replaced and skipped, so the next byte is tried afresh as the
                // start of a sequence.
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace talvo
