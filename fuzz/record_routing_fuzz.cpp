// link: talvo_devices
// Feeds arbitrary instrument records to a device's register nodes and to two client sessions,
// as the device thread does with every poll: register walks over consecutive nodes, replies to
// a waiting request (a sync) and to an asynchronous read. Input: records of u8 address class,
// u8 flags (bit 0 answer bit, bit 1 last block), u16 block id, u8 length, then that many bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "devices/RecordRouting.h"
#include "devices/SessionDataImpl.h"
#include "foundation/QVException.h"
#include "nodes/GlobalState.h"
#include "nodes/NodeRegistry.h"

namespace {

using namespace talvo;

constexpr uint32_t kAddresses[] = {0x100, 0x104, 0x108, 0x110, 0x118, 0x120, 0x1000};

NodeMap makeNodes() {
    NodeMap map;
    NodeRegistry registry(map, 0);
    addNode<uint32DeviceAll>(registry, "/DEV1/A", 0x100, 0, uint32DeviceAll{}, NODEFLAG_MULTIVALUE);
    addNode<uint32DeviceAll>(registry, "/DEV1/B", 0x104, 0, uint32DeviceAll{}, NODEFLAG_MULTIVALUE);
    addNode<uint32DeviceAll>(registry, "/DEV1/C", 0x108, 0, uint32DeviceAll{}, 0);
    addNode<uint64DeviceAll>(registry, "/DEV1/D", 0x110, 0, uint64DeviceAll{}, 0);
    addNode<doubleDeviceAll>(registry, "/DEV1/E", 0x118, 0, doubleDeviceAll{}, 0);
    addNode<floatDeviceAll>(registry, "/DEV1/F", 0x120, 0, floatDeviceAll{}, 0);
    return map;
}

std::shared_ptr<SessionDataImpl> sessionOver(const NodeMap& nodes) {
    NodeMap copies;
    for (const auto& entry : nodes) {
        copies[entry.first] = entry.second->cloneShared();
    }
    return std::make_shared<SessionDataImpl>(std::move(copies), 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    NodeMap nodes = makeNodes();
    GlobalState state;
    TimeStampGatingState gating;
    auto waiting = sessionOver(nodes);
    waiting->requestAddress = 0x104;
    waiting->requestHasReference = true;
    waiting->requestWaiting = true;
    waiting->resetGating = true;
    waiting->requestReference = 1;
    waiting->requestResult = nodes.at(0x104)->cloneShared();
    auto reading = sessionOver(nodes);
    reading->inFlightReads[2] = {0x110, nodes.at(0x110)->cloneShared(), 7};
    const std::shared_ptr<SessionDataImpl> sessions[] = {waiting, reading};

    std::vector<uint8_t> payload;
    int64_t stamp = 0;
    while (size >= 5) {
        const uint8_t kind = data[0];
        const uint8_t flags = data[1];
        const uint16_t id = static_cast<uint16_t>(data[2] | (data[3] << 8));
        std::size_t length = data[4];
        data += 5;
        size -= 5;
        if (length > size) {
            length = size;
        }
        payload.assign(data, data + length);
        data += length;
        size -= length;

        Seq_t record;
        record.data = payload.data();
        record.length = payload.size();
        record.address = kAddresses[kind % (sizeof kAddresses / sizeof kAddresses[0])] +
                         ((kind >> 4) & 0x4) + ((flags & 1) ? kSeqAddressAnswer : 0);
        record.id = id;
        record.flags = (flags & 2) ? kSeqFlagLastBlock : 0;
        record.timeStamp = ++stamp;

        // A block length that a node type cannot take is refused by the node with a
        // QVException: the expected outcome of bad input.
        try {
            impl::appendRegisterBlock(nodes, record, state, gating, true);
        } catch (const QVException&) {
        }
        for (const auto& session : sessions) {
            try {
                if (!impl::isReply(record)) {
                    impl::appendRegisterBlock(session->collecting, record, state,
                                              session->gatingState, false);
                }
                impl::matchSessionReply(*session, record, state);
            } catch (const QVException&) {
            }
        }
        for (auto& entry : nodes) {
            entry.second->clearPending();
        }
        for (const auto& session : sessions) {
            for (auto& entry : session->collecting) {
                entry.second->clearPending();
            }
        }
    }
    return 0;
}
