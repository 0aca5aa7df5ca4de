#pragma once
// The local IPv4 addresses that network discovery works per: sorted so that addresses of USB
// network links to instruments come first.

#include <string>
#include <vector>

#include "platform/NetworkAdapters.h"

namespace talvo {

// Address kinds (bits of a kind mask).
constexpr int kLocalAddressUsbLink = 2;   // DNS suffix exactly "usb_local", description "RNDIS"
constexpr int kLocalAddressSuffix = 4;    // any other adapter with a DNS suffix
constexpr int kLocalAddressNoSuffix = 8;  // an adapter without a DNS suffix
constexpr int kLocalAddressAllKinds = 15;
// Options: IPv4 only, no loopback adapters, no host names. The only value in use.
constexpr int kLocalAddressIPv4 = 1;

struct LocalAddress {
    int kind = 0;
    std::string text;  // dotted decimal
};

bool operator<(const LocalAddress& a, const LocalAddress& b);
bool operator==(const LocalAddress& a, const LocalAddress& b);

// The addresses of the adapters that are up and not loopback, whose kind has its bit in
// `kindMask`: IPv4, non-transient, ordered by kind and then byte-wise by text, each once.
std::vector<LocalAddress> classifyLocalAddresses(
    const std::vector<platform::NetworkAdapter>& adapters, int kindMask, int options);

// classifyLocalAddresses over the host's adapter table. Never throws for a platform failure.
std::vector<LocalAddress> getLocalAddresses(int kindMask, int options);

}  // namespace talvo
