// link: talvo_nodes talvo_test_support
// Feeds device data records to the append of every node value type, then writes the node's
// client records. Input: u8 value type (index into AllValueTypes), u8 node flags, u8 gating
// (bit 0: every gate armed, bits 1-7 the gate time stamp), u8 record budget selector, then
// records as u16 length + bytes, each with an increasing time stamp.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/QVException.h"
#include "nodes/APINodeVisitor.h"
#include "nodes/Node.h"
#include "nodes/PredecoderDemodSample.h"
#include "nodes/ServerModuleBase.h"
#include "support/NullModule.h"

namespace {

using namespace talvo;

struct Input {
    const uint8_t* data;
    std::size_t size;
    bool take(std::size_t n, const uint8_t*& out) {
        if (size < n)
            return false;
        out = data;
        data += n;
        size -= n;
        return true;
    }
};

// A module that takes the demodulator samples and offers two impedance samples.
class FuzzModule : public test::NullModule {
  public:
    FuzzModule() {
        auto holder = std::make_shared<TargetNodeWrapperImpedance>();
        holder->samples.resize(2);
        setOutput(holder);
    }
    void pushDemodSample(const SingleDemodDeviceVorn&, uint64_t demodIndex) override {
        pushed += demodIndex;
    }
    uint64_t pushed = 0;
};

template <class T>
void run(Input in, uint32_t flags, const TimeStampGatingState& gates, uint64_t budget) {
    GlobalState state;
    auto predecoder = installDemodPredecoder(state);
    state.nodeIndex.add("/DEV1/OSCS/0/FREQ", 0x2000, 7);
    state.modules = {std::make_shared<FuzzModule>(), std::make_shared<FuzzModule>()};
    state.modulesActive = (flags & 0x40) != 0;
    TimeStampGatingState gating = gates;
    Node<T> node("/DEV1/FUZZ", 0x100, flags & 0x3, 0, flags);
    std::vector<uint8_t> record;
    uint64_t ts = 1;
    const uint8_t* p;
    while (in.take(2, p)) {
        uint16_t length;
        std::memcpy(&length, p, 2);
        length = static_cast<uint16_t>(length % 12000);
        if (!in.take(length, p))
            break;
        // A copy of exactly the record's bytes, so that any over-read is caught.
        record.assign(p, p + length);
        Seq_t seq;
        seq.data = record.data();
        seq.length = record.size();
        seq.timeStamp = static_cast<int64_t>(ts);
        seq.flags = static_cast<uint16_t>(flags & 0x20);
        ts += (length & 3);  // some records share a time stamp, none go back
        try {
            // The device loop's walk over a block: stop at 0, never past the end.
            Seq_t rest = seq;
            while (rest.length > 0) {
                const uint64_t used = node.append(rest, state, gating);
                if (used == 0 || used > rest.length)
                    break;
                rest.data += used;
                rest.length -= used;
            }
        } catch (const QVException&) {
        }
        predecoder->clear();
        predecoder->decode(seq, state);
        node.appendPredecoded(seq, flags & 0x7, state, gating);

        std::vector<uint8_t> packet;
        try {
            APINodeVisitor stream(node, packet, budget, false, (flags & 0x10) != 0);
            APINodeVisitor single(node, packet, budget, true, (flags & 0x8) != 0);
        } catch (const QVException&) {
        }
        if (node.pending.size() > 64)
            node.clearPending();
    }
}

template <std::size_t... I>
void dispatch(std::size_t type, Input in, uint32_t flags, const TimeStampGatingState& gates,
              uint64_t budget, std::index_sequence<I...>) {
    using Types = AllValueTypes;
    ((type == I ? run<std::tuple_element_t<I, Types>>(in, flags, gates, budget) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    constexpr std::size_t kTypes = std::tuple_size<talvo::AllValueTypes>::value;
    const std::size_t type = data[0] % kTypes;
    const uint32_t flags = data[1] | ((data[1] & 0x80) ? 0x800u : 0u);
    talvo::TimeStampGatingState gates;
    for (auto& gate : gates.entries)
        gate = {(data[2] & 1) != 0, static_cast<uint64_t>(data[2] >> 1)};
    const uint64_t budgets[] = {0, 15, 64, 1024, 0x8000, 0x10000};
    const uint64_t budget = budgets[data[3] % 6];
    dispatch(type, Input{data + 4, size - 4}, flags, gates, budget,
             std::make_index_sequence<kTypes>{});
    return 0;
}
