#include "io/DeviceListJson.h"

#include "foundation/Json.h"

namespace talvo {

std::string deviceListJson(const std::map<std::string, DeviceListJsonEntry>& entries) {
    std::string json = "{\n";
    bool first = true;
    for (const auto& item : entries) {
        const DeviceListJsonEntry& entry = item.second;
        if (!first) {
            json += "  },\n";
        }
        first = false;
        json += "  " + jsonQuote(item.first) + ":{\n";
        json += std::string("     \"AVAILABLE\":") + (entry.available ? "1" : "0") + ",\n";
        json += "     \"INTERFACE\":" + jsonQuote(entry.interfaceName) + ",\n";
        json += "     \"INTERFACES\":" + jsonQuote(entry.interfaces) + ",\n";
        json += "     \"OWNER\":" + jsonQuote(entry.owner) + ",\n";
        json += "     \"STATUS\":" + jsonQuote(entry.status) + ",\n";
        json += "     \"DEVTYPE\":" + jsonQuote(entry.deviceType) + "\n";
    }
    if (!entries.empty()) {
        json += "  }\n";
    }
    json += "}";
    return json;
}

}  // namespace talvo
