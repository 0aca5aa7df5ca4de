/*
 * Checks the embedded update images and the Resource records that read them. Each record finds its
 * image in a shared blob by offset and stored length, descrambles it by XOR with a key whose
 * starting position follows from that offset, inflates it when compressed, and sets a validation
 * state from a digest check. Callers take the record's lock and hold it across open and read.
 * ReadState is tested alone for descrambling and inflation, while local records built from
 * synthetic images cover wrong keys, empty keys and later offsets.
 */
#include "devices/Resources.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "support/LocalResource.h"
#include "support/SyntheticImages.h"

namespace talvo {
namespace {

using test::kSyntheticImages;
using test::LocalResourceOptions;
using test::makeLocalResource;
using test::syntheticImage;
using Bytes = std::vector<uint8_t>;

const std::string kKey = test::kSyntheticImageKey;

// Holds the lock across open and read; a failed open or read fails the test but still returns
// whatever bytes were produced.
Bytes readImage(Resource& resource, const std::string& key) {
    auto guard = resource.lock();
    Bytes out;
    EXPECT_TRUE(resource.open(key));
    EXPECT_TRUE(resource.read(out));
    return out;
}

TEST(ResourcesTest, BuildStepLaysTheImagesBackToBackUnderTheKey) {
    EXPECT_EQ(resourceKey(), kKey);
    uint64_t offset = 0;
    // Images lie back to back, so each expected offset is the sum of the stored, compressed
    // lengths of all images before it.
    for (std::size_t i = 0; i < kResourceCount; ++i) {
        const auto& expected = kSyntheticImages[i];
        SCOPED_TRACE(expected.name);
        const std::shared_ptr<Resource>& entry = resourceTable[i];
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->name(), expected.name);
        EXPECT_EQ(entry->offset(), offset);
        EXPECT_EQ(entry->uncompressedLength(), expected.size);
        EXPECT_EQ(entry->trailer(), expected.trailer);
        EXPECT_TRUE(entry->compressed());
        offset += entry->storedLength();

        // Validation happens on the first open: kNotChecked before it, kValid after a read with
        // the right key.
        EXPECT_EQ(entry->validationState(), Resource::kNotChecked);
        EXPECT_EQ(readImage(*entry, kKey), syntheticImage(expected));
        EXPECT_EQ(entry->validationState(), Resource::kValid);
        // A second open starts the key over at the image's own position.
        EXPECT_EQ(readImage(*entry, kKey), syntheticImage(expected));
    }
}

TEST(ResourcesTest, LookUpIsExactAndCaseSensitive) {
    const struct {
        const char* name;
        int index;
    } cases[] = {
        {"pellon_bitstream", 0},  {"pellon_firmware", 1}, {"vorn_bitstream", 2},
        {"vorn_firmware", 3},     {"Vorn_firmware", -1},  {"PELLON_FIRMWARE", -1},
        {"pellon_firmware ", -1}, {"pellon", -1},         {"", -1},
    };
    // Only exact, case-sensitive names match; index is the expected resourceTable slot, and -1
    // means no match, as for a trailing space, a bare prefix or the empty name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<Resource> found = findResource(c.name);
        if (c.index < 0) {
            EXPECT_FALSE(found);
        } else {
            EXPECT_EQ(found, resourceTable[c.index]);
        }
    }
}

TEST(ResourcesTest, WrongKeyMarksTheRecordInvalidForGood) {
    const Bytes image = syntheticImage(kSyntheticImages[2]);
    auto local = makeLocalResource("vorn_bitstream", image, {kKey, 7});
    Resource& record = *local.record;
    auto guard = record.lock();
    EXPECT_FALSE(record.open("Tk4Wq9Zr2Lm7Xs5Bv8Nc3Hd6Jf1Pg0YX"));
    // One failed open leaves the record kInvalid for good: the right key then fails both open and
    // verify.
    EXPECT_EQ(record.validationState(), Resource::kInvalid);
    EXPECT_FALSE(record.open(kKey));
    EXPECT_FALSE(record.verify(kKey));
    Bytes out{1, 2, 3};
    // A read on an invalid record fails and leaves the output vector as it was.
    EXPECT_FALSE(record.read(out));
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST(ResourcesTest, EmptyKeyTakesTheStoredBytesAsTheyAre) {
    const Bytes image = syntheticImage(kSyntheticImages[3]);
    auto plain = makeLocalResource("plain", image, {"", 5});
    // With an empty key the stored bytes are taken without descrambling, so an unscrambled image
    // reads back unchanged.
    EXPECT_EQ(readImage(*plain.record, ""), image);

    // A scrambled blob read without its key fails the digest check.
    auto scrambled = makeLocalResource("scrambled", image, {kKey, 5});
    auto guard = scrambled.record->lock();
    EXPECT_FALSE(scrambled.record->open(""));
}

TEST(ResourcesTest, ScramblingRestartsAtTheOffsetWithinTheKey) {
    // The blob is one scrambled stream: an image at offset 45 starts at key byte 13.
    const Bytes image = syntheticImage(kSyntheticImages[1]);
    auto local = makeLocalResource("late", image, {kKey, 45});
    EXPECT_EQ(readImage(*local.record, kKey), image);
}

TEST(ResourcesTest, DescrambleWrapsAroundTheKey) {
    // Each byte is XORed with key[keyPosition], which advances and wraps: F0^04=F4, F0^01=F1,
    // F0^02=F2, F0^04=F4, F0^01=F1; the 8-byte output is replaced by exactly 5 bytes, the sixth
    // input byte is unused, and position 2+5=7 ends as 7 mod 3 = 1.
    Resource::ReadState state;
    state.key = {0x01, 0x02, 0x04};
    state.keyPosition = 2;
    state.length = 5;
    const uint8_t data[] = {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xEE};
    Bytes out{9, 9, 9, 9, 9, 9, 9, 9};
    state.descramble(out, data);
    EXPECT_EQ(out, (Bytes{0xF4, 0xF1, 0xF2, 0xF4, 0xF1}));
    EXPECT_EQ(state.keyPosition, 1u);
}

TEST(ResourcesTest, InflateReportsStreamsThatDoNotEnd) {
    const Bytes image = syntheticImage(kSyntheticImages[0]);
    // Cases: the whole stream; one missing its 4-byte checksum, which still inflates all data but
    // never completes; half a stream; zeros with no header. A produced size of 0 means the size is
    // not checked.
    const Bytes stream = test::zlibStream(image);
    const struct {
        const char* what;
        Bytes stored;
        bool complete;
        std::size_t produced;
    } cases[] = {
        {"whole stream", stream, true, image.size()},
        {"adler checksum cut off", Bytes(stream.begin(), stream.end() - 4), false, image.size()},
        {"cut in the middle", Bytes(stream.begin(), stream.begin() + stream.size() / 2), false, 0},
        {"no zlib header", Bytes(stream.size(), 0), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Resource::ReadState state;
        state.length = c.stored.size();
        state.compressed = true;
        Bytes out;
        EXPECT_EQ(state.read(out, c.stored.data()), c.complete);
        if (c.produced != 0) {
            EXPECT_EQ(out.size(), c.produced);
        }
        // Whatever the case, the output is never longer than the image and is always a prefix of
        // it.
        EXPECT_LT(out.size(), image.size() + 1);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), image.begin()));
    }
}

TEST(ResourcesTest, UncompressedRecordIsReadAsStored) {
    const Bytes stored{1, 2, 3, 4, 5};
    Resource::ReadState state;
    state.length = stored.size();
    // Without compressed set the stored bytes are only XORed with the key: with key 0xFF, 1
    // becomes FE and 5 becomes FA.
    state.key = {0xFF};
    Bytes out;
    EXPECT_TRUE(state.read(out, stored.data()));
    EXPECT_EQ(out, (Bytes{0xFE, 0xFD, 0xFC, 0xFB, 0xFA}));
}

}  // namespace
}  // namespace talvo
