// link: talvo_nodes
// Client vector writes arrive block by block with client-chosen sizes and offsets: feed any
// sequence of blocks to a server-held, a server-vector and a device vector node and check that
// no block reads or writes outside its frame and nothing the server keeps grows without bound.
//
// Input: records of 21 bytes, u64 totalElements, u64 blockOffset, u32 blockElements,
// u8 element type; the payload of every block comes from one 1024-byte buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/QVException.h"
#include "nodes/Node.h"
#include "nodes/VectorTransfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint8_t payload[talvo::kVectorBlockPayloadBytes];
    for (std::size_t i = 0; i < sizeof payload; ++i)
        payload[i] = static_cast<uint8_t>(i);

    talvo::Node<talvo::VectorDeviceAll> nodes[] = {
        {"/DEV1/HELD", 0xF0000000, 0, 0, talvo::NODEFLAG_VIRTUAL},
        {"/DEV1/KEPT", 0x1000, 0, 0, talvo::NODEFLAG_SERVERVECTOR},
        {"/DEV1/SENT", 0x2000, 0, 0, 0},
    };
    constexpr std::size_t kRecord = 21;
    for (std::size_t at = 0; at + kRecord <= size; at += kRecord) {
        uint64_t total, offset;
        uint32_t elements;
        std::memcpy(&total, data + at, 8);
        std::memcpy(&offset, data + at + 8, 8);
        std::memcpy(&elements, data + at + 16, 4);
        const uint8_t type = data[at + 20];
        for (auto& node : nodes) {
            std::vector<uint8_t> out;
            try {
                const bool last =
                    node.serializeVector(out, total, offset, elements, type, payload, at);
                const talvo::VectorWriteState& state = node.vectorState();
                if (state.frameBytes > talvo::kVectorBlockPayloadBytes)
                    std::abort();
                if (out.size() > talvo::kVectorBlockMaxBytes + 3)
                    std::abort();
                if (last != state.lastBlock)
                    std::abort();
            } catch (const talvo::QVException&) {
                if (!out.empty())
                    std::abort();
            }
            // The buffer holds the transfer under way, or the vector a completed one replaced.
            if (node.vectorState().accumulation.size() > talvo::kMaxServerVectorBytes ||
                node.current.data.size() > talvo::kMaxServerVectorBytes) {
                std::abort();
            }
        }
    }
    return 0;
}
