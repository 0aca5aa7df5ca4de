// link: talvo_nodes
// Feature lists come from instruments and from network discovery answers: parse any bytes, and
// check that whatever parses writes back to a list that parses to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/QVException.h"
#include "nodes/FeatureList.h"

namespace {

// The record head keeps 16 bits of each: an entry the parser could not read (all bits of
// lowField set) writes back as 0xFFFF.
constexpr uint64_t kHeadField = 0xFFFF;

bool sameEntries(const talvo::FeatureList& a, const talvo::FeatureList& b) {
    if (a.entries.size() != b.entries.size() || a.index != b.index)
        return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const talvo::FeatureEntry& x = a.entries[i];
        const talvo::FeatureEntry& y = b.entries[i];
        if (x.name != y.name || (x.version & kHeadField) != (y.version & kHeadField) ||
            (x.lowField & kHeadField) != (y.lowField & kHeadField) || x.words != y.words ||
            x.payloads.size() != y.payloads.size()) {
            return false;
        }
        for (std::size_t k = 0; k < x.payloads.size(); ++k) {
            const talvo::Payload& p = x.payloads[k];
            const talvo::Payload& q = y.payloads[k];
            if (p.baseAddress != q.baseAddress || p.reserved != q.reserved ||
                p.stride != q.stride || p.count != q.count) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        talvo::FeatureListVorn parsed(data, size);
        std::vector<uint32_t> words;
        parsed.serialize(words);
        std::vector<uint8_t> bytes;
        for (uint32_t w : words) {
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
        talvo::FeatureListVorn again(bytes.data(), bytes.size());
        if (!sameEntries(parsed, again))
            std::abort();
        parsed.optionWord();
        parsed.hasOption(15);
    } catch (const talvo::QVException&) {
    }
    return 0;
}
