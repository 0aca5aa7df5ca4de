/*
 * Collects the host's IPv4 addresses, grouped by the kind of adapter they sit on.
 * getLocalAddresses passes the platform adapter table to classifyLocalAddresses. That function
 * drops adapters that are down or loopback, and adapters whose kind is outside the mask. It then
 * drops transient and non-IPv4 addresses, and removes duplicates through an ordered set.
 */
#include "io/LocalAddresses.h"

#include <set>
#include <tuple>

namespace talvo {

// Kind is compared first, so lower kind values sort first: USB links (2), then suffixed adapters
// (4), then adapters without a suffix (8).
bool operator<(const LocalAddress& a, const LocalAddress& b) {
    return std::tie(a.kind, a.text) < std::tie(b.kind, b.text);
}

bool operator==(const LocalAddress& a, const LocalAddress& b) {
    return a.kind == b.kind && a.text == b.text;
}

namespace {

// Both tests must hold for a USB link. For example, suffix "usb_local" with no "RNDIS" in the
// description counts as kLocalAddressSuffix.
int kindOf(const platform::NetworkAdapter& adapter) {
    if (adapter.dnsSuffix == "usb_local" &&
        adapter.description.find("RNDIS") != std::string::npos) {
        return kLocalAddressUsbLink;
    }
    return adapter.dnsSuffix.empty() ? kLocalAddressNoSuffix : kLocalAddressSuffix;
}

}  // namespace

std::vector<LocalAddress> classifyLocalAddresses(
    const std::vector<platform::NetworkAdapter>& adapters, int kindMask, int /*options*/) {
    // Duplicates are judged on the pair of kind and text. The same address on two adapters of
    // different kinds is therefore kept twice.
    std::set<LocalAddress> found;
    for (const platform::NetworkAdapter& adapter : adapters) {
        if (!adapter.up || adapter.loopback) {
            continue;
        }
        const int kind = kindOf(adapter);
        // Each kind is a single bit, so masking it against kindMask selects it; a mask of 0 yields
        // an empty result.
        if ((kindMask & kind) == 0) {
            continue;
        }
        for (const platform::AdapterAddress& entry : adapter.addresses) {
            if (entry.transient || !entry.address.is_v4()) {
                continue;
            }
            found.insert(LocalAddress{kind, entry.address.to_string()});
        }
    }
    return std::vector<LocalAddress>(found.begin(), found.end());
}

std::vector<LocalAddress> getLocalAddresses(int kindMask, int options) {
    return classifyLocalAddresses(platform::readNetworkAdapters(), kindMask, options);
}

}  // namespace talvo
