/*
 * Serves JSON discovery requests. handleDiscoveryRequest parses the datagram and checks the
 * request tag, the versions and the device filter. It then wraps the server entry in a
 * DiscoveryAnswer and writes it as text with the hand-built toJson methods, which join pairs made
 * by the json*Pair helpers. The returned DiscoveryReply marks with answer whether text is to be
 * sent.
 */
#include "io/DiscoveryMessages.h"

#include <algorithm>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/Json.h"
#include "foundation/QVLogger.h"

namespace talvo {

namespace {

using boost::property_tree::ptree;

template <typename Item, typename Write>
std::string join(const std::vector<Item>& items, const char* separator, Write write) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += write(items[i]);
    }
    return out;
}

// A member's text: a string's content or a number's written form; `absent` when missing.
std::string memberText(const ptree& root, const char* key, const char* absent) {
    // The path separator '\0' makes a key holding '.' one member name instead of a nested path.
    const auto child = root.get_child_optional(ptree::path_type(key, '\0'));
    return child ? child->data() : absent;
}

// The element texts of an array member; a missing member or one that is no array gives none.
std::vector<std::string> readStringList(const ptree& root, const char* key) {
    std::vector<std::string> items;
    const auto child = root.get_child_optional(ptree::path_type(key, '\0'));
    if (!child) {
        return items;
    }
    for (const auto& element : *child) {
        // The tree stores array elements under empty names and object members under their names; a
        // plain string member has no children and also gives an empty list.
        if (!element.first.empty()) {
            return {};  // an object, not an array
        }
        items.push_back(element.second.data());
    }
    return items;
}

// Unsigned decimal digits that fit 32 bits, nothing else (no sign, no blanks).
bool parseVersion(const std::string& text, uint32_t& value) {
    if (text.empty()) {
        return false;
    }
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(c - '0');
        // Checked after every digit, so the 64-bit value never passes 10 x 0xFFFFFFFF + 9;
        // "4294967296" fails on its last digit.
        if (number > 0xFFFFFFFFu) {
            return false;
        }
    }
    value = static_cast<uint32_t>(number);
    return true;
}

}  // namespace

std::string jsonStringPair(const std::string& key, const std::string& value) {
    return jsonQuote(key) + ": " + jsonQuote(value);
}

std::string jsonNumberPair(const std::string& key, uint64_t value) {
    return jsonQuote(key) + ": " + std::to_string(value);
}

std::string jsonStringListPair(const std::string& key, const std::vector<std::string>& items) {
    // Gives "key": [ "a", "b" ]; an empty list gives "key": [  ].
    return jsonQuote(key) + ": [ " + join(items, ", ", jsonQuote) + " ]";
}

std::string DiscoveryDeviceEntry::toJson(std::size_t indent) const {
    const std::string pad(indent, ' ');
    const std::string members[] = {
        jsonStringPair("serial", serial),       jsonStringPair("type", type),
        jsonStringPair("address", address),     jsonStringListPair("interfaces", interfaces),
        jsonStringPair("connected", connected), jsonNumberPair("available", available ? 1 : 0),
        jsonStringPair("owner", owner),         jsonStringPair("status", status),
        jsonStringPair("options", options),
    };
    // One member per line, indented one space past the pad, each followed by a comma except the
    // last.
    std::string out = pad + "{\n";
    for (std::size_t i = 0; i < std::size(members); ++i) {
        out += pad + " " + members[i] + (i + 1 < std::size(members) ? ",\n" : "\n");
    }
    return out + pad + "}";
}

std::string DiscoveryServerEntry::toJson() const {
    std::string out = "{\n";
    out += " " + jsonStringPair("type", type) + ",\n";
    out += " " + jsonStringListPair("addresses", addresses) + ",\n";
    out += " " + jsonNumberPair("port", port) + ",\n";
    // An apiVersion of 0 leaves the member out.
    if (apiVersion != 0) {
        out += " " + jsonNumberPair("apiVersion", apiVersion) + ",\n";
    }
    out += " " + jsonQuote("devices") + ": [\n";
    out += join(devices, ",\n", [](const DiscoveryDeviceEntry& d) { return d.toJson(2); });
    return out + "\n ]\n\n}";
}

std::string DiscoveryAnswer::toJson() const {
    std::string out = "{\n";
    out += jsonStringPair("request", request) + ",\n";
    // The version is written as a quoted string, not a number.
    out += jsonStringPair("version", std::to_string(version)) + ",\n";
    out += jsonStringPair("id", id);
    if (minDiscoveryVersion != 0) {
        out += ",\n" + jsonStringPair("minDiscoveryVersion", std::to_string(minDiscoveryVersion));
    }
    out += ",\n" + jsonQuote("devices") + ": [\n";
    out += join(devices, ", ", [](const DiscoveryDeviceEntry& d) { return d.toJson(0); });
    out += "\n ],\n" + jsonQuote("servers") + ": [ ";
    out += join(servers, ", ", [](const DiscoveryServerEntry& s) { return s.toJson(); });
    return out + "\n ]\n}";
}

// Raw newline characters between a pair of double quotes become the two characters backslash and
// n, so the JSON reader accepts them. Quotes pair up in order from the start, and text after an
// unpaired quote is copied unchanged.
std::string escapeQuotedNewlines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (;;) {
        const std::size_t open = text.find('"', done);
        const std::size_t close = open == std::string::npos ? open : text.find('"', open + 1);
        if (close == std::string::npos) {
            break;
        }
        out.append(text, done, open + 1 - done);
        for (std::size_t i = open + 1; i < close; ++i) {
            if (text[i] == '\n') {
                out += "\\n";
            } else {
                out += text[i];
            }
        }
        out += '"';
        done = close + 1;
    }
    out.append(text, done, std::string::npos);
    return out;
}

DiscoveryReply handleDiscoveryRequest(const std::string& datagram,
                                      const DiscoveryServerEntry& server) {
    DiscoveryReply reply;
    ptree root;
    try {
        // Only JSON parser errors are caught; they give an empty reply after a debug log line.
        readJsonGuarded(escapeQuotedNewlines(datagram), root, kSmallJsonLimits);
    } catch (const boost::property_tree::json_parser::json_parser_error& e) {
        QV_LOG(debug) << "Error while parsing JSON in discovery message: " << e.what() << " on '"
                      << datagram << "'";
        return reply;
    }
    DiscoveryRequest request;
    request.request = memberText(root, "request", "");
    // A different or missing request tag gives an empty reply without logging.
    if (request.request != kDiscoveryRequestTag) {
        return reply;  // not meant for us
    }
    // Missing version members default to "0", so they pass parseVersion.
    request.version = memberText(root, "version", "0");
    request.id = memberText(root, "id", "");
    request.minDiscoveryVersion = memberText(root, "minDiscoveryVersion", "0");
    request.devices = readStringList(root, "devices");
    request.servers = readStringList(root, "servers");
    uint32_t version = 0;
    uint32_t minDiscoveryVersion = 0;
    if (!parseVersion(request.version, version) ||
        !parseVersion(request.minDiscoveryVersion, minDiscoveryVersion)) {
        QV_LOG(error) << "Discovery request contains invalid version " << request.version;
        return reply;
    }
    // Older clients are still answered; only newer ones are refused.
    if (version < kDiscoveryVersion) {
        QV_LOG(debug) << "Discovery request sent by an outdated client.";
    } else if (version > kDiscoveryVersion) {
        QV_LOG(debug) << "Discovery request sent by a newer client. Please upgrade server.";
        return reply;
    }
    // An empty device list or a leading "*" means every device. Otherwise some server device's
    // serial, upper-cased, must equal a requested name exactly, and the names themselves are not
    // upper-cased.
    if (!request.devices.empty() && request.devices.front() != "*") {
        const auto own = std::find_if(
            server.devices.begin(), server.devices.end(), [&](const DiscoveryDeviceEntry& d) {
                const std::string key = boost::algorithm::to_upper_copy(d.serial);
                return std::find(request.devices.begin(), request.devices.end(), key) !=
                       request.devices.end();
            });
        if (own == server.devices.end()) {
            return reply;
        }
        QV_LOG(debug) << "Requested for own device "
                      << boost::algorithm::to_upper_copy(own->serial);
        reply.filtered = true;
    }
    // Without an id nothing is sent, even when the filter matched.
    if (request.id.empty()) {
        return reply;
    }
    DiscoveryAnswer answer;
    answer.id = request.id;
    // The server entry carries the device list; the answer's own devices stay empty.
    answer.servers.push_back(server);
    reply.answer = true;
    reply.text = answer.toJson();
    return reply;
}

}  // namespace talvo
