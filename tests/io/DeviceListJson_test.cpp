#include "io/DeviceListJson.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "foundation/Json.h"

namespace talvo {
namespace {

boost::property_tree::ptree readBack(const std::string& json) {
    boost::property_tree::ptree tree;
    readJsonGuarded(json, tree, kSmallJsonLimits);
    return tree;
}

TEST(DeviceListJson, LayoutWithoutAndWithInstruments) {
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

TEST(DeviceListJson, TextsAreQuotedAndReadBack) {
    struct Case {
        std::string text;
        std::string readBack;
    };
    const Case cases[] = {
        {"plain host-1.lab", "plain host-1.lab"},
        {"say \"hi\"", "say \"hi\""},
        {"C:\\lab", "C:\\lab"},
        {"a\nb\tc\r\x01", "a\nb\tc\r\x01"},
        {"Z\xc3\xbcrich", "Z\xc3\xbcrich"},  // UTF-8 as it is
        {"bad\xff", "bad\xef\xbf\xbd"},      // a stray byte: the replacement character
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
    };
    for (const Case& c : cases) {
        std::map<std::string, DeviceListJsonEntry> entries;
        entries["DEV1"].owner = c.text;
        entries["DEV1"].status = c.text;
        const std::string json = deviceListJson(entries);
        const boost::property_tree::ptree tree = readBack(json);
        EXPECT_EQ(tree.get<std::string>("DEV1.OWNER"), c.readBack) << json;
        EXPECT_EQ(tree.get<std::string>("DEV1.STATUS"), c.readBack) << json;
        EXPECT_EQ(tree.get<int>("DEV1.AVAILABLE"), 0);
    }
}

}  // namespace
}  // namespace talvo
