#pragma once
// The host's network adapters with their unicast addresses: the Linux counterpart of the
// adapter table the local-address listing reads (getifaddrs in place of the IP Helper).

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace talvo::platform {

struct AdapterAddress {
    boost::asio::ip::address address;
    bool transient = false;  // a temporary address that discovery skips
};

struct NetworkAdapter {
    std::string name;
    bool up = false;        // operationally up
    bool loopback = false;  // software loopback
    std::string dnsSuffix;
    std::string description;
    std::vector<AdapterAddress> addresses;
};

// Adapters in the order the system lists them. Linux keeps no per-adapter DNS suffix and no
// description in its interface table: the suffix stays empty and the description is the
// interface name, so every address there classifies as one of an adapter without a suffix.
// Returns what it could read; an empty list when the table cannot be read.
std::vector<NetworkAdapter> readNetworkAdapters();

}  // namespace talvo::platform
