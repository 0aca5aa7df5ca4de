#pragma once
// JSON helpers shared by every reader and writer of JSON texts from outside (calibration
// documents, discovery messages): a guard that bounds what the property-tree parser is given,
// and the one string escaping the server writes JSON strings with.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

namespace talvo {

// Bounds of a JSON text before it reaches the property-tree parser. That parser recurses once
// per nesting level without limit, and every value costs a tree node of about 300 bytes, so
// both are refused up front.
struct JsonLimits {
    unsigned maxDepth;   // nested objects and arrays; the top-level container is depth 1
    uint64_t maxValues;  // objects, arrays, object members and array elements, all counted
};

// Limits for small request documents (one datagram of a few kilobytes).
constexpr JsonLimits kSmallJsonLimits{8, 10000};

// Scans the text once, outside strings, and throws
// boost::property_tree::json_parser::json_parser_error (as the parser does for a syntax error,
// with the line of the offending character) when it nests deeper or holds more values than the
// limits. Says nothing about whether the text is otherwise valid JSON.
void checkJsonLimits(const char* text, std::size_t size, const JsonLimits& limits);

// checkJsonLimits, then boost::property_tree::read_json into `tree`. Throws json_parser_error.
void readJsonGuarded(const std::string& text, boost::property_tree::ptree& tree,
                     const JsonLimits& limits);

// The text as a JSON string, quotation marks included: '"' and '\' get a backslash, a line feed
// becomes \n, every other control character (below 0x20) \u00XX with lower-case hex digits.
// Valid UTF-8 passes unchanged; each byte that is not part of a valid UTF-8 sequence becomes
// \ufffd, so the result is always valid JSON.
std::string jsonQuote(const std::string& text);

}  // namespace talvo
