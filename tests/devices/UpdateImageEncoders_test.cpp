/*
 * Checks the encoders that turn an update value's kind into bytes. Kind 1 selects the first
 * synthetic image and kind 2 the second; serializeUpdateLength appends that image's uncompressed
 * length as a little-endian word, and serializeUpdateResource appends the image padded to whole
 * words, then its trailer word. Both store the resource they looked up in the value and log what
 * they did, while other kinds append nothing and clear it. appendResourceImage is checked against
 * records that fail validation, length or decompression, and installUpdateEncoders is checked to
 * route a value's own serialize to these encoders.
 */
#include "devices/UpdateImageEncoders.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/Resources.h"
#include "foundation/ByteOrder.h"
#include "nodes/GlobalState.h"
#include "nodes/RecordValues.h"
#include "support/LocalResource.h"
#include "support/LogCapture.h"
#include "support/SyntheticImages.h"

namespace talvo {
namespace {

using test::kSyntheticImages;
using test::LocalResourceOptions;
using test::LogCapture;
using test::makeLocalResource;
using test::syntheticImage;
using Bytes = std::vector<uint8_t>;

const std::string kKey = test::kSyntheticImageKey;

// Builds a default value with only kind set, the field the encoders branch on.
template <class Value>
Value valueOfKind(uint32_t kind) {
    Value value;
    value.kind = kind;
    return value;
}

// The bytes an image serialization must give: the image, zero bytes up to a whole word, the
// trailer word.
Bytes expectedImageBytes(const test::SyntheticImage& image) {
    Bytes bytes = syntheticImage(image);
    // Rounds up to a multiple of 4 with zero bytes: 10 bytes become 12, and a size already a
    // multiple of 4 stays as it is.
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    appendLE<uint32_t>(bytes, image.trailer);
    return bytes;
}

TEST(UpdateImageEncodersTest, LengthWordIsTheUncompressedLength) {
    GlobalState state;
    for (uint32_t kind : {1u, 2u}) {
        // Kind 1 maps to image 0, the Pellon bitstream, and kind 2 to image 1, the Pellon
        // firmware, matching the log lines checked below.
        const auto& image = kSyntheticImages[kind - 1];
        SCOPED_TRACE(image.name);
        LogCapture log;
        const auto value = valueOfKind<UpdateLengthDevicePellon>(kind);
        // The leading 0xEE shows the encoder appends rather than replaces; the four bytes after it
        // are the length word.
        Bytes out{0xEE};
        serializeUpdateLength(value, out, state);
        ASSERT_EQ(out.size(), 5u);
        EXPECT_EQ(loadLE<uint32_t>(out.data() + 1), image.size);
        // The call stores the looked-up resource in the value, so it must be the same shared
        // pointer findResource returns.
        EXPECT_EQ(value.resource, findResource(image.name));
        EXPECT_TRUE(log.contains(kind == 1 ? "Pellon bitstream update" : "Pellon firmware update"));
        EXPECT_EQ(log.count("Setting " + std::string(image.name) + " resource size " +
                            std::to_string(image.size)),
                  1u);
    }
}

TEST(UpdateImageEncodersTest, ImageIsPaddedToWholeWordsBeforeItsTrailer) {
    GlobalState state;
    for (uint32_t kind : {1u, 2u}) {
        const auto& image = kSyntheticImages[kind - 1];
        SCOPED_TRACE(image.name);
        LogCapture log;
        const auto value = valueOfKind<UpdateResourceDevicePellon>(kind);
        Bytes out{0xEE};
        serializeUpdateResource(value, out, state);
        Bytes expected{0xEE};
        const Bytes bytes = expectedImageBytes(image);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        EXPECT_EQ(out, expected);
        EXPECT_EQ(value.resource, findResource(image.name));
        // Only the 10-byte firmware image needs padding: 12 bytes of image, then the trailer.
        const bool padded = image.size % 4 != 0;
        EXPECT_EQ(log.count("Resource of size 10 is not 4 byte aligned, padding to 12"),
                  padded ? 1u : 0u);
        EXPECT_EQ(log.count("not 4 byte aligned"), padded ? 1u : 0u);
        if (padded) {
            // One leading byte, 12 image bytes after padding and 4 trailer bytes: 17 in all.
            EXPECT_EQ(out.size(), 1u + 12 + 4);
        }
    }
}

TEST(UpdateImageEncodersTest, OtherKindsAppendNothingAndLogNothing) {
    GlobalState state;
    // Zero, the next kind after 2 and the largest 32-bit value all lie outside kinds 1 and 2.
    for (uint32_t kind : {0u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(kind);
        LogCapture log;
        auto length = valueOfKind<UpdateLengthDevicePellon>(kind);
        auto image = valueOfKind<UpdateResourceDevicePellon>(kind);
        // A resource set beforehand shows that other kinds clear it instead of keeping a stale
        // image.
        length.resource = image.resource = resourceTable[0];
        Bytes out{1, 2};
        serializeUpdateLength(length, out, state);
        serializeUpdateResource(image, out, state);
        EXPECT_EQ(out, (Bytes{1, 2}));
        EXPECT_FALSE(length.resource);
        EXPECT_FALSE(image.resource);
        EXPECT_TRUE(log.records().empty());
    }
}

TEST(UpdateImageEncodersTest, ImageThatCannotBeProducedAppendsNothing) {
    const Bytes image = syntheticImage(kSyntheticImages[0]);
    LocalResourceOptions wrongLength{kKey};
    // lengthError skews the uncompressed length stored in the record: +4 claims 300004 bytes for a
    // 300000-byte image and -1 claims 299999, and both are refused after decompression.
    wrongLength.lengthError = 4;
    LocalResourceOptions longLength = wrongLength;
    longLength.lengthError = -1;
    LocalResourceOptions cut{kKey};
    // Cutting 4 bytes off the stream fails decompression even though all 300000 bytes came out,
    // while badHeader fails with 0 bytes produced.
    cut.cutBytes = 4;
    LocalResourceOptions badHeader{kKey};
    badHeader.badHeader = true;
    const struct {
        const char* what;
        LocalResourceOptions options;
        std::string key;
        std::string line;
    } cases[] = {
        {"wrong key",
         {kKey},
         "0000000000000000000000000000000X",
         "Failed to validate resource image"},
        {"short image", wrongLength, kKey,
         "Calculated resource size does not correspond to stored uncompressed size (300000 "
         "instead of 300004 bytes of resource image), no update possible"},
        {"long image", longLength, kKey,
         "Calculated resource size does not correspond to stored uncompressed size (300000 "
         "instead of 299999 bytes"},
        {"stream cut short", cut, kKey, "Failed to decompress resource image (300000 of 300000"},
        {"no zlib header", badHeader, kKey, "Failed to decompress resource image (0 of 300000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto local = makeLocalResource("image", image, c.options);
        LogCapture log;
        Bytes out{7};
        // Each failure returns false, leaves the output at its single byte and logs exactly one
        // error naming the cause.
        EXPECT_FALSE(appendResourceImage(*local.record, c.key, out));
        EXPECT_EQ(out, Bytes{7});
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].severity, logging::error);
        EXPECT_TRUE(log.contains(c.line)) << log.records()[0].message;
        if (c.key != kKey) {
            // The record stays invalid: the right key no longer helps.
            EXPECT_FALSE(appendResourceImage(*local.record, kKey, out));
            // The retry with the right key fails validation again, so the message has now been
            // logged twice.
            EXPECT_EQ(log.count("Failed to validate resource image"), 2u);
        }
    }
}

TEST(UpdateImageEncodersTest, TwoThreadsSerializingOneImageGetIdenticalBytes) {
    GlobalState state;
    const Bytes expected = expectedImageBytes(kSyntheticImages[0]);
    Bytes results[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        // Each thread serializes the same image four times; results keeps the first round's bytes
        // and is overwritten by any round that differs, so one bad round in either thread fails
        // the comparison.
        threads[t] = std::thread([&, t] {
            for (int round = 0; round < 4; ++round) {
                Bytes out;
                serializeUpdateResource(valueOfKind<UpdateResourceDevicePellon>(1), out, state);
                if (round == 0 || out != expected) {
                    results[t] = out;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(results[0], expected);
    EXPECT_EQ(results[1], expected);
}

TEST(UpdateImageEncodersTest, InstalledEncodersServeTheUpdateValues) {
    // After installation a value's own serialize uses these encoders, so kind 2 gives the length
    // word 10, then the firmware image padded to 12 bytes and its trailer.
    installUpdateEncoders();
    GlobalState state;
    Bytes out;
    valueOfKind<UpdateLengthDevicePellon>(2).serialize(out, state);
    valueOfKind<UpdateResourceDevicePellon>(2).serialize(out, state);
    Bytes expected;
    appendLE<uint32_t>(expected, 10);
    const Bytes image = expectedImageBytes(kSyntheticImages[1]);
    expected.insert(expected.end(), image.begin(), image.end());
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace talvo
