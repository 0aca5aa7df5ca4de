#pragma once
// Server discovery messages: a client looking for data servers sends a JSON request in one UDP
// datagram (port 8017, to the multicast group or straight to a server); an accepted request is
// answered with one datagram naming this server and the instruments it sees. Pure handling:
// datagram and published table in, optional answer text out; the responder owns the socket.
//
// Request (members read as text; numbers keep their written form):
//   {"request": "qv-discovery-request", "version": "3", "id": "abc",
//    "minDiscoveryVersion": "0", "devices": ["DEV1234"], "servers": []}
//
// Answer with one server and no instruments, byte for byte (no line feed after the last "}"):
//   {
//   "request": "qv-discovery-answer",
//   "version": "3",
//   "id": "abc",
//   "devices": [
//
//    ],
//   "servers": [ {
//    "type": "dataserver",
//    "addresses": [ "127.0.0.1" ],
//    "port": 8004,
//    "apiVersion": 5,
//    "devices": [
//
//    ]
//
//   }
//    ]
//   }
// Each instrument takes the place of the empty line inside the server's "devices": two blanks
// and "{", nine member lines starting with three blanks (serial, type, address, interfaces,
// connected, available as 1 or 0, owner, status, options), two blanks and "}"; consecutive
// objects are separated by a comma after the closing brace.
#include <cstdint>
#include <string>
#include <vector>

namespace talvo {

constexpr const char* kDiscoveryRequestTag = "qv-discovery-request";
constexpr const char* kDiscoveryAnswerTag = "qv-discovery-answer";
// The discovery version this server speaks.
constexpr uint32_t kDiscoveryVersion = 3;

// One instrument as discovery answers carry it.
struct DiscoveryDeviceEntry {
    std::string serial;  // device key, "DEV" and the decimal serial number
    std::string type;
    std::string address;                  // always empty
    std::vector<std::string> interfaces;  // "USB", "1GbE", "10GbE", "PCIe", in the order seen
    std::string connected;                // interface of the server's connection, or empty
    bool available = false;
    std::string owner;
    std::string status;
    std::string options;  // one code per line, no line feeds at the ends

    std::string toJson(std::size_t indent) const;
};

// This server as discovery answers carry it.
struct DiscoveryServerEntry {
    std::string type;
    std::vector<std::string> addresses;
    uint16_t port = 0;
    uint32_t apiVersion = 0;  // written only when not 0
    std::vector<DiscoveryDeviceEntry> devices;

    std::string toJson() const;
};

struct DiscoveryRequest {
    std::string request;
    std::string version = "0";  // as written: a JSON string's content or a number's text
    std::string id;
    std::string minDiscoveryVersion = "0";
    std::vector<std::string> devices;
    std::vector<std::string> servers;
};

struct DiscoveryAnswer {
    std::string request = kDiscoveryAnswerTag;
    uint32_t version = kDiscoveryVersion;
    std::string id;
    uint32_t minDiscoveryVersion = 0;  // written only when not 0
    std::vector<DiscoveryDeviceEntry> devices;
    std::vector<DiscoveryServerEntry> servers;

    std::string toJson() const;
};

// Building blocks of the answer text; strings go through jsonQuote.
std::string jsonStringPair(const std::string& key, const std::string& value);
std::string jsonNumberPair(const std::string& key, uint64_t value);
std::string jsonStringListPair(const std::string& key, const std::vector<std::string>& items);

// The text with every raw line feed inside a quoted run ("..." without a quotation mark inside)
// replaced by backslash n, so that clients may put raw line feeds into their strings.
std::string escapeQuotedNewlines(const std::string& text);

// What to do with one datagram.
struct DiscoveryReply {
    bool answer = false;    // send `text` to the sender
    bool filtered = false;  // the request named one of this server's instruments
    std::string text;
};

// Handles the bytes of one request datagram against this server's entry (its devices are the
// published instruments): parses it, applies the acceptance rules and builds the answer. Logs
// as the rules say; never throws for anything the datagram holds.
DiscoveryReply handleDiscoveryRequest(const std::string& datagram,
                                      const DiscoveryServerEntry& server);

}  // namespace talvo
