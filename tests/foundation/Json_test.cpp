/*
 * Tests jsonQuote, which turns a byte string into a JSON string literal. It also tests
 * checkJsonLimits and readJsonGuarded, which refuse a document that nests too deep or holds too
 * many values before the Boost property-tree parser reads it. Quoting is checked against exact
 * expected text and by reading the result back through the parser. The limit check is tested case
 * by case for depth and value counts, for its error messages and line numbers, and for leaving
 * ordinary syntax errors to the parser.
 */
#include "foundation/Json.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace talvo {
namespace {

using boost::property_tree::ptree;
using boost::property_tree::json_parser::json_parser_error;

struct QuoteCase {
    std::string text;
    std::string quoted;
};

TEST(JsonQuote, EscapesWhatJsonRequiresAndReplacesInvalidUtf8) {
    const QuoteCase cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"two\nlines", "\"two\\nlines\""},
        {"tab\there", "\"tab\\u0009here\""},
        {"cr\r", "\"cr\\u000d\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x1f\x7f", "\"\\u001f\x7f\""},
        {"/slash", "\"/slash\""},
        // Valid UTF-8 of two, three and four bytes passes unchanged.
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"\xff", "\"\\ufffd\""},
        {"a\x80z", "\"a\\ufffdz\""},                               // lone continuation byte
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},                        // cut sequence
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong '/'
        {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},             // overlong three bytes
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
        {"\xe2\x82\"", "\"\\ufffd\\ufffd\\\"\""},                  // cut before a quotation mark
    };
    for (const QuoteCase& c : cases) {
        // Streaming the expected text names the failing case in the report.
        EXPECT_EQ(c.quoted, jsonQuote(c.text)) << c.quoted;
    }
}

TEST(JsonQuote, ReadsBackThroughThePropertyTree) {
    const std::string texts[] = {"x\"y\\z\n\t\x01", "\xc3\xa9t\xc3\xa9", "bad \xfe byte"};
    const std::string expected[] = {"x\"y\\z\n\t\x01", "\xc3\xa9t\xc3\xa9",
                                    "bad \xef\xbf\xbd byte"};
    for (int i = 0; i < 3; ++i) {
        ptree tree;
        readJsonGuarded("{\"k\": " + jsonQuote(texts[i]) + "}", tree, kSmallJsonLimits);
        EXPECT_EQ(expected[i], tree.get<std::string>("k"));
    }
}

struct LimitCase {
    std::string text;
    // Set as {depth, values} in the cases below: the first bounds nesting and the second bounds
    // the value count.
    JsonLimits limits;
    bool refused;
};

TEST(JsonLimitsCheck, CountsDepthAndValuesOutsideStrings) {
    // "[[[]]]" nests three levels and passes at depth 3; a fourth bracket is refused. Arrays and
    // objects count alike, so {"a":{"b":[1]}} is also three deep. Each array, object and scalar
    // counts as one value and keys do not, so [1,2,3] is four values. Empty text passes even with
    // zero limits.
    const LimitCase cases[] = {
        {"[[[]]]", {3, 100}, false},
        {"[[[[]]]]", {3, 100}, true},
        {"{\"a\":{\"b\":[1]}}", {3, 100}, false},
        {"{\"a\":{\"b\":[[1]]}}", {3, 100}, true},
        // Brackets and quotation marks inside strings do not count.
        {"[\"[[[[\\\"[[[\"]", {2, 100}, false},
        // [1,2,3]: the array and its three elements.
        {"[1,2,3]", {8, 4}, false},
        {"[1,2,3]", {8, 3}, true},
        {"[]", {8, 1}, false},
        {"{}", {8, 1}, false},
        {"  7  ", {8, 1}, false},
        // {"a":[1,2],"b":{}}: object, a, 1, 2, b.
        {"{\"a\":[1,2],\"b\":{}}", {8, 5}, false},
        {"{\"a\":[1,2],\"b\":{}}", {8, 4}, true},
        {"", {0, 0}, false},
    };
    for (const LimitCase& c : cases) {
        bool refused = false;
        try {
            checkJsonLimits(c.text.data(), c.text.size(), c.limits);
        } catch (const json_parser_error&) {
            refused = true;
        }
        // Streaming the text names the failing case.
        EXPECT_EQ(c.refused, refused) << c.text;
    }
}

TEST(JsonLimitsCheck, RefusesDeepAndLargeDocumentsAsSyntaxErrorsWithTheirLine) {
    // A million opening brackets must be refused by the limit check rather than handed to the
    // parser.
    const std::string deep(1000000, '[');
    ptree tree;
    try {
        readJsonGuarded(deep, tree, {6, 1000});
        ADD_FAILURE() << "a million brackets were parsed";
    } catch (const json_parser_error& e) {
        EXPECT_EQ("document nests deeper than 6 levels", e.message());
        EXPECT_EQ(1u, e.line());
    }
    std::string zeros = "[\n0";
    for (int i = 0; i < 100; ++i) {
        zeros += ",0";
    }
    zeros += "]";
    try {
        readJsonGuarded(zeros, tree, {6, 50});
        ADD_FAILURE() << "the value cap was not applied";
    } catch (const json_parser_error& e) {
        EXPECT_EQ("document holds more than 50 values", e.message());
        EXPECT_EQ(2u, e.line());
    }
    readJsonGuarded(zeros, tree, {6, 102});
    // The parsed tree has one child per array element, 101 in all.
    EXPECT_EQ(101u, tree.size());
}

TEST(JsonLimitsCheck, LeavesSyntaxErrorsToTheParser) {
    ptree tree;
    // Both inputs are within the limits, so the json_parser_error comes from the parser's own
    // syntax check.
    EXPECT_THROW(readJsonGuarded("{\"a\": }", tree, kSmallJsonLimits), json_parser_error);
    EXPECT_THROW(readJsonGuarded("]]]", tree, kSmallJsonLimits), json_parser_error);
}

}  // namespace
}  // namespace talvo
