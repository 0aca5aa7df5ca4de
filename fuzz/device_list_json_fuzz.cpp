// link: talvo_io
// The "/QV/DEVICES" JSON text over arbitrary instrument texts: whatever the owner, status or
// interface texts hold, the text must read back with a JSON reader, each well-formed UTF-8 text
// exactly as it was. The input is split at 0xFE bytes into key, interface, interfaces, owner,
// status and type texts of as many instruments as it holds.
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "io/DeviceListJson.h"

namespace {

// Whether the writer had to replace bytes that are not well-formed UTF-8 (those texts read back
// as other characters by design).
bool hasStrayBytes(const std::string& text) {
    const std::string escaped = talvo::escapeJsonText(text);
    for (std::size_t i = escaped.find("\\u00"); i != std::string::npos;
         i = escaped.find("\\u00", i + 1)) {
        if (i + 4 < escaped.size() && escaped[i + 4] >= '8') {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<std::string> texts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFE) {
            texts.emplace_back();
        } else {
            texts.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::map<std::string, talvo::DeviceListJsonEntry> entries;
    for (std::size_t i = 0; i < texts.size(); i += 6) {
        auto at = [&](std::size_t k) {
            return i + k < texts.size() ? texts[i + k] : std::string();
        };
        // Keys are device keys; a dot would be a path separator of the reader.
        std::string key = "DEV" + std::to_string(i) + at(0);
        for (char& c : key) {
            if (c == '.') {
                c = '_';
            }
        }
        talvo::DeviceListJsonEntry& entry = entries[key];
        entry.available = (at(1).size() % 2) == 0;
        entry.interfaceName = at(1);
        entry.interfaces = at(2);
        entry.owner = at(3);
        entry.status = at(4);
        entry.deviceType = at(5);
    }
    const std::string json = talvo::deviceListJson(entries);
    std::istringstream stream(json);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(stream, tree);  // throws, and so fails, when unreadable
    if (tree.size() != entries.size()) {
        __builtin_trap();
    }
    auto child = tree.begin();
    for (const auto& item : entries) {
        const talvo::DeviceListJsonEntry& entry = item.second;
        const boost::property_tree::ptree& node = child->second;
        if (!hasStrayBytes(item.first) && child->first != item.first) {
            __builtin_trap();
        }
        const std::pair<const char*, const std::string*> members[] = {
            {"INTERFACE", &entry.interfaceName},
            {"INTERFACES", &entry.interfaces},
            {"OWNER", &entry.owner},
            {"STATUS", &entry.status},
            {"DEVTYPE", &entry.deviceType}};
        for (const auto& member : members) {
            const std::string value = node.get<std::string>(member.first);
            if (!hasStrayBytes(*member.second) && value != *member.second) {
                __builtin_trap();
            }
        }
        if (node.get<int>("AVAILABLE") != (entry.available ? 1 : 0)) {
            __builtin_trap();
        }
        ++child;
    }
    return 0;
}
