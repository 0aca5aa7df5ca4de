#pragma once
// The JSON text of "/QV/DEVICES": every instrument the device listener knows, in key order.
//
//   {
//     "DEV1234":{
//        "AVAILABLE":1,
//        "INTERFACE":"1GbE",
//        "INTERFACES":"1GbE,USB",
//        "OWNER":"",
//        "STATUS":"",
//        "DEVTYPE":"Vornel"
//     },
//     "DEV5678":{
//        ...
//     }
//   }
//
// Two spaces before a key and its closing brace, five before a member; every line ends with a
// line feed but the last. Without instruments: "{", line feed, "}". Texts are written as JSON
// strings: quote, backslash and control characters escaped, well-formed UTF-8 as it is, and a
// byte that is not part of well-formed UTF-8 as the character of its number (\u00XX).
#include <map>
#include <string>

namespace talvo {

struct DeviceListJsonEntry {
    bool available = false;
    std::string interfaceName;  // the interface chosen for connecting
    std::string interfaces;     // the interfaces the instrument is available on
    std::string owner;
    std::string status;
    std::string deviceType;
};

// Entries by device key ("DEV" + serial).
std::string deviceListJson(const std::map<std::string, DeviceListJsonEntry>& entries);

// The text as the body of a JSON string (without the quotes).
std::string escapeJsonText(const std::string& text);

}  // namespace talvo
