// link: talvo_io talvo_test_support
// Drives the device packet engine with arbitrary instrument bytes cut into reads of arbitrary
// lengths, with an arbitrary state of the other stream. Every record must lie inside the read
// that produced it or inside the assembly store, its length must be 4 x its block length, the
// assembly store stays bounded by the largest package, the counters never fall, and only the
// engine's documented internal error may leave process.
//
// Input: byte 0 = count n (0..15) of read-length bytes that follow (read i is 1 + b * b / 4
// bytes for b = the (i mod n)-th; the whole stream when n is 0); then one option byte (bit 0:
// the other stream was seen, bit 1: the forward hex dump), 8 bytes of the other stream's time
// stamp and 2 of its counter; every byte after them is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/QVException.h"
#include "io/StateEngineRD_Vorn.h"
#include "support/MemoryReadBuffer.h"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

bool inside(const uint8_t* p, uint64_t n, const uint8_t* begin, std::size_t size) {
    return p >= begin && n <= size && static_cast<std::size_t>(p - begin) <= size - n;
}

struct Counters {
    uint64_t values[6] = {};
    explicit Counters(const talvo::StateEngineRD_Vorn& engine) {
        const auto cmd = engine.getStatistics(talvo::IOPROTO_TCP);
        const auto dat = engine.getStatistics(talvo::IOPROTO_UDP);
        const uint64_t v[6] = {cmd.bytesReceived, cmd.packagesReceived, cmd.packageLossCounter,
                               dat.bytesReceived, dat.packagesReceived, dat.packageLossCounter};
        std::memcpy(values, v, sizeof(v));
    }
    bool notBelow(const Counters& before) const {
        for (int i = 0; i < 6; ++i) {
            if (values[i] < before.values[i]) {
                return false;
            }
        }
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t lengthCount = data[0] % 16;
    const std::size_t headSize = 1 + lengthCount + 11;
    if (headSize > size) {
        return 0;
    }
    const uint8_t* lengths = data + 1;
    const uint8_t options = data[1 + lengthCount];
    int64_t otherTime;
    uint16_t otherCounter;
    std::memcpy(&otherTime, data + 2 + lengthCount, 8);
    std::memcpy(&otherCounter, data + 10 + lengthCount, 2);
    const uint8_t* stream = data + headSize;
    const std::size_t streamSize = size - headSize;

    talvo::StateEngineRD_Vorn engine((options & 2)
                                         ? talvo::StateEngineRD_Vorn::HexDump::fromPosition
                                         : talvo::StateEngineRD_Vorn::HexDump::aroundPosition);
    engine.setOtherStream((options & 1) != 0, otherTime, otherCounter);
    talvo::test::MemoryReadBuffer buffer;
    std::vector<talvo::Seq_t> out;
    std::size_t from = 0;
    std::size_t readIndex = 0;
    try {
        while (from < streamSize) {
            std::size_t n = streamSize - from;
            if (lengthCount > 0) {
                const std::size_t b = lengths[readIndex % lengthCount];
                n = std::min(n, 1 + b * b / 4);
            }
            ++readIndex;
            buffer.fillExact(stream + from, n);
            from += n;
            // Every call consumes bytes or leaves a stop state, so 2n + 2 calls use the read
            // up; a stream held back for long is released as if the other one caught up.
            for (std::size_t calls = 0; buffer.size() != 0; ++calls) {
                check(calls <= 2 * n + 2);
                if (calls == 64) {
                    engine.setOtherStream(false, 0, 0);
                }
                const Counters before(engine);
                engine.process(buffer, out, 0);
                check(Counters(engine).notBelow(before));
                check(buffer.position() <= buffer.storageSize());
                const auto& assembly = engine.assemblyStore();
                check(assembly.size() <= 4 * talvo::kMaxPackageWords);
                for (const talvo::Seq_t& s : out) {
                    check(s.length % 4 == 0);
                    check(inside(s.data, s.length, buffer.data(), buffer.storageSize()) ||
                          inside(s.data, s.length, assembly.data(), assembly.size()));
                }
                out.clear();
            }
        }
    } catch (const talvo::QVIOInternalException&) {
        // The instrument broke the framing: its connection ends here.
    }
    return 0;
}
