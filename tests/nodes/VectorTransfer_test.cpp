#include "nodes/VectorTransfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/QVException.h"
#include "nodes/APINodeVisitor.h"
#include "nodes/GlobalState.h"
#include "nodes/Node.h"

namespace talvo {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t u32At(const Bytes& b, std::size_t offset) {
    return static_cast<uint32_t>(b[offset]) | static_cast<uint32_t>(b[offset + 1]) << 8 |
           static_cast<uint32_t>(b[offset + 2]) << 16 | static_cast<uint32_t>(b[offset + 3]) << 24;
}

uint64_t u64At(const Bytes& b, std::size_t offset) {
    return static_cast<uint64_t>(u32At(b, offset)) | static_cast<uint64_t>(u32At(b, offset + 4))
                                                         << 32;
}

struct Header {
    uint32_t numBlocks, blockIndex, elementType;
    uint64_t totalBytes, offsetWords;
    uint32_t zero;
};

Header headerAt(const Bytes& b, std::size_t offset = 0) {
    return Header{u32At(b, offset),      u32At(b, offset + 4),  u32At(b, offset + 8),
                  u64At(b, offset + 12), u64At(b, offset + 20), u32At(b, offset + 28)};
}

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

std::string errorOf(VectorWriteState& state, uint64_t total, uint64_t offset, uint32_t elements,
                    uint32_t type) {
    try {
        state.update(total, offset, elements, type);
    } catch (const QVIOException& e) {
        return e.message();
    }
    return "accepted";
}

const std::string kPrefix = "Inconsistency during vector write: ";

TEST(VectorTransferTest, ElementSizes) {
    const uint32_t sizes[] = {1, 2, 4, 8, 4, 8, 1, 0, 0};
    for (uint32_t t = 0; t < 9; ++t)
        EXPECT_EQ(vectorElementSize(t), sizes[t]) << t;
    EXPECT_EQ(vectorElementSize(0xFFFFFFFF), 0u);
}

TEST(VectorTransferTest, FirstBlockRules) {
    struct Case {
        uint64_t total;
        uint32_t elements, type;
        std::string result;  // "accepted" or the text after the prefix
        uint32_t numBlocks = 0;
        bool last = false;
    };
    const Case cases[] = {
        {3, 3, 0, "accepted", 1, true},
        {0, 0, 2, "accepted", 1, true},
        {600, 256, 2, "accepted", 3, false},
        {512, 256, 2, "accepted", 2, false},
        {5, 0, 2, "either totalElements or blockElements is 0, but not both"},
        {0, 5, 2, "either totalElements or blockElements is 0, but not both"},
        {4, 4, 7, "bad vectorElementType"},
        {257, 257, 2, "blockElements doesn't fit into the frame size"},
        {2000, 129, 3, "blockElements doesn't fit into the frame size"},
        {9, 3, 0, "frame size is not multiple of 32bit"},
        {3, 5, 0, "blockElements doesn't match totalElements for single block write"},
        {uint64_t{1} << 50, 256, 2, "totalElements"},  // more blocks than the header can count
    };
    for (const Case& c : cases) {
        VectorWriteState state;
        const std::string result = errorOf(state, c.total, 0, c.elements, c.type);
        if (c.result != "accepted") {
            EXPECT_EQ(result, kPrefix + c.result) << c.total << "/" << c.elements;
            continue;
        }
        ASSERT_EQ(result, "accepted") << c.total << "/" << c.elements;
        EXPECT_EQ(state.numBlocks, c.numBlocks);
        EXPECT_EQ(state.lastBlock, c.last);
        EXPECT_EQ(state.blockIndex, 0u);
        EXPECT_EQ(state.offsetWords, 0u);
        EXPECT_EQ(state.nextElementToWrite, c.elements);
        EXPECT_EQ(state.frameBytes, c.elements * vectorElementSize(c.type));
    }
}

// Middle and last blocks of a transfer of 600 four-byte elements in blocks of 256.
TEST(VectorTransferTest, LaterBlockRules) {
    struct Case {
        uint64_t total, offset;
        uint32_t elements, type;
        std::string result;
    };
    // Each case runs after the first block (0, 256) was accepted.
    const Case afterFirst[] = {
        {600, 256, 256, 2, "accepted"},
        {601, 256, 256, 2, "totalElements"},
        {600, 256, 256, 4, "vectorElementType"},  // same size, other type
        {600, 256, 128, 2, "blockElements"},
        {600, 256, 400, 2, "sum of blockElements doesn't match totalElements"},
        {600, 300, 256, 2, "nextElementToWrite vs blockOffset"},
        // A missing middle block: the last block arrives where the middle one belongs.
        {600, 512, 88, 2, "blockElements"},
        {600, 512, 256, 2, "nextElementToWrite vs blockOffset"},
    };
    for (const Case& c : afterFirst) {
        VectorWriteState state;
        ASSERT_EQ(errorOf(state, 600, 0, 256, 2), "accepted");
        const std::string result = errorOf(state, c.total, c.offset, c.elements, c.type);
        EXPECT_EQ(result, c.result == "accepted" ? c.result : kPrefix + c.result)
            << c.offset << "/" << c.elements;
        EXPECT_FALSE(state.lastBlock);
    }

    // The whole transfer: offsets in words, the last block lowers the block size.
    VectorWriteState state;
    state.update(600, 0, 256, 2);
    EXPECT_EQ(state.frameBytes, 1024u);
    state.update(600, 256, 256, 2);
    EXPECT_EQ(state.blockIndex, 1u);
    EXPECT_EQ(state.offsetWords, 256u);
    EXPECT_FALSE(state.lastBlock);
    state.update(600, 512, 88, 2);
    EXPECT_EQ(state.blockIndex, 2u);
    EXPECT_EQ(state.offsetWords, 512u);
    EXPECT_EQ(state.frameBytes, 352u);
    EXPECT_EQ(state.blockElements, 88u);
    EXPECT_TRUE(state.lastBlock);
    EXPECT_TRUE(state.partialWord);
    EXPECT_EQ(state.numBlocks, 3u);
}

TEST(VectorTransferTest, LastBlockMayNotBeLargerThanTheOthers) {
    // 300 two-byte elements: blocks of 128, then 172 would be a last block larger than announced.
    VectorWriteState state;
    state.update(300, 0, 128, 1);
    EXPECT_EQ(errorOf(state, 300, 128, 172, 1), kPrefix + "blockElements");
    // An empty block after the end would complete the transfer a second time.
    state.update(256, 0, 128, 1);
    state.update(256, 128, 128, 1);
    EXPECT_TRUE(state.lastBlock);
    EXPECT_EQ(errorOf(state, 256, 256, 0, 1), kPrefix + "blockElements");

    // Such a block at the wrong place reports the place, as any other block does there.
    state.update(300, 0, 128, 1);
    EXPECT_EQ(errorOf(state, 300, 100, 172, 1), kPrefix + "nextElementToWrite vs blockOffset");
    state.update(256, 0, 128, 1);
    state.update(256, 128, 128, 1);
    EXPECT_EQ(errorOf(state, 256, 300, 0, 1), kPrefix + "nextElementToWrite vs blockOffset");
}

TEST(VectorTransferTest, RefusedBlockEndsTheTransfer) {
    VectorWriteState state;
    state.update(768, 0, 256, 2);
    EXPECT_EQ(errorOf(state, 768, 512, 256, 2), kPrefix + "nextElementToWrite vs blockOffset");
    // The block that was skipped no longer continues the transfer; a first block restarts it.
    EXPECT_NE(errorOf(state, 768, 256, 256, 2), "accepted");
    EXPECT_NE(errorOf(state, 768, 512, 256, 2), "accepted");
    EXPECT_EQ(errorOf(state, 768, 0, 256, 2), "accepted");
    EXPECT_EQ(errorOf(state, 768, 256, 256, 2), "accepted");
    EXPECT_EQ(errorOf(state, 768, 512, 256, 2), "accepted");
    EXPECT_TRUE(state.lastBlock);
}

// A client transfer to a device node: every block goes out in device form.
TEST(VectorTransferTest, DeviceNodeGetsDeviceBlocks) {
    Node<VectorDeviceAll> node("/DEV1/AWGS/0/WAVEFORM/DATA", 0x8000, 0, 0, 0x210);
    const Bytes data = pattern(2400);
    Bytes out;
    EXPECT_FALSE(node.serializeVector(out, 600, 0, 256, 2, data.data(), 5));
    EXPECT_FALSE(node.serializeVector(out, 600, 256, 256, 2, data.data() + 1024, 5));
    EXPECT_TRUE(node.serializeVector(out, 600, 512, 88, 2, data.data() + 2048, 5));
    ASSERT_EQ(out.size(), 3 * 32 + 2400u);
    const std::size_t starts[] = {0, 1056, 2112};
    const uint64_t offsets[] = {0, 256, 512};
    const std::size_t payloads[] = {1024, 1024, 352};
    for (int i = 0; i < 3; ++i) {
        const Header h = headerAt(out, starts[i]);
        EXPECT_EQ(h.numBlocks, 3u);
        EXPECT_EQ(h.blockIndex, uint32_t(i));
        EXPECT_EQ(h.elementType, 2u);
        EXPECT_EQ(h.totalBytes, 2400u);
        EXPECT_EQ(h.offsetWords, offsets[i]);
        EXPECT_EQ(h.zero, 0u);
        EXPECT_TRUE(std::equal(out.begin() + starts[i] + 32,
                               out.begin() + starts[i] + 32 + payloads[i],
                               data.begin() + offsets[i] * 4));
    }
    // The device node's value follows the device's answer, not the write.
    EXPECT_TRUE(node.current.data.empty());
    EXPECT_FALSE(node.hasValue());

    // One block of 3 one-byte elements is padded to a whole word.
    out.clear();
    const uint8_t three[3] = {0xA, 0xB, 0xC};
    EXPECT_TRUE(node.serializeVector(out, 3, 0, 3, 0, three, 0));
    EXPECT_EQ(out.size(), 36u);
    EXPECT_EQ(headerAt(out).numBlocks, 1u);
    EXPECT_EQ(headerAt(out).totalBytes, 3u);
    EXPECT_EQ(headerAt(out).offsetWords, 0u);
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()), (Bytes{0xA, 0xB, 0xC, 0}));

    // An empty vector is a header alone.
    out.clear();
    EXPECT_TRUE(node.serializeVector(out, 0, 0, 0, 2, nullptr, 0));
    EXPECT_EQ(out.size(), 32u);
    EXPECT_EQ(headerAt(out).numBlocks, 1u);
    EXPECT_EQ(headerAt(out).totalBytes, 0u);

    // A refused block writes nothing.
    out.clear();
    EXPECT_THROW(node.serializeVector(out, 9, 0, 3, 0, three, 0), QVIOException);
    EXPECT_TRUE(out.empty());
}

// A transfer to a server-held node is gathered in the server; the value changes with the last
// block only.
TEST(VectorTransferTest, ServerHeldNodeGathersTheVector) {
    Node<VectorDeviceAll> node("/DEV1/IMPS/0/CALIB/USER/DATA", 0xF0100000, 0, 0, 0x1);
    node.current.data = {9, 9};
    node.current.elementType = 0;
    const Bytes data = pattern(1500);
    Bytes out;
    EXPECT_FALSE(node.serializeVector(out, 750, 0, 512, 1, data.data(), 77));
    EXPECT_EQ(node.current.data, (Bytes{9, 9}));
    EXPECT_FALSE(node.hasValue());
    EXPECT_TRUE(node.serializeVector(out, 750, 512, 238, 1, data.data() + 1024, 77));
    EXPECT_TRUE(out.empty());  // nothing for the device
    EXPECT_EQ(node.current.data, data);
    EXPECT_EQ(node.current.elementType, 1u);
    EXPECT_EQ(node.current.timestamp, 77u);
    EXPECT_TRUE(node.hasValue());

    // A server-vector device node both keeps the vector and sends every block.
    Node<VectorDeviceAll> both("/DEV1/RAW/CALIB/DATA", 0x9000, 0, 0, 0xA10);
    EXPECT_TRUE(both.serializeVector(out, 4, 0, 4, 3, data.data(), 3));
    EXPECT_EQ(out.size(), 64u);
    EXPECT_EQ(both.current.data, Bytes(data.begin(), data.begin() + 32));
    EXPECT_EQ(both.current.elementType, 3u);

    // The gathered vector reaches clients as blocks of at most 1024 payload bytes, one client
    // record (code 67) each.
    node.pushCurrent();
    ASSERT_EQ(node.pending.size(), 2u);
    EXPECT_EQ(node.pending[0].blockLength, 1056u);
    EXPECT_EQ(node.pending[1].blockLength, 32u + 476u);
    std::vector<uint8_t> packet;
    APINodeVisitor(node, packet, 1 << 20, false, true);
    APINodeVisitor(node, packet, 1 << 20, false, true);
    const std::size_t head = 8 + node.path.size();
    const std::size_t first = head + 10 + 1056;
    ASSERT_EQ(packet.size(), first + head + 10 + 508);
    const Bytes record(packet.begin(), packet.end());
    EXPECT_EQ(record[0] | record[1] << 8, 67);
    EXPECT_EQ(u64At(record, head), 77u);
    EXPECT_EQ(record[head + 8] | record[head + 9] << 8, 1056);
    EXPECT_EQ(headerAt(record, head + 10).totalBytes, 1500u);
    EXPECT_TRUE(std::equal(record.begin() + head + 10 + 32, record.begin() + first, data.begin()));
    EXPECT_TRUE(
        std::equal(record.begin() + first + head + 10 + 32, record.end(), data.begin() + 1024));
}

// A client cannot make the server reserve memory for an absurd vector.
TEST(VectorTransferTest, ServerHeldVectorSizeIsBounded) {
    Node<VectorDeviceAll> node("/DEV1/IMPS/0/CALIB/USER/DATA", 0xF0100000, 0, 0, 0x1);
    const Bytes data = pattern(1024);
    Bytes out;
    const uint64_t tooMany = kMaxServerVectorBytes / 8 + 1;
    try {
        node.serializeVector(out, tooMany, 0, 128, 3, data.data(), 0);
        ADD_FAILURE();
    } catch (const QVIOException& e) {
        EXPECT_EQ(e.message(), "Virtual node max vector size exceeded");
    }
    EXPECT_EQ(node.vectorState().accumulation.capacity(), 0u);
    // Its later blocks are refused too, so nothing grows block by block.
    EXPECT_THROW(node.serializeVector(out, tooMany, 128, 128, 3, data.data(), 0), QVIOException);
    EXPECT_EQ(node.vectorState().accumulation.size(), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(node.hasValue());

    // Exactly the bound is taken.
    Node<VectorDeviceAll> big("/DEV1/BIG", 0xF0000100, 0, 0, 0x1);
    EXPECT_FALSE(big.serializeVector(out, kMaxServerVectorBytes, 0, 1024, 0, data.data(), 0));
    EXPECT_EQ(big.vectorState().accumulation.size(), 1024u);
}

TEST(VectorTransferTest, CursorCutsALongVector) {
    const Bytes data = pattern(2500);
    VectorBlockCursor cursor(2, data);
    std::vector<Bytes> blocks;
    uint8_t buffer[kVectorBlockMaxBytes];
    while (cursor.more) {
        const uint32_t size = cursor.writeNextBlock(buffer);
        ASSERT_GT(size, 0u);
        ASSERT_LE(blocks.size(), 3u);
        blocks.emplace_back(buffer, buffer + size);
    }
    EXPECT_EQ(cursor.writeNextBlock(buffer), 0u);
    ASSERT_EQ(blocks.size(), 3u);
    const std::size_t payloads[] = {1024, 1024, 452};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(blocks[i].size(), 32 + payloads[i]);
        const Header h = headerAt(blocks[i]);
        EXPECT_EQ(h.numBlocks, 3u);
        EXPECT_EQ(h.blockIndex, i);
        EXPECT_EQ(h.elementType, 2u);
        EXPECT_EQ(h.totalBytes, 2500u);
        EXPECT_EQ(h.offsetWords, 256 * i);
        EXPECT_TRUE(std::equal(blocks[i].begin() + 32, blocks[i].end(), data.begin() + 1024 * i));
    }

    // Padding of a payload that is not whole words; an empty vector is one header.
    const Bytes five = pattern(5);
    VectorBlockCursor small(0, five);
    EXPECT_EQ(small.writeNextBlock(buffer), 40u);
    EXPECT_EQ(buffer[37], 0u);
    EXPECT_FALSE(small.more);
    const Bytes none;
    VectorBlockCursor empty(6, none);
    EXPECT_EQ(empty.numBlocks, 1u);
    EXPECT_EQ(empty.writeNextBlock(buffer), 32u);
    EXPECT_EQ(empty.writeNextBlock(buffer), 0u);
    // A fresh cursor has nothing to write.
    VectorBlockCursor fresh;
    EXPECT_FALSE(fresh.more);
    EXPECT_EQ(fresh.writeNextBlock(buffer), 0u);
}

TEST(VectorTransferTest, AppendedBlocksCompleteOnlyWhenWhole) {
    VectorWriteState state;
    EXPECT_TRUE(state.complete);
    EXPECT_FALSE(state.noteAppendedBlock(0, 3));
    EXPECT_FALSE(state.noteAppendedBlock(1, 3));
    EXPECT_TRUE(state.noteAppendedBlock(2, 3));
    // Block 1 missing.
    EXPECT_FALSE(state.noteAppendedBlock(0, 3));
    EXPECT_FALSE(state.noteAppendedBlock(2, 3));
    EXPECT_FALSE(state.complete);
    // A later vector starts over with its block 0.
    EXPECT_TRUE(state.noteAppendedBlock(0, 1));
    // A vector whose first block was never seen.
    VectorWriteState late;
    EXPECT_FALSE(late.noteAppendedBlock(1, 2));
}

}  // namespace
}  // namespace talvo
