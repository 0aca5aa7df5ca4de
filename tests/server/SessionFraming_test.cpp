/*
 * Checks the session frame decoder by pushing bytes through test::FramingFeed, in whole, chosen or
 * random reads, and comparing the DecodedMessage records it gathers against literal frames or
 * against the same stream decoded in one read. Each feed call reports two things: whether the
 * read's buffer must be kept because a decoded message points into it, and whether a protocol
 * error was met. A message spread over several reads is gathered into a TemporaryBuffers slot,
 * whose indexes start at kTemporaryBufferBase, so a bufferIndex below that names a read buffer. A
 * malformed header fails the engine for good. Slot reuse in TemporaryBuffers and
 * SessionReadPool::release, which hands back the buffers of processed messages, are tested
 * directly.
 */
#include "server/SessionFraming.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "server/SessionFrame.h"
#include "server/SessionReadPool.h"
#include "support/LogCapture.h"
#include "support/SessionFrames.h"

namespace talvo {
namespace {

using test::DecodedMessage;
using test::FramingFeed;
using Bytes = std::vector<uint8_t>;

// One wire frame with the type, reference, path and data block it must decode to; an empty block
// also means hasData must be false, as expectMessage checks.
struct GoldenCase {
    const char* name;
    Bytes wire;
    uint16_t type;
    uint16_t reference;
    std::string path;
    Bytes block;
};

// Literal frames, as a client puts them on the wire.
std::vector<GoldenCase> goldenCases() {
    // As the case names say, a path type whose declared total is 14 has an empty path and no
    // block. For a type outside messageCarriesPath, everything after the header lands in the
    // block. A type the decoder does not know is still read as carrying a path.
    return {
        {"set double with path",
         {0x08, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x04,
          0x00, 0x2F, 0x61, 0x2F, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F},
         8,
         0x0102,
         "/a/b",
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}},
        {"data without path",
         {0x0F, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x79, 0x7A},
         15,
         0,
         "",
         {0x78, 0x79, 0x7A}},
        {"header-only echo",
         {0x11, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00},
         17,
         42,
         "",
         {}},
        {"zero-length path, total 14",
         {0x04, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00},
         4,
         3,
         "",
         {}},
        {"device connect without path",
         {0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,
          0x04, 0x00, 0x31, 0x32, 0x33, 0x34, 0x03, 0x00, 0x31, 0x67, 0x62},
         22,
         9,
         "",
         {0x04, 0x00, 0x31, 0x32, 0x33, 0x34, 0x03, 0x00, 0x31, 0x67, 0x62}},
        {"unknown type carries a path",
         {0x63, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x70},
         99,
         5,
         "p",
         {}},
        {"zero fields ignored",
         {0x0C, 0x00, 0xFF, 0xFF, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF},
         12,
         1,
         "",
         {}},
    };
}

void expectMessage(const GoldenCase& expected, const DecodedMessage& got) {
    EXPECT_EQ(expected.type, got.type);
    EXPECT_EQ(expected.reference, got.reference);
    EXPECT_EQ(expected.path, got.path);
    EXPECT_EQ(expected.block, got.block);
    // hasData is expected exactly when the block is non-empty, so a frame that leaves zero data
    // bytes reports no data.
    EXPECT_EQ(!expected.block.empty(), got.hasData);
}

TEST(SessionFrameTest, HeaderEncodingAndPathTypes) {
    uint8_t header[kSessionHeaderSize];
    // The arguments are type, declared total and reference. A total of 26 matches the "set double
    // with path" golden frame, so the expected bytes are that frame's first kSessionHeaderSize
    // bytes.
    encodeSessionHeader(header, 8, 26, 0x0102);
    const Bytes expected{0x08, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00};
    EXPECT_EQ(expected, Bytes(header, header + kSessionHeaderSize));

    // The types listed here carry no path, so everything after their header is block. Any other
    // type, including ones no case names such as 64 and 999, is expected to carry a path.
    for (uint16_t type : {1, 3, 6, 10, 12, 14, 15, 16, 22, 23, 24, 25, 32, 34}) {
        EXPECT_FALSE(messageCarriesPath(type)) << type;
    }
    for (uint16_t type : {0, 2, 4, 5, 7, 8, 9, 11, 13, 17, 18, 19, 26, 27, 31, 33, 35, 64, 999}) {
        EXPECT_TRUE(messageCarriesPath(type)) << type;
    }
}

TEST(SessionFramingTest, GoldenFramesDecodeInPlace) {
    const std::vector<GoldenCase> cases = goldenCases();
    Bytes all;
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        FramingFeed feed;
        const auto result = feed.feed(c.wire.data(), c.wire.size());
        // A read holding a whole message must be kept, since the message's bufferIndex refers to
        // that read.
        EXPECT_TRUE(result.keepBuffer);
        EXPECT_FALSE(result.protocolError);
        const std::vector<DecodedMessage> got = feed.messages();
        ASSERT_EQ(1u, got.size());
        expectMessage(c, got[0]);
        // Index 0 names the first read buffer, not a temporary slot.
        EXPECT_EQ(0u, got[0].bufferIndex);
        // After each whole frame the engine is back to waiting for a header, with no bytes left
        // half consumed.
        EXPECT_EQ(StateEngineRD_SessionRaw::kHeader, feed.engine().state());
        all.insert(all.end(), c.wire.begin(), c.wire.end());
    }

    // All of them in one read: in order, numbered from 0.
    FramingFeed feed;
    feed.feed(all.data(), all.size());
    const std::vector<DecodedMessage> got = feed.messages();
    ASSERT_EQ(cases.size(), got.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        expectMessage(cases[i], got[i]);
        // sequence numbers messages across the whole feed from 0.
        EXPECT_EQ(i, got[i].sequence);
    }
}

TEST(SessionFramingTest, HeaderCutIntoThreeReads) {
    Bytes wire;
    test::appendFrame(wire, 8, 7, "/dev8/demods/0/rate", Bytes(8, 0x42));
    FramingFeed feed;
    // Reads of 5, 4 and 3 bytes together make up one kSessionHeaderSize header. None of them holds
    // message data, so none is kept.
    EXPECT_FALSE(feed.feed(wire.data(), 5).keepBuffer);
    EXPECT_FALSE(feed.feed(wire.data() + 5, 4).keepBuffer);
    EXPECT_FALSE(feed.feed(wire.data() + 9, 3).keepBuffer);
    EXPECT_TRUE(feed.feed(wire.data() + 12, wire.size() - 12).keepBuffer);
    const std::vector<DecodedMessage> got = feed.messages();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(8, got[0].type);
    EXPECT_EQ(7, got[0].reference);
    EXPECT_EQ("/dev8/demods/0/rate", got[0].path);
    EXPECT_EQ(Bytes(8, 0x42), got[0].block);
    EXPECT_LT(got[0].bufferIndex, kTemporaryBufferBase);  // path and block lay whole in read 4
}

TEST(SessionFramingTest, HeaderOnlyAndEmptyPathMessagesCarryNothing) {
    Bytes wire;
    test::appendHeader(wire, 11, 12, 5);  // a path type, but only the header
    test::appendHeader(wire, 4, 14, 6);   // a path type with an empty path
    test::appendU16(wire, 0);
    // Cut between the two path length bytes as well.
    FramingFeed feed;
    // Cuts at 13 and 25 give reads of 13, 12 and 1 bytes. The first read ends one byte into the
    // second header, and the last two reads split the second message's two path length bytes.
    ASSERT_TRUE(feed.feedCut(wire, {13, 25}));
    const std::vector<DecodedMessage> got = feed.messages();
    ASSERT_EQ(2u, got.size());
    for (const DecodedMessage& message : got) {
        EXPECT_TRUE(message.path.empty());
        EXPECT_TRUE(message.block.empty());
        EXPECT_FALSE(message.hasData);
    }
    EXPECT_EQ(11, got[0].type);
    EXPECT_EQ(4, got[1].type);
    EXPECT_EQ(6, got[1].reference);
}

TEST(SessionFramingTest, ALargeBlockAcrossReadsIsDeliveredOnceFromATemporaryBuffer) {
    // Reads of 1 MiB each. The block fills three of them on its own, so no single read holds it
    // whole.
    constexpr std::size_t kRead = 0x100000;
    Bytes block(3 * kRead);
    std::mt19937 random(7);
    for (uint8_t& byte : block) {
        byte = static_cast<uint8_t>(random());
    }
    Bytes wire;
    test::appendFrame(wire, 31, 77, "/dev1/awgs/0/waveform/waves/0", block);
    test::appendHeader(wire, 17, 12, 78);  // an echo right behind it

    FramingFeed feed;
    for (std::size_t at = 0; at < wire.size(); at += kRead) {
        const std::size_t length = std::min(kRead, wire.size() - at);
        const bool last = at + length == wire.size();
        // Only the last read, which also holds the echo header, is kept. The earlier reads only
        // feed the temporary block and are emptied.
        EXPECT_EQ(last, feed.feed(wire.data() + at, length).keepBuffer) << at;
    }
    const std::vector<DecodedMessage> got = feed.messages();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(31, got[0].type);
    EXPECT_EQ("/dev1/awgs/0/waveform/waves/0", got[0].path);
    // The large block was gathered into a temporary slot, and the comparison below shows it
    // arrived in one piece.
    EXPECT_GE(got[0].bufferIndex, kTemporaryBufferBase);
    EXPECT_TRUE(got[0].block == block);
    EXPECT_EQ(17, got[1].type);
    // The echo points into the last read itself.
    EXPECT_LT(got[1].bufferIndex, kTemporaryBufferBase);
}

TEST(SessionFramingTest, BuffersAreKeptOnlyWhileMessagesPointIntoThem) {
    Bytes first;
    test::appendFrame(first, 8, 1, "/x", Bytes(8, 1));
    Bytes second;
    test::appendFrame(second, 15, 2, "", Bytes(100, 2));
    Bytes wire = first;
    wire.insert(wire.end(), second.begin(), second.end());
    test::appendHeader(wire, 17, 12, 3);

    FramingFeed feed;
    // The second frame has no path, so 40 bytes into it is past its header and 28 bytes into its
    // 100-byte block.
    const std::size_t cutInSecond = first.size() + 40;
    // The first read holds message 1 and the start of message 2: kept.
    EXPECT_TRUE(feed.feed(wire.data(), cutInSecond).keepBuffer);
    // The middle of the block only: emptied at once.
    EXPECT_FALSE(feed.feed(wire.data() + cutInSecond, 30).keepBuffer);
    // The end of the block: message 2 is complete, but lives in a temporary buffer.
    const std::size_t endOfSecond = first.size() + second.size();
    EXPECT_FALSE(
        feed.feed(wire.data() + cutInSecond + 30, endOfSecond - cutInSecond - 30).keepBuffer);
    // A header-only message keeps its read.
    EXPECT_TRUE(feed.feed(wire.data() + endOfSecond, wire.size() - endOfSecond).keepBuffer);

    const std::vector<DecodedMessage> got = feed.messages();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(0u, got[0].bufferIndex);
    // This is the first temporary slot: the block began in a kept read, but had to be gathered
    // whole elsewhere.
    EXPECT_EQ(kTemporaryBufferBase, got[1].bufferIndex);
    EXPECT_EQ(Bytes(100, 2), got[1].block);
    EXPECT_LT(got[2].bufferIndex, kTemporaryBufferBase);
    EXPECT_NE(got[0].bufferIndex, got[2].bufferIndex);  // the first read is still held
}

TEST(SessionFramingTest, APathHeldInPlaceSurvivesItsReadBeingEmptied) {
    // The path ends exactly at the end of a read that emits nothing, and the block follows.
    Bytes wire;
    test::appendFrame(wire, 9, 4, "/dev2/sigouts/0/label", Bytes(20, 0x61));
    // kSessionPathHeaderSize is the offset at which the path text begins, so this cut ends the
    // first read exactly at the last path byte.
    const std::size_t pathEnd = kSessionPathHeaderSize + std::strlen("/dev2/sigouts/0/label");
    FramingFeed feed;
    // The first read ends with the path and emits no message, so it is not kept. The path must
    // still read correctly once that read is emptied.
    ASSERT_TRUE(feed.feedCut(wire, {pathEnd}));
    const std::vector<DecodedMessage> got = feed.messages();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("/dev2/sigouts/0/label", got[0].path);
    EXPECT_EQ(Bytes(20, 0x61), got[0].block);
}

// A stream as a client might send it: every kind of message, paths and blocks of many sizes.
Bytes recordedStream(uint32_t seed, std::size_t messages) {
    // Mixes types from both sides of messageCarriesPath, plus values outside the ranges the header
    // test lists.
    static const uint16_t kTypes[] = {2,  4,  5, 7, 8, 9,  11, 13, 17, 19, 26, 28,    30,
                                      31, 33, 1, 3, 6, 10, 15, 16, 22, 24, 99, 0x4321};
    std::mt19937 random(seed);
    auto below = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    Bytes stream;
    for (std::size_t i = 0; i < messages; ++i) {
        const uint16_t type = kTypes[below(sizeof(kTypes) / sizeof(kTypes[0]))];
        const auto reference = static_cast<uint16_t>(random());
        // About one message in ten is a bare header with a total of 12.
        if (below(10) == 0) {
            test::appendHeader(stream, type, 12, reference);
            continue;
        }
        std::string path;
        // One path in twenty is 300 to 499 characters long; the rest are 0 to 40.
        const uint32_t pathLength = below(20) == 0 ? 300 + below(200) : below(41);
        for (uint32_t k = 0; k < pathLength; ++k) {
            // Characters run from '!' over 90 values up to 'z', so no path holds a space or a NUL.
            path.push_back(static_cast<char>('!' + below(90)));
        }
        std::size_t blockLength = 0;
        // Block length comes from a six-way draw. One in six gets no block, two in six get 1 to 64
        // bytes, and two in six get 65 to 3064. The last one gets 40000 to 79999 bytes with chance
        // one in four, and 8 bytes otherwise.
        switch (below(6)) {
            case 0:
                break;
            case 1:
            case 2:
                blockLength = 1 + below(64);
                break;
            case 3:
            case 4:
                blockLength = 65 + below(3000);
                break;
            default:
                blockLength = below(4) == 0 ? 40000 + below(40000) : 8;
        }
        Bytes block(blockLength);
        for (uint8_t& byte : block) {
            byte = static_cast<uint8_t>(random());
        }
        test::appendFrame(stream, type, reference, path, block);
    }
    return stream;
}

void expectSameMessages(const std::vector<DecodedMessage>& expected,
                        const std::vector<DecodedMessage>& got) {
    ASSERT_EQ(expected.size(), got.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // ASSERT stops at the first differing message, so one bad cut does not flood the output.
        ASSERT_TRUE(expected[i].sameAs(got[i])) << "message " << i;
    }
}

TEST(SessionFramingTest, ARecordedStreamCutAnywhereDecodesIdentically) {
    const Bytes stream = recordedStream(1, 250);
    FramingFeed whole;
    // An empty cut list feeds the stream as one read, which gives the reference decoding.
    ASSERT_TRUE(whole.feedCut(stream, {}));
    const std::vector<DecodedMessage> reference = whole.messages();
    ASSERT_EQ(250u, reference.size());

    uint32_t seed = 100;
    for (std::size_t maxChunk : {13, 64, 500, 5000, 70000}) {
        for (bool consume : {false, true}) {
            SCOPED_TRACE("maxChunk " + std::to_string(maxChunk) +
                         (consume ? ", consumed per read" : ""));
            FramingFeed feed;
            // A maxChunk of 13 cuts nearly every header. A maxChunk of 70000 lets some large
            // blocks arrive whole and spreads others over several reads.
            ASSERT_TRUE(feed.feedRandom(stream, ++seed, maxChunk, consume));
            expectSameMessages(reference, feed.messages());
            // Every message ends at the stream's end, so the engine is left waiting for a new
            // header.
            EXPECT_EQ(StateEngineRD_SessionRaw::kHeader, feed.engine().state());
        }
    }

    // Reads of one and two bytes, on a shorter stream.
    const Bytes shortStream = recordedStream(2, 40);
    FramingFeed shortWhole;
    ASSERT_TRUE(shortWhole.feedCut(shortStream, {}));
    for (std::size_t maxChunk : {1, 2, 7}) {
        FramingFeed feed;
        ASSERT_TRUE(feed.feedRandom(shortStream, ++seed, maxChunk, true));
        expectSameMessages(shortWhole.messages(), feed.messages());
    }
}

// A bad frame, together with the exact failure text the engine must record and log.
struct MalformedCase {
    const char* name;
    Bytes frame;
    std::string log;
};

std::vector<MalformedCase> malformedCases() {
    std::vector<MalformedCase> cases;
    auto add = [&cases](const char* name, Bytes frame, std::string log) {
        cases.push_back({name, std::move(frame), std::move(log)});
    };
    const std::string illegalPath = "Illegal path length detected. Serious protocol error.";
    const std::string tooShort = "Block length too short. Serious protocol error.";
    Bytes frame;
    // A total of 13 for a path type leaves a single byte where the two-byte path length belongs.
    test::appendHeader(frame, 4, 13, 1);
    frame.push_back(0);
    add("path type, total 13", frame, illegalPath);
    frame.clear();
    // For a path type, a total below the header size is reported as an illegal path length too.
    test::appendHeader(frame, 8, 0, 1);
    add("path type, total 0", frame, illegalPath);
    frame.clear();
    test::appendHeader(frame, 8, 20, 1);
    // A total of 20 leaves six bytes after the path length, fewer than the 10 it declares.
    test::appendU16(frame, 10);
    add("path longer than the message", frame, tooShort);
    frame.clear();
    // A total of 11 is shorter than the header itself, for a type without path.
    test::appendHeader(frame, 15, 11, 1);
    add("type without path, total 11", frame, tooShort);
    frame.clear();
    // The log quotes the declared length in decimal, so kSessionMaxMessageLength + 1 prints as
    // 268435457.
    test::appendHeader(frame, 31, kSessionMaxMessageLength + 1, 1);
    add("above the cap", frame,
        "Message length 268435457 exceeds the limit. Serious protocol error.");
    frame.clear();
    // The largest value the length field can hold is rejected with the same text.
    test::appendHeader(frame, 15, 0xFFFFFFFF, 1);
    add("largest declared length", frame,
        "Message length 4294967295 exceeds the limit. Serious protocol error.");
    return cases;
}

TEST(SessionFramingTest, AMalformedFrameIsFatalAndNothingBehindItIsDecoded) {
    for (const MalformedCase& c : malformedCases()) {
        SCOPED_TRACE(c.name);
        Bytes wire;
        // A valid echo in front shows that messages before the bad frame are still delivered.
        test::appendFrame(wire, 17, 1, "", {});
        wire.insert(wire.end(), c.frame.begin(), c.frame.end());
        // Bytes that would read as a valid request, were decoding to go on.
        Bytes after;
        test::appendFrame(after, 8, 2, "/dev1/sigouts/0/on", Bytes(8, 0));
        wire.insert(wire.end(), after.begin(), after.end());

        test::LogCapture capture;
        FramingFeed feed;
        const auto result = feed.feed(wire.data(), wire.size());
        EXPECT_TRUE(result.protocolError);
        EXPECT_TRUE(feed.engine().failed());
        // failure() keeps the text, and the capture shows it was logged exactly once.
        EXPECT_EQ(c.log, feed.engine().failure());
        EXPECT_EQ(1u, capture.count(c.log));
        ASSERT_EQ(1u, feed.messages().size());
        EXPECT_EQ(17, feed.messages()[0].type);

        // It stays failed: later reads decode nothing.
        EXPECT_TRUE(feed.feed(after.data(), after.size()).protocolError);
        EXPECT_EQ(1u, feed.messages().size());
        // The failed engine logs nothing more.
        EXPECT_EQ(1u, capture.count(c.log));
    }
}

TEST(TemporaryBuffersTest, SlotsAreReusedAndTrailingFreeOnesDropped) {
    TemporaryBuffers temporaries;
    std::vector<uint16_t> indexes;
    for (int i = 0; i < 6; ++i) {
        Bytes block(10 + i, static_cast<uint8_t>(i));
        // swapIn takes over the block's storage, leaving the caller's vector empty, and hands out
        // indexes counting up from kTemporaryBufferBase.
        indexes.push_back(temporaries.swapIn(block));
        EXPECT_TRUE(block.empty());
        EXPECT_EQ(kTemporaryBufferBase + i, indexes.back());
    }
    // The first free slot is taken again, with its storage.
    temporaries.release(indexes[1]);
    Bytes block(3, 9);
    EXPECT_EQ(kTemporaryBufferBase + 1, temporaries.swapIn(block));
    EXPECT_EQ(Bytes(3, 9), temporaries.slot(kTemporaryBufferBase + 1));

    // Free trailing slots beyond four go; a free slot before a used one stays.
    temporaries.release(indexes[5]);
    EXPECT_EQ(5u, temporaries.slotCount());
    temporaries.release(indexes[2]);
    temporaries.release(indexes[4]);
    // Freeing slot 4 makes it trailing and free, so it goes. Slot 2 stays, because slot 3 behind
    // it is still in use.
    EXPECT_EQ(4u, temporaries.slotCount());
    temporaries.release(indexes[3]);
    // Slots 2 and 3 are now trailing and free, but at least four slots are always kept.
    EXPECT_EQ(4u, temporaries.slotCount());
    temporaries.release(0x1234);  // not a temporary index: ignored
}

TEST(TemporaryBuffersTest, AtMost0x8000BlocksWaitAtOnce) {
    TemporaryBuffers temporaries;
    // kTemporaryBufferBase blocks, none released, fill every slot the index range allows.
    for (std::size_t i = 0; i < kTemporaryBufferBase; ++i) {
        Bytes block(1, 1);
        temporaries.swapIn(block);
    }
    Bytes block(1, 1);
    try {
        temporaries.swapIn(block);
        ADD_FAILURE() << "expected a QVIOInternalException";
    } catch (const QVIOInternalException& e) {
        EXPECT_STREQ("Too many temporary buffers (0x10000).", e.what());
    }
}

TEST(SessionReadPoolTest, ReleaseGivesBackRunsOfProcessedMessagesOnly) {
    SessionReadPool pool(std::make_shared<HandleTCPIP>());
    TemporaryBuffers temporaries;
    SessionRequestQueue queue;
    auto add = [&](uint16_t sequence) {
        Bytes block(4, static_cast<uint8_t>(sequence));
        SessionRawSeqRD_t& message = queue.emplace_back();
        message.bufferIndex = temporaries.swapIn(block);
        message.sequence = sequence;
        return message.bufferIndex;
    };
    const uint16_t a = add(0);
    const uint16_t b = add(1);
    // Only the second message is processed, as if messages were handled out of order.
    queue[1].markProcessed();
    // release hands back the buffers of processed messages, but a record leaves the queue only
    // when no unprocessed record stands before it.
    pool.release(queue, temporaries);
    // A is unprocessed: it stays at the front and keeps its buffer; B's buffer went back.
    ASSERT_EQ(2u, queue.size());
    EXPECT_FALSE(queue[0].isReleased());
    EXPECT_TRUE(queue[1].isReleased());
    EXPECT_FALSE(temporaries.slot(a).empty());
    EXPECT_TRUE(temporaries.slot(b).empty());

    // B's index is reused by a new message right behind B's released record.
    const uint16_t c = add(2);
    // The slot B freed is the first free one, so the new message gets B's index.
    EXPECT_EQ(b, c);
    queue[0].markProcessed();
    pool.release(queue, temporaries);
    // With A processed, A and B's released record leave the queue together, and C, still
    // unprocessed, is now at the front.
    ASSERT_EQ(1u, queue.size());
    EXPECT_EQ(2u, queue.front().sequence);
    EXPECT_FALSE(queue.front().isReleased());
    EXPECT_FALSE(temporaries.slot(c).empty());

    queue.front().markProcessed();
    pool.release(queue, temporaries);
    EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace talvo
