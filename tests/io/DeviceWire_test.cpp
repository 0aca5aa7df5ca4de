/*
 * Tests the byte encoding of device wire packages. encodeRequestPackage builds a whole package and
 * advances a caller-held 16-bit counter on each call, wrapping to 0. requestWords gives the word
 * count a request adds, and encodeRequestHeader writes one 12-byte block header. PackageHeader and
 * BlockHeader decode the header fields back. Expected packages are written as hex text and
 * compared whole.
 */
#include "io/DeviceWire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/DevicePackets.h"

namespace talvo {
namespace {

using test::hexBytes;


TEST(DeviceWireTest, ReadRequestPackage) {
    uint16_t counter = 0x1234;
    // The counter is written into the package and incremented in place.
    const auto bytes = encodeRequestPackage(counter, 0, REQUEST_READ, 800, {1, 2, 3, 4}, 0);
    EXPECT_EQ(hexBytes("47 5A 00 00 03 00 00 00 00 00 00 00 00 00 00 00 34 12 00 00"
                       "00 00 00 00 20 03 00 00 03 00 00 00"),
              bytes);
    EXPECT_EQ(0x1235, counter);
}

TEST(DeviceWireTest, WritePackagesCountWholeWords) {
    uint16_t counter = 0;
    const auto write = encodeRequestPackage(counter, 0x1010, REQUEST_WRITE, 0,
                                            {0xAA, 0xBB, 0xCC, 0xDD}, 7, kRequestFlagsTCP);
    EXPECT_EQ(hexBytes("47 5A 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                       "07 00 01 00 01 00 00 00 12 10 00 00 AA BB CC DD"),
              write);
    // Read back as a little-endian word, offset 28 holds 0x1012 rather than the 0x1010 address
    // passed in.
    EXPECT_EQ(0x00001012u, loadLE<uint32_t>(write.data() + 28));

    // An empty write adds 3 to the package length: its header only.
    const auto empty = encodeRequestPackage(counter, 0x20, REQUEST_WRITE, 0, {}, 1);
    ASSERT_EQ(32u, empty.size());
    EXPECT_EQ(3u, PackageHeader::decode(empty.data() + 4).lengthWords());
    EXPECT_EQ(0u, BlockHeader::decode(empty.data() + 20).lengthWords);
    // A write counts 3 words plus the whole words of its data, so 7 bytes (1 whole word) gives 4;
    // a read stays at 3 however many bytes it asks for.
    EXPECT_EQ(3u, requestWords(REQUEST_WRITE, 0));
    EXPECT_EQ(4u, requestWords(REQUEST_WRITE, 7));  // remainder dropped from the count
    EXPECT_EQ(3u, requestWords(REQUEST_READ, 400));

    // Mode 0 (vector blocks) writes with no mode bits.
    uint8_t header[12];
    // With mode 0, the word at offset 8 is the address alone.
    encodeRequestHeader(header, 0x3000, REQUEST_VECTORBLOCK, 9, 8, 3, 0);
    EXPECT_EQ(hexBytes("03 00 00 00 02 00 00 00 00 30 00 00"),
              std::vector<uint8_t>(header, header + 12));
    // A bulk write sends mode bits 0 as well.
    encodeRequestHeader(header, 0x3000, REQUEST_BULKWRITE, 9, 8, 3, 0);
    EXPECT_EQ(0x3000u, loadLE<uint32_t>(header + 8));
}

// The first 65536 calls carry counters 0 through 65535, and the next call carries 0 again.
TEST(DeviceWireTest, The65537thPackageCarriesCounterZero) {
    uint16_t counter = 0;
    std::vector<uint8_t> last;
    for (int i = 0; i < 65537; ++i) {
        last = encodeRequestPackage(counter, 0, REQUEST_READ, 1, {}, 0);
        if (i == 65535) {
            // Offset 16 holds the counter as a little-endian 16-bit value.
            EXPECT_EQ(65535, loadLE<uint16_t>(last.data() + 16));
        }
    }
    EXPECT_EQ(0, loadLE<uint16_t>(last.data() + 16));
}

TEST(DeviceWireTest, DiscoveryRequestBytes) {
    const auto request = discoveryRequest();
    EXPECT_EQ(hexBytes("47 5A 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                       "00 00 00 00 32 00 00 00 01 00 00 00"),
              std::vector<uint8_t>(request.begin(), request.end()));
}

TEST(DeviceWireTest, HeaderWordFlags) {
    struct Case {
        uint32_t word0;
        uint32_t length;
        unsigned stream;
        bool discard;
    };
    // The low 24 bits give the length; discard needs bits 24 and 25 together, and bit 25 alone
    // sets neither stream nor discard.
    const Case cases[] = {
        {0x01000005, 5, 1, false},  // bit 24: data stream
        {0x03000005, 5, 1, true},   // 24 + 25: data stream, discard
        {0x02000005, 5, 0, false},  // 25 alone: ordinary command package
        {0xF4FFFFFF, 0xFFFFFF, 0, false},
    };
    for (const Case& c : cases) {
        uint8_t bytes[16] = {};
        storeLE<uint32_t>(bytes, c.word0);
        const PackageHeader h = PackageHeader::decode(bytes);
        EXPECT_EQ(c.length, h.lengthWords()) << std::hex << c.word0;
        EXPECT_EQ(c.stream, h.stream()) << std::hex << c.word0;
        EXPECT_EQ(c.discard, h.isDiscard()) << std::hex << c.word0;
    }
    uint8_t bytes[16] = {};
    storeLE<uint32_t>(bytes, 0x1C000003);
    // A top byte of 0x1C gives flags 0xC and version 1, its low and high nibbles.
    EXPECT_EQ(0xCu, PackageHeader::decode(bytes).flags());
    EXPECT_EQ(1u, PackageHeader::decode(bytes).version());
}

}  // namespace
}  // namespace talvo
