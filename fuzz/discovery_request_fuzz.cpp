// link: talvo_io
// Discovery requests come from anyone on the network: handle any datagram of up to 4096 bytes
// against a table of two instruments. Nothing may throw, and an answer must come exactly when
// every acceptance rule holds (checked here against the parsed request), carrying the
// request's id in a text that reads back as JSON.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/Json.h"
#include "io/DiscoveryMessages.h"

namespace {

using boost::property_tree::ptree;

const talvo::DiscoveryServerEntry& server() {
    static const talvo::DiscoveryServerEntry entry = [] {
        talvo::DiscoveryServerEntry s;
        s.type = "dataserver";
        s.addresses = {"127.0.0.1"};
        s.port = 8004;
        s.apiVersion = 5;
        talvo::DiscoveryDeviceEntry a;
        a.serial = "DEV1234";
        a.interfaces = {"USB"};
        talvo::DiscoveryDeviceEntry b;
        b.serial = "dev8";
        s.devices = {a, b};
        return s;
    }();
    return entry;
}

const ptree* member(const ptree& root, const char* key) {
    const auto child = root.get_child_optional(ptree::path_type(key, '\0'));
    return child ? &*child : nullptr;
}

bool digitsUpTo(const std::string& text, uint64_t largest, uint64_t& value) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const std::string significant = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    if (significant.size() > 10) {
        return false;
    }
    value = significant.empty() ? 0 : std::stoull(significant);
    return value <= largest;
}

// The acceptance rules, read straight off the parsed request; the id when they all hold.
bool accepted(const std::string& datagram, std::string& id) {
    ptree root;
    try {
        talvo::readJsonGuarded(talvo::escapeQuotedNewlines(datagram), root,
                               talvo::kSmallJsonLimits);
    } catch (const boost::property_tree::json_parser::json_parser_error&) {
        return false;
    }
    const ptree* request = member(root, "request");
    if (request == nullptr || request->data() != talvo::kDiscoveryRequestTag) {
        return false;
    }
    const ptree* version = member(root, "version");
    const ptree* minimum = member(root, "minDiscoveryVersion");
    uint64_t v = 0;
    uint64_t m = 0;
    if (!digitsUpTo(version ? version->data() : "0", 0xFFFFFFFF, v) ||
        !digitsUpTo(minimum ? minimum->data() : "0", 0xFFFFFFFF, m) || v > 3) {
        return false;
    }
    if (const ptree* devices = member(root, "devices")) {
        const bool array = std::all_of(devices->begin(), devices->end(),
                                       [](const ptree::value_type& e) { return e.first.empty(); });
        if (array && !devices->empty() && devices->front().second.data() != "*") {
            bool own = false;
            for (const auto& d : server().devices) {
                const std::string key = boost::algorithm::to_upper_copy(d.serial);
                for (const auto& e : *devices) {
                    own = own || e.second.data() == key;
                }
            }
            if (!own) {
                return false;
            }
        }
    }
    const ptree* idMember = member(root, "id");
    id = idMember ? idMember->data() : "";
    return !id.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) {
        return 0;
    }
    const std::string datagram(reinterpret_cast<const char*>(data), size);
    const talvo::DiscoveryReply reply = talvo::handleDiscoveryRequest(datagram, server());
    std::string id;
    if (reply.answer != accepted(datagram, id)) {
        std::abort();
    }
    if (reply.answer) {
        std::istringstream in(reply.text);
        ptree answer;
        boost::property_tree::read_json(in, answer);  // throws (and fails) on bad JSON
        // The id comes back as sent, bytes that are not UTF-8 replaced (U+FFFD).
        ptree quoted;
        talvo::readJsonGuarded("{\"id\": " + talvo::jsonQuote(id) + "}", quoted,
                               talvo::kSmallJsonLimits);
        if (answer.get<std::string>("id") != quoted.get<std::string>("id") ||
            answer.get<std::string>("request") != talvo::kDiscoveryAnswerTag) {
            std::abort();
        }
    }
    return 0;
}
