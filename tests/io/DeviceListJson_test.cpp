/*
 * Checks the JSON text the device list is published as: its exact layout with a fixed key order
 * per instrument, and how escapeJsonText writes each text so that Boost's JSON reader gets back
 * the intended characters.
 */
#include "io/DeviceListJson.h"

#include <sstream>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace talvo {
namespace {

// Parses the output with Boost's property tree, which checks that the written text is valid JSON.
boost::property_tree::ptree readBack(const std::string& json) {
    std::istringstream stream(json);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

TEST(DeviceListJson, LayoutWithoutAndWithInstruments) {
    // No instruments give only the braces; AVAILABLE is written as the number 1 or 0, not as a
    // JSON boolean.
    EXPECT_EQ(deviceListJson({}), "{\n}");
    std::map<std::string, DeviceListJsonEntry> entries;
    entries["DEV1234"] = DeviceListJsonEntry{true, "1GbE", "1GbE,USB", "", "", "Vornel"};
    EXPECT_EQ(deviceListJson(entries),
              "{\n"
              "  \"DEV1234\":{\n"
              "     \"AVAILABLE\":1,\n"
              "     \"INTERFACE\":\"1GbE\",\n"
              "     \"INTERFACES\":\"1GbE,USB\",\n"
              "     \"OWNER\":\"\",\n"
              "     \"STATUS\":\"\",\n"
              "     \"DEVTYPE\":\"Vornel\"\n"
              "  }\n"
              "}");
}

TEST(DeviceListJson, TextsAreEscapedAndReadBack) {
    struct Case {
        std::string text;
        std::string written;
        std::string readBack;
    };
    const Case cases[] = {
        {"plain host-1.lab", "plain host-1.lab", "plain host-1.lab"},
        {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
        {"C:\\lab", "C:\\\\lab", "C:\\lab"},
        {"a\nb\tc\r\x01", "a\\nb\\tc\\r\\u0001", "a\nb\tc\r\x01"},
        {"Z\xc3\xbcrich", "Z\xc3\xbcrich", "Z\xc3\xbcrich"},  // UTF-8 as it is
        {"bad\xff", "bad\\u00ff", "bad\xc3\xbf"},             // a stray byte as its character
        {"\xe2\x82", "\\u00e2\\u0082", "\xc3\xa2\xc2\x82"},   // a cut sequence
        {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080", "\xc3\xad\xc2\xa0\xc2\x80"},  // a surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeJsonText(c.text), c.written) << c.text;
        std::map<std::string, DeviceListJsonEntry> entries;
        entries["DEV1"].owner = c.text;
        entries["DEV1"].status = c.text;
        const boost::property_tree::ptree tree = readBack(deviceListJson(entries));
        EXPECT_EQ(tree.get<std::string>("DEV1.OWNER"), c.readBack) << c.text;
        EXPECT_EQ(tree.get<int>("DEV1.AVAILABLE"), 0);
    }
}

}  // namespace
}  // namespace talvo
