/*
 * Checks how discovery requests are answered and how answers are written. `handleDiscoveryRequest`
 * takes a raw datagram and a `DiscoveryServerEntry` and returns a `DiscoveryReply` with an
 * `answer` flag, a `filtered` flag and the answer text. Golden strings fix the exact layout of
 * answers, byte for byte. `read_json` then checks that the text reads back to the original values.
 * A table of requests runs each datagram under a `LogCapture` and expects either one exact log
 * line or none. Separate tests cover the JSON pieces (`jsonStringListPair`, `jsonNumberPair`,
 * `toJson`) and `escapeQuotedNewlines`.
 */
#include "io/DiscoveryMessages.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "support/LogCapture.h"

namespace talvo {
namespace {

using boost::property_tree::ptree;

// Builds the fixed server that the golden answers describe. With devices, the second device leaves
// `connected`, `owner`, `options` and `address` unset, so its answer shows each of them as "". Its
// `available` of true is written as 1, and the first device's false as 0. The first device's
// options hold a raw line feed, which the answer must carry escaped.
DiscoveryServerEntry serverEntry(bool withDevices) {
    DiscoveryServerEntry server;
    server.type = "dataserver";
    server.addresses = {"127.0.0.1"};
    server.port = 8004;
    server.apiVersion = 5;
    if (withDevices) {
        DiscoveryDeviceEntry a;
        a.serial = "DEV1234";
        a.type = "Vornix";
        a.interfaces = {"USB", "1GbE"};
        a.connected = "USB";
        a.available = false;
        a.owner = "host-a";
        a.status = "In use";
        a.options = "MF\nIA";
        DiscoveryDeviceEntry b;
        b.serial = "dev99";
        b.type = "Pellon";
        b.interfaces = {"1GbE"};
        b.available = true;
        b.status = "Free";
        server.devices = {a, b};
    }
    return server;
}

// Lines 1 to 13 of every answer of the test server to the id "abc".
const std::string kAnswerHead =
    "{\n"
    "\"request\": \"qv-discovery-answer\",\n"
    "\"version\": \"3\",\n"
    "\"id\": \"abc\",\n"
    "\"devices\": [\n"
    "\n"
    " ],\n"
    "\"servers\": [ {\n"
    " \"type\": \"dataserver\",\n"
    " \"addresses\": [ \"127.0.0.1\" ],\n"
    " \"port\": 8004,\n"
    " \"apiVersion\": 5,\n"
    " \"devices\": [\n";

// A server with no devices still writes the device array as an opening line, a blank line and a
// closing bracket.
const std::string kAnswerWithoutDevices = kAnswerHead +
                                          "\n"
                                          " ]\n"
                                          "\n"
                                          "}\n"
                                          " ]\n"
                                          "}";

// Device members come out in a fixed order: serial, type, address, interfaces, connected,
// available, owner, status, options. In C++ source, `MF\\nIA` puts the two-character JSON escape
// into the expected text.
const std::string kAnswerWithDevices = kAnswerHead +
                                       "  {\n"
                                       "   \"serial\": \"DEV1234\",\n"
                                       "   \"type\": \"Vornix\",\n"
                                       "   \"address\": \"\",\n"
                                       "   \"interfaces\": [ \"USB\", \"1GbE\" ],\n"
                                       "   \"connected\": \"USB\",\n"
                                       "   \"available\": 0,\n"
                                       "   \"owner\": \"host-a\",\n"
                                       "   \"status\": \"In use\",\n"
                                       "   \"options\": \"MF\\nIA\"\n"
                                       "  },\n"
                                       "  {\n"
                                       "   \"serial\": \"dev99\",\n"
                                       "   \"type\": \"Pellon\",\n"
                                       "   \"address\": \"\",\n"
                                       "   \"interfaces\": [ \"1GbE\" ],\n"
                                       "   \"connected\": \"\",\n"
                                       "   \"available\": 1,\n"
                                       "   \"owner\": \"\",\n"
                                       "   \"status\": \"Free\",\n"
                                       "   \"options\": \"\"\n"
                                       "  }\n"
                                       " ]\n"
                                       "\n"
                                       "}\n"
                                       " ]\n"
                                       "}";

// An open object with `version` given as text; each use appends an `id` or other members and the
// closing brace.
const std::string kRequest = "{\"request\": \"qv-discovery-request\", \"version\": \"3\", ";

// `read_json` throws on malformed text, so an answer that is not valid JSON fails the test with an
// exception rather than a mismatch.
ptree parse(const std::string& text) {
    std::istringstream in(text);
    ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

TEST(DiscoveryMessages, GoldenAnswers) {
    const DiscoveryReply none =
        handleDiscoveryRequest(kRequest + "\"id\": \"abc\"}", serverEntry(false));
    EXPECT_TRUE(none.answer);
    // The whole text is compared, so any change of spacing, order or line breaks in the writer
    // breaks this check.
    EXPECT_EQ(kAnswerWithoutDevices, none.text);
    const DiscoveryReply two =
        handleDiscoveryRequest(kRequest + "\"id\": \"abc\"}", serverEntry(true));
    EXPECT_EQ(kAnswerWithDevices, two.text);
    // Every answer reads back with the original strings.
    const ptree tree = parse(two.text);
    EXPECT_EQ("qv-discovery-answer", tree.get<std::string>("request"));
    // `property_tree` keeps JSON array items as children with empty keys; `front().second` is the
    // first server, and its devices child holds the two entries.
    const ptree& devices = tree.get_child("servers").front().second.get_child("devices");
    ASSERT_EQ(2u, devices.size());
    EXPECT_EQ("MF\nIA", devices.front().second.get<std::string>("options"));
    // `back()` of the interfaces gives "1GbE", so the list order USB, 1GbE is kept.
    EXPECT_EQ("1GbE", devices.front().second.get_child("interfaces").back().second.data());
    // `property_tree` holds every value as text, so the number 0 reads back as "0".
    EXPECT_EQ("0", devices.front().second.get<std::string>("available"));
}

TEST(DiscoveryMessages, AnswerPartsAndOptionalMembers) {
    // An empty list gives two spaces between the brackets; a quotation mark inside an item is
    // written escaped.
    EXPECT_EQ("\"k\": [  ]", jsonStringListPair("k", {}));
    EXPECT_EQ("\"k\": [ \"a\\\"\", \"b\" ]", jsonStringListPair("k", {"a\"", "b"}));
    EXPECT_EQ("\"n\": 65535", jsonNumberPair("n", 65535));
    DiscoveryServerEntry server = serverEntry(false);
    // With `apiVersion` at 0 the expected text has no `apiVersion` member at all, and no addresses
    // gives an empty list.
    server.apiVersion = 0;
    server.addresses.clear();
    EXPECT_EQ(
        "{\n \"type\": \"dataserver\",\n \"addresses\": [  ],\n \"port\": 8004,\n"
        " \"devices\": [\n\n ]\n\n}",
        server.toJson());
    DiscoveryAnswer answer;
    answer.id = "x";
    // A nonzero `minDiscoveryVersion` is written as a quoted string right after `id`; an answer
    // with no servers writes its server array as "[ \n ]".
    answer.minDiscoveryVersion = 2;
    EXPECT_EQ(
        "{\n\"request\": \"qv-discovery-answer\",\n\"version\": \"3\",\n\"id\": \"x\",\n"
        "\"minDiscoveryVersion\": \"2\",\n\"devices\": [\n\n ],\n\"servers\": [ \n ]\n}",
        answer.toJson());
}

// One datagram and its expected outcome; `filtered` is set only for the two cases where a listed
// serial matched one of the server's own devices.
struct RequestCase {
    const char* what;
    std::string datagram;
    bool answer;
    std::string log;  // a line that must appear; empty: nothing may be logged
    bool filtered = false;
};

TEST(DiscoveryMessages, RequestRules) {
    const std::string version = "{\"request\": \"qv-discovery-request\", \"id\": \"abc\", ";
    // By these rows, a version is read as plain decimal digits up to 4294967295, whether it comes
    // as text or as a number. Signs, blanks, a fraction, an empty string or 4294967296 are
    // invalid. A version below 3, or none, is still answered; one above 3 is not. A missing or
    // empty id gets no answer and no log. Our serials are compared upper-cased, and the request's
    // serials as sent, so "dev99" matches "DEV99" but "dev1234" matches nothing. A `*` counts only
    // as the first item, and a `devices` member that is not an array does not filter.
    const RequestCase cases[] = {
        {"version as text", kRequest + "\"id\": \"abc\"}", true, ""},
        {"version as number", version + "\"version\": 3}", true, ""},
        {"no id", kRequest + "\"devices\": []}", false, ""},
        {"empty id", kRequest + "\"id\": \"\"}", false, ""},
        {"version 2", version + "\"version\": \"2\"}", true,
         "Discovery request sent by an outdated client."},
        {"no version", version + "\"x\": 1}", true,
         "Discovery request sent by an outdated client."},
        {"version 4", version + "\"version\": 4}", false,
         "Discovery request sent by a newer client. Please upgrade server."},
        {"largest version", version + "\"version\": \"4294967295\"}", false,
         "Discovery request sent by a newer client. Please upgrade server."},
        {"a word", version + "\"version\": \"abc\"}", false,
         "Discovery request contains invalid version abc"},
        {"negative", version + "\"version\": \"-1\"}", false,
         "Discovery request contains invalid version -1"},
        {"plus sign", version + "\"version\": \"+3\"}", false,
         "Discovery request contains invalid version +3"},
        {"blank", version + "\"version\": \" 3\"}", false,
         "Discovery request contains invalid version  3"},
        {"too large", version + "\"version\": \"4294967296\"}", false,
         "Discovery request contains invalid version 4294967296"},
        {"fraction", version + "\"version\": 3.0}", false,
         "Discovery request contains invalid version 3.0"},
        {"empty", version + "\"version\": \"\"}", false,
         "Discovery request contains invalid version "},
        {"bad minimum", kRequest + "\"id\": \"abc\", \"minDiscoveryVersion\": \"x\"}", false,
         "Discovery request contains invalid version 3"},
        {"no request member", "{\"version\": \"3\", \"id\": \"abc\"}", false, ""},
        {"another request", "{\"request\": \"qv-discovery-answer\", \"id\": \"abc\"}", false, ""},
        {"an array", "[\"qv-discovery-request\"]", false, ""},
        {"own device", kRequest + "\"id\": \"a\", \"devices\": [\"DEV9\", \"DEV1234\"]}", true,
         "Requested for own device DEV1234", true},
        {"key upper-cased on our side", kRequest + "\"id\": \"a\", \"devices\": [\"DEV99\"]}", true,
         "Requested for own device DEV99", true},
        {"lower-case request", kRequest + "\"id\": \"a\", \"devices\": [\"dev1234\"]}", false, ""},
        {"star first", kRequest + "\"id\": \"a\", \"devices\": [\"*\", \"DEV5\"]}", true, ""},
        {"star later", kRequest + "\"id\": \"a\", \"devices\": [\"DEV5\", \"*\"]}", false, ""},
        {"devices not an array", kRequest + "\"id\": \"a\", \"devices\": \"DEV5\"}", true, ""},
        {"raw tab", kRequest + "\"id\": \"a\tb\"}", false,
         "Error while parsing JSON in discovery message: "},
        {"not json", "qv-discovery-request", false,
         "Error while parsing JSON in discovery message: "},
    };
    const DiscoveryServerEntry server = serverEntry(true);
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture per case, so each case's log is checked alone.
        test::LogCapture log;
        const DiscoveryReply reply = handleDiscoveryRequest(c.datagram, server);
        EXPECT_EQ(c.answer, reply.answer);
        EXPECT_EQ(c.filtered, reply.filtered);
        // The text is non-empty exactly when an answer is due.
        EXPECT_EQ(c.answer, !reply.text.empty());
        if (c.log.empty()) {
            // GoogleTest evaluates the streamed message only when the check fails, so `front()` is
            // reached only when records exist.
            EXPECT_TRUE(log.records().empty()) << log.records().front().message;
        } else {
            // The count must be exactly 1, so a line logged twice also fails.
            EXPECT_EQ(1u, log.count(c.log));
        }
        if (reply.answer) {
            // Every answer echoes the request's id.
            EXPECT_EQ(parse(c.datagram).get<std::string>("id"),
                      parse(reply.text).get<std::string>("id"));
        }
    }
}

TEST(DiscoveryMessages, RawLineFeedsInsideStrings) {
    // Raw line feeds inside quoted keys and values become `\n`, while the one outside any string
    // stays raw.
    EXPECT_EQ("{\"a\\nb\": \"c\\nd\"}\n", escapeQuotedNewlines("{\"a\nb\": \"c\nd\"}\n"));
    // An escaped quotation mark ends a run early, as the pattern says.
    EXPECT_EQ("\"x\\\"y\nz\"", escapeQuotedNewlines("\"x\\\"y\nz\""));
    // A quotation mark that is never closed leaves its line feed raw.
    EXPECT_EQ("\"open\nend", escapeQuotedNewlines("\"open\nend"));

    test::LogCapture log;
    // A raw line feed in the id makes strict JSON fail, so the reply depends on the escaping. The
    // answer must carry the id escaped and read back to the original text.
    const std::string datagram = kRequest + "\"id\": \"line\nfeed\"}";
    const DiscoveryReply reply = handleDiscoveryRequest(datagram, serverEntry(false));
    ASSERT_TRUE(reply.answer);
    EXPECT_NE(std::string::npos, reply.text.find("\"id\": \"line\\nfeed\",\n"));
    EXPECT_EQ("line\nfeed", parse(reply.text).get<std::string>("id"));
    // A parse error quotes the datagram as it came.
    handleDiscoveryRequest(kRequest + "\"id\": \"a\tb\"}", serverEntry(false));
    // The message quotes the datagram as it came, raw tab included, between ` on '` and a closing
    // quote.
    EXPECT_TRUE(log.contains(" on '" + kRequest + "\"id\": \"a\tb\"}'"));
}

}  // namespace
}  // namespace talvo
