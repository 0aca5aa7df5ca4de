// link: talvo_test_support talvo_devices
// One pass of an instrument's data loop over arbitrary records of both streams, into the test
// platform's nodes and two client sessions: one subscribed to everything and waiting for a sync,
// one subscribed to the demodulator samples with an asynchronous read in flight. Input: records
// of u8 address class, u8 flags (bit 0 answer bit, bit 1 last block, bit 2 no time advance,
// bit 3 no demodulator data, bit 4 data stream), u16 block id, u8 length, that many bytes.
// Payloads are exact-size buffers, so a walk past a record's end is caught by the sanitizers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/QVException.h"
#include "support/DeviceHarness.h"

namespace {

using namespace talvo;

constexpr uint32_t kAddresses[] = {
    0x100,  0x104, 0x108,  0x110,  0x120,  0x124,      0x130,      0x140,      0x200,
    0x300,  0x500, 0x1200, 0x1300, 0xC000, 0xA800,     0xA900,     0xAB00,     0xF0002100,
    0x1000, 0x0,   0x10C,  0xC004, 0xAA00, 0xF0000000, 0xF0009000, 0xFFFFFFFC,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    test::DeviceHarness h;
    h.connect();
    auto all = h.newSession();
    auto demods = h.newSession();
    h.impl->subscribe("/dev1234/*", *all);
    h.impl->subscribe("/dev1234/raw/*", *all);
    h.impl->subscribe("/dev1234/demods/*", *demods);
    h.impl->getAsync("/dev1234/regs/1", *demods, 5);
    h.impl->run();  // starts the subscriptions, sends the queued read
    {
        std::lock_guard<std::mutex> lock(all->requestLock);
        all->requestAddress = test::kTestStatusAddress;
        all->requestHasReference = true;
        all->requestReference = h.impl->nextReference();
        all->resetGating = true;
        all->requestResult = h.impl->nodes.at(test::kTestStatusAddress)->cloneShared();
        all->requestWaiting = true;
    }

    std::vector<test::ScriptedRecord> batch;
    int64_t stamp = 1000;
    while (size >= 5 && batch.size() < 64) {
        const uint8_t kind = data[0];
        const uint8_t flags = data[1];
        test::ScriptedRecord record;
        record.id = static_cast<uint16_t>(data[2] | (data[3] << 8));
        std::size_t length = data[4];
        data += 5;
        size -= 5;
        if (length > size) {
            length = size;
        }
        record.payload.assign(data, data + length);
        data += length;
        size -= length;
        record.address = kAddresses[kind % (sizeof kAddresses / sizeof kAddresses[0])] |
                         ((flags & 0x1) ? kSeqAddressAnswer : 0);
        record.flags = static_cast<uint16_t>(((flags & 0x2) ? kSeqFlagLastBlock : 0) |
                                             ((flags & 0x4) ? kSeqFlagNoTimeAdvance : 0) |
                                             ((flags & 0x8) ? kSeqFlagNoDemodData : 0));
        record.second = (flags & 0x10) != 0;
        stamp += (kind >> 5) - 2;
        record.timeStamp = stamp;
        batch.push_back(std::move(record));
    }
    h.io().queueBatch(std::move(batch));
    // A record a node type cannot take is refused with a QVException: the expected outcome of
    // bad input, which ends the pass.
    try {
        h.impl->run();
    } catch (const QVException&) {
    }
    return 0;
}
