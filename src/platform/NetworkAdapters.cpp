/*
 * Builds the adapter list from getifaddrs, which yields one entry for each pair of interface and
 * address. Entries are grouped by interface name: the first entry of a name creates its adapter
 * and sets its flags, and later entries only append IPv4 and IPv6 addresses. Entries of other
 * families, or with no address, still create the adapter but add nothing to it.
 */
#include "platform/NetworkAdapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace talvo::platform {

namespace {

NetworkAdapter& adapterNamed(std::vector<NetworkAdapter>& adapters, const ifaddrs& entry) {
    // A linear search by name keeps adapters in the order in which getifaddrs first lists them.
    for (NetworkAdapter& adapter : adapters) {
        if (adapter.name == entry.ifa_name) {
            return adapter;
        }
    }
    NetworkAdapter adapter;
    adapter.name = entry.ifa_name;
    adapter.description = entry.ifa_name;
    // Up as the system sees it: administratively up with a running link.
    adapter.up = (entry.ifa_flags & IFF_UP) && (entry.ifa_flags & IFF_RUNNING);
    adapter.loopback = (entry.ifa_flags & IFF_LOOPBACK) != 0;
    adapters.push_back(adapter);
    // The returned reference points into the vector and stays valid only until the next push_back;
    // the caller uses it before calling again.
    return adapters.back();
}

}  // namespace

std::vector<NetworkAdapter> readNetworkAdapters() {
    std::vector<NetworkAdapter> adapters;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return adapters;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        NetworkAdapter& adapter = adapterNamed(adapters, *entry);
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in in;
            // Copying with memcpy avoids reading the generic sockaddr through a mismatched type;
            // transient is always false here.
            std::memcpy(&in, entry->ifa_addr, sizeof(in));
            boost::asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
            adapter.addresses.push_back({boost::asio::ip::address_v4(bytes), false});
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 in6;
            std::memcpy(&in6, entry->ifa_addr, sizeof(in6));
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
            adapter.addresses.push_back({boost::asio::ip::address_v6(bytes), false});
        }
    }
    ::freeifaddrs(list);
    return adapters;
}

}  // namespace talvo::platform
