/*
 * Checks the little-endian helpers storeLE, loadLE and appendLE against one hand-built byte image.
 * The first test writes five fields of different widths and types at odd offsets and compares the
 * whole buffer. It then reads each field back and rebuilds the same bytes by appending. The second
 * test shows that the template argument, not the type of the value passed, fixes how many bytes
 * are written.
 */
#include "foundation/ByteOrder.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace talvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Each field at an odd offset, so that every access is unaligned.
TEST(ByteOrderTest, UnalignedFieldsHaveTheirLittleEndianBytes) {
    // 27 bytes: one leading guard byte, then 2+4+8+4+8 bytes of fields, all prefilled with 0xEE so
    // that a stray or short write shows up in the comparison.
    Bytes buffer(1 + 2 + 4 + 8 + 4 + 8, 0xEE);
    uint8_t* p = buffer.data() + 1;
    storeLE<uint16_t>(p, 0x1234);
    storeLE<uint32_t>(p + 2, 0xA1B2C3D4u);
    // -2 in two's complement is 0xFFFFFFFFFFFFFFFE, so the low byte FE comes first and seven FF
    // bytes follow.
    storeLE<int64_t>(p + 6, -2);
    storeLE<float>(p + 14, 1.5f);   // 0x3FC00000
    storeLE<double>(p + 18, -2.0);  // 0xC000000000000000
    const Bytes golden = {0xEE, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 0xFE, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC0,
                          0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0};
    EXPECT_EQ(buffer, golden);

    EXPECT_EQ(loadLE<uint16_t>(p), 0x1234u);
    EXPECT_EQ(loadLE<uint32_t>(p + 2), 0xA1B2C3D4u);
    EXPECT_EQ(loadLE<int64_t>(p + 6), -2);
    // Reading only the first two bytes of that field gives FE FF, which is 0xFFFE and so -2 as
    // int16_t. A load interprets the bytes as the named type, signed included.
    EXPECT_EQ(loadLE<int16_t>(p + 6), -2);
    EXPECT_EQ(loadLE<float>(p + 14), 1.5f);
    EXPECT_EQ(loadLE<double>(p + 18), -2.0);

    // Starts with the same 0xEE guard byte, so the appended vector must match golden byte for
    // byte.
    Bytes appended = {0xEE};
    appendLE<uint16_t>(appended, 0x1234);
    appendLE<uint32_t>(appended, 0xA1B2C3D4u);
    appendLE<int64_t>(appended, -2);
    appendLE<float>(appended, 1.5f);
    appendLE<double>(appended, -2.0);
    EXPECT_EQ(appended, golden);
}

TEST(ByteOrderTest, StoreTakesTheNamedWidthNotTheArgumentType) {
    int wide = 0x12345;  // variables, not literals: a literal would draw an overflow warning
    int minusOne = -1;
    Bytes buffer(8, 0xEE);
    // 0x12345 cut to 16 bits is 0x2345, stored low byte first as 45 23.
    storeLE<uint16_t>(buffer.data(), wide);  // an int: cut to 16 bits, bytes 2.. untouched
    EXPECT_EQ(buffer, (Bytes{0x45, 0x23, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    Bytes appended;
    // -1 converted to uint32_t is 0xFFFFFFFF, so all four bytes are FF.
    appendLE<uint32_t>(appended, minusOne);
    EXPECT_EQ(appended, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace talvo
