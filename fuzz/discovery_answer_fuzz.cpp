// link: talvo_io
// Instrument discovery answers come from anyone on the network: read any datagram of up to 800
// bytes. Nothing may throw, and only an answer of a usable size with a parsable list can name a
// device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "io/DiscoveryAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 800) {
        return 0;
    }
    const talvo::DiscoveryAnswerResult r =
        talvo::parseDiscoveryAnswer(data, size, "10.0.0.1", "10.0.0.1:8012");
    const bool usableSize = size >= talvo::kDiscoveryAnswerHeaderSize &&
                            size != talvo::kDiscoveryIgnoredAnswerSize && size % 4 == 0;
    if (r.kind == talvo::DiscoveryAnswerKind_enum::device &&
        (!usableSize || r.info.device != "10.0.0.1")) {
        std::abort();
    }
    return 0;
}
