/*
 * Tests the readers that take request blocks apart: the field reader and the error code it raises,
 * the vector-write header with its element-length check, and the comma-list lookup. A reader walks
 * one block front to back, with each call consuming its field. Each short read tested here raises
 * a QVException carrying the reader's code, which is kErrorRequestFailed by default or the code
 * given to its constructor.
 */
#include "server/SessionRequest.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "support/Hex.h"

namespace talvo {
namespace {

using test::fromHex;
using Bytes = std::vector<uint8_t>;

// The code of the QVException that `read` raises, or -1 when it raises none.
int32_t failureCode(const std::function<void()>& read) {
    // Only QVException is caught, so any other exception leaves the lambda and fails the test.
    try {
        read();
    } catch (const QVException& e) {
        return e.code();
    }
    return -1;
}

TEST(RequestBlockReader, ReadsFieldsInOrder) {
    // Integers and the double are little-endian. A long string has a 4-byte length before its
    // bytes and a short string a 2-byte one, and neither is terminated.
    const Bytes block = fromHex(
        "fe ff ff ff ff ff ff ff"  // i64 -2
        "00 00 00 00 00 00 f8 3f"  // f64 1.5
        "03 00 00 00 61 62 63"     // u32 3, "abc"
        "02 00 78 79"              // u16 2, "xy"
        "09 00 00 00");            // u32 tag 9
    RequestBlockReader reader(block.data(), block.size());
    EXPECT_EQ(-2, reader.i64());
    EXPECT_EQ(1.5, reader.f64());
    EXPECT_EQ("abc", reader.longString());
    EXPECT_EQ("xy", reader.shortString());
    EXPECT_EQ(9u, reader.u32());
    // All 31 bytes were consumed: 8 + 8 + (4 + 3) + (2 + 2) + 4.
    EXPECT_EQ(0u, reader.remaining());
}

TEST(RequestBlockReader, ShortBlocksRaiseTheirCode) {
    struct Case {
        const char* name;
        Bytes block;
        std::function<void(RequestBlockReader&)> read;
    };
    // Each case ends the block inside the field being read: 7 of 8 bytes, none of 8, 3 of 4, 2
    // bytes of a 4-byte length, a length of 5 with 4 bytes after it, and a length of 4294967295
    // with one byte left. The last case reads a one-byte short string that succeeds, then a second
    // string with no length bytes.
    const Case cases[] = {
        {"set value of 7 bytes", fromHex("01 02 03 04 05 06 07"),
         [](RequestBlockReader& r) { r.i64(); }},
        {"list flags missing", Bytes(), [](RequestBlockReader& r) { r.u64(); }},
        {"tag of 3 bytes", fromHex("09 00 00"), [](RequestBlockReader& r) { r.u32(); }},
        {"text length cut", fromHex("05 00"), [](RequestBlockReader& r) { r.longString(); }},
        {"text shorter than its length", fromHex("05 00 00 00 61 62 63 64"),
         [](RequestBlockReader& r) { r.longString(); }},
        {"text length near 2^32", fromHex("ff ff ff ff 61"),
         [](RequestBlockReader& r) { r.longString(); }},
        {"serial cut", fromHex("04 00 64 65"), [](RequestBlockReader& r) { r.shortString(); }},
        {"interface missing", fromHex("01 00 64"),
         [](RequestBlockReader& r) {
             r.shortString();
             r.shortString();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the block's size, so that a read past it is caught by the sanitizer.
        const Bytes exact = c.block;
        // An empty block gives the reader a null pointer with size zero; only the read must raise.
        RequestBlockReader reader(exact.empty() ? nullptr : exact.data(), exact.size());
        EXPECT_EQ(kErrorRequestFailed, failureCode([&] { c.read(reader); }));
        // A second reader over the same bytes, built with kErrorVectorLength, shows that the
        // exception carries the code the reader was built with.
        RequestBlockReader vector(exact.empty() ? nullptr : exact.data(), exact.size(),
                                  kErrorVectorLength);
        EXPECT_EQ(kErrorVectorLength, failureCode([&] { c.read(vector); }));
    }
}

TEST(RequestBlockReader, EmptyTextAtTheEndIsFine) {
    const Bytes block = fromHex("00 00 00 00");
    RequestBlockReader reader(block.data(), block.size());
    // A zero length with no bytes after it reads as empty rather than as a short block.
    EXPECT_EQ("", reader.longString());
}

// A vector-write block: the 21-byte header and `elementBytes` bytes of elements.
Bytes vectorBlock(uint64_t total, uint64_t offset, uint32_t elements, uint8_t type,
                  std::size_t elementBytes) {
    // Total and offset take 8 bytes each, the element count 4 and the type 1. The element bytes
    // count 0, 1, 2 and wrap past 255.
    Bytes block;
    appendLE<uint64_t>(block, total);
    appendLE<uint64_t>(block, offset);
    appendLE<uint32_t>(block, elements);
    block.push_back(type);
    for (std::size_t i = 0; i < elementBytes; ++i) {
        block.push_back(static_cast<uint8_t>(i));
    }
    return block;
}

TEST(VectorWriteBlock, HeaderAndLengthCheck) {
    // Element type 2 is 4 bytes wide (the vector element table).
    const Bytes good = vectorBlock(10, 4, 3, 2, 12);
    // The elements pointer is checked to point into the given buffer right after the header, so
    // the block refers to the caller's bytes, which must outlive it.
    const VectorWriteBlock block = readVectorWriteBlock(good.data(), good.size());
    checkVectorWriteLength(block);
    EXPECT_EQ(10u, block.totalElements);
    EXPECT_EQ(4u, block.blockOffset);
    EXPECT_EQ(3u, block.blockElements);
    EXPECT_EQ(2u, block.vectorElementType);
    EXPECT_EQ(good.data() + kVectorWriteHeaderBytes, block.elements);
    EXPECT_EQ(
        "BINMSGTYPE_VECTOR_WRITE totalElements=10, blockOffset=4, blockElements=3, "
        "vectorElementType=2",
        vectorWriteLogText(block));

    // Every bad block raises kErrorVectorLength, whether readVectorWriteBlock or
    // checkVectorWriteLength refuses it. In the overflow case 0x40000001 elements of 4 bytes make
    // 0x100000004 bytes, which cut to 32 bits would be 4 and match the 4 bytes given, yet the
    // block is refused. The 20-byte block is one byte short of the header.
    const struct {
        const char* name;
        Bytes block;
    } bad[] = {
        {"one byte too long", vectorBlock(10, 4, 3, 2, 13)},
        {"one byte too short", vectorBlock(10, 4, 3, 2, 11)},
        {"elements overflow 32 bits", vectorBlock(10, 0, 0x40000001, 2, 4)},
        {"header cut", Bytes(20, 0)},
        {"empty", Bytes()},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        const Bytes exact = c.block;
        try {
            checkVectorWriteLength(
                readVectorWriteBlock(exact.empty() ? nullptr : exact.data(), exact.size()));
            ADD_FAILURE() << "accepted";
        } catch (const QVException& e) {
            EXPECT_EQ(kErrorVectorLength, e.code());
        }
    }
    // The length mismatch is reported with this exact message text.
    const Bytes mismatch = vectorBlock(10, 4, 3, 2, 13);
    try {
        checkVectorWriteLength(readVectorWriteBlock(mismatch.data(), mismatch.size()));
        ADD_FAILURE() << "accepted";
    } catch (const QVException& e) {
        EXPECT_EQ("Received data block actual length doesn't match transferred length",
                  e.message());
    }
}

TEST(VectorWriteBlock, EmptyBlockHasNoElements) {
    const Bytes header = vectorBlock(0, 0, 0, 2, 0);
    const VectorWriteBlock block = readVectorWriteBlock(header.data(), header.size());
    checkVectorWriteLength(block);
    // With no element bytes the pointer is null, not the end of the header, even though the buffer
    // holds 21 bytes.
    EXPECT_EQ(nullptr, block.elements);
    EXPECT_EQ(0u, block.elementBytes);
}

TEST(ListContains, ItemsSplitAtEveryComma) {
    // Matching ignores case and needs the whole item, and spaces after commas are not trimmed.
    // Empty segments, whether from an empty list, a doubled comma or a trailing comma, match the
    // empty item.
    const struct {
        const char* list;
        const char* item;
        bool contained;
    } cases[] = {
        {"DEV1234,DEV5678", "dev5678", true},
        {"DEV1234,DEV5678", "DEV1234", true},
        {"DEV1234", "dev1234", true},
        {"DEV1234,DEV5678", "DEV123", false},
        {"DEV1234, DEV5678", "DEV5678", false},  // not trimmed
        {"", "", true},
        {"", "DEV1", false},
        {"USB,1GbE", "1gbe", true},
        {"A,,B", "", true},
        {"A,B,", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.item);
        EXPECT_EQ(c.contained, listContains(c.list, c.item));
    }
}

}  // namespace
}  // namespace talvo
