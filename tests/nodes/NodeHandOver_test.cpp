// Hand-over of node data between a device's nodes and a client session's copies: cloneShared,
// moveDataTo (with the buffer release rule), detachValue and commitLastSample.
#include "nodes/Node.h"

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

namespace talvo {
namespace {

// Nanoseconds per second; shouldReleaseBuffer's third argument is a time in these units, as the 10
// s threshold below shows.
constexpr int64_t kSecond = 1'000'000'000;

using U32Node = Node<uint32DeviceAll>;

std::unique_ptr<U32Node> u32Node(uint32_t flags = 0) {
    return std::make_unique<U32Node>("/dev1/U", 0x40, 2, 9, flags);
}

TEST(CloneShared, CopiesIdentityCallbackValueAndOnlyTheNewestSample) {
    int calls = 0;
    // Constructor arguments are path, address, index, number, initial value, flags and change
    // callback, matching the checks on the copy below.
    Node<doubleDeviceAll> node("/dev1/D", 0x30, 1, 5, doubleDeviceAll{1, 0.5}, 0x4,
                               [&](NodeBase&) { ++calls; });
    node.responseFlag = true;
    node.bufferHint = 8192;
    // Cloned before any sample exists: the copy is empty and has no value flag, yet it carries the
    // initial current value 0.5.
    auto empty = node.cloneShared();
    auto& e = dynamic_cast<Node<doubleDeviceAll>&>(*empty);
    EXPECT_TRUE(e.isEmpty());
    EXPECT_FALSE(e.hasValue());
    EXPECT_EQ(e.current.value, 0.5);

    for (int i = 0; i < 500; ++i) {
        node.pending.push_back(doubleDeviceAll{static_cast<uint64_t>(i), i * 1.0});
    }
    node.updateCurrent();
    node.queueAsyncReply(4);
    node.sentIndex = 100;
    // The copy gets only the newest of the 500 samples; async replies, sentIndex and responseFlag
    // are reset, and bufferHint goes from 8192 back to 2048.
    auto copy = node.cloneShared();
    auto& c = dynamic_cast<Node<doubleDeviceAll>&>(*copy);
    EXPECT_EQ(c.path, "/dev1/D");
    EXPECT_EQ(c.address, 0x30u);
    EXPECT_EQ(c.index, 1u);
    EXPECT_EQ(c.number, 5u);
    EXPECT_EQ(c.flags, 0x4u);
    ASSERT_EQ(c.pending.size(), 1u);
    EXPECT_EQ(c.pending[0].value, 499.0);
    EXPECT_EQ(c.current.value, 499.0);
    EXPECT_TRUE(c.hasValue());
    EXPECT_TRUE(c.asyncReplies.empty());
    EXPECT_EQ(c.sentIndex, 0u);
    EXPECT_FALSE(c.responseFlag);
    EXPECT_EQ(c.bufferHint, 2048u);
    // The callback is carried over, so running it on the copy increments the source's counter.
    c.runChangeCallback();
    EXPECT_EQ(calls, 1);
    // The source is untouched and later changes do not reach the copy.
    EXPECT_EQ(node.pending.size(), 500u);
    node.pending.back().value = -1.0;
    EXPECT_EQ(c.pending[0].value, 499.0);
}

TEST(CloneShared, VectorCopyCarriesNoPendingBlock) {
    Node<VectorDeviceAll> vector("/v", 1, 0, 0, 0);
    vector.current.data = {1, 2, 3};
    vector.pending.resize(3);
    // vectorState() is called on the source first; the copy still ends up with no
    // vectorWriteState.
    vector.vectorState();
    auto copy = vector.cloneShared();
    auto& c = dynamic_cast<Node<VectorDeviceAll>&>(*copy);
    EXPECT_TRUE(c.isEmpty());
    EXPECT_EQ(c.current.data, vector.current.data);
    EXPECT_EQ(c.vectorWriteState, nullptr);
}

TEST(MoveDataTo, ExchangesSampleStorageAndHandsOverRepliesAndValue) {
    auto source = u32Node();
    auto target = u32Node();
    for (uint32_t i = 1; i <= 3; ++i) {
        source->pending.push_back(uint32DeviceAll{i, i * 10});
    }
    source->updateCurrent();
    source->queueAsyncReply(5);
    // The storage address is recorded to prove that moveDataTo swaps the sample vectors instead of
    // copying samples.
    const uint32DeviceAll* storage = source->pending.data();
    target->pending.push_back(uint32DeviceAll{99, 99});
    // Reserving room for 100 samples gives the target storage a known capacity, which the source
    // must end up with.
    target->pending.reserve(100);
    const size_t targetCapacity = target->pending.capacity();
    target->queueAsyncReply(6);
    target->sentIndex = 1;
    target->responseFlag = true;

    source->moveDataTo(*target);

    ASSERT_EQ(target->pending.size(), 3u);
    EXPECT_EQ(target->pending.data(), storage);  // no sample copied
    EXPECT_EQ(target->pending[2].value, 30u);
    EXPECT_EQ(target->current.value, 30u);
    EXPECT_TRUE(target->hasValue());
    // sentIndex 1 is reset to 0 for the new samples.
    EXPECT_EQ(target->sentIndex, 0u);
    EXPECT_TRUE(target->responseFlag);  // untouched
    ASSERT_EQ(target->asyncReplies.size(), 1u);
    // Async replies swap as well: the target now holds tag 5 and the source holds tag 6.
    EXPECT_EQ(target->asyncReplies[0].tag, 5u);

    // The source collects further into the target's former storage, emptied.
    EXPECT_TRUE(source->isEmpty());
    EXPECT_EQ(source->pending.capacity(), targetCapacity);
    ASSERT_EQ(source->asyncReplies.size(), 1u);
    EXPECT_EQ(source->asyncReplies[0].tag, 6u);
    // The source keeps its current value and value flag after handing its samples over.
    EXPECT_EQ(source->current.value, 30u);
    EXPECT_TRUE(source->hasValue());
}

TEST(MoveDataTo, FromAnEmptySourceStillPassesCurrentValueAndFlag) {
    auto source = u32Node();
    source->current = uint32DeviceAll{4, 44};
    auto target = u32Node();
    target->pending.resize(2);
    // The target's true flag is overwritten with the empty source's false.
    target->hasValueFlag = true;
    target->sentIndex = 2;
    source->moveDataTo(*target);
    // The target's two pending samples are gone, and its sentIndex 2 is reset.
    EXPECT_TRUE(target->isEmpty());
    EXPECT_EQ(target->current.value, 44u);
    EXPECT_FALSE(target->hasValue());
    EXPECT_EQ(target->sentIndex, 0u);
}

TEST(MoveDataTo, AnotherValueTypeThrowsAndChangesNeitherNode) {
    auto source = u32Node();
    source->pending.resize(2);
    Node<int32DeviceAll> target("/dev1/U", 0x40, 0, 0, 0);
    target.pending.resize(1);
    // The type mismatch throws std::bad_cast before anything is moved, so both pending lists keep
    // their sizes.
    EXPECT_THROW(source->moveDataTo(target), std::bad_cast);
    EXPECT_EQ(source->pending.size(), 2u);
    EXPECT_EQ(target.pending.size(), 1u);
}

TEST(MoveDataTo, ChangeRecordReachesEveryCopyButItsSampleOnlyTheFirst) {
    auto device = u32Node(NODEFLAG_VIRTUAL);
    // Value 7 at time stamp 70, as the checks below show; the clone then holds that one sample.
    device->setDouble(7, 70);
    auto record = device->cloneShared();
    auto first = u32Node(NODEFLAG_VIRTUAL);
    auto second = u32Node(NODEFLAG_VIRTUAL);
    second->sentIndex = 5;
    // The first move hands the sample to first and leaves record empty; the second still passes
    // the current value and the flag to second, but no sample.
    record->moveDataTo(*first);
    record->moveDataTo(*second);
    for (U32Node* copy : {first.get(), second.get()}) {
        EXPECT_EQ(copy->current.value, 7u);
        EXPECT_EQ(copy->current.timestamp, 70u);
        EXPECT_TRUE(copy->hasValue());
        EXPECT_EQ(copy->sentIndex, 0u);
    }
    EXPECT_EQ(first->pending.size(), 1u);
    EXPECT_TRUE(second->isEmpty());
}

TEST(MoveDataTo, StorageAboveTheHintIsFreed) {
    auto source = u32Node();
    auto target = u32Node();
    // 2048 equals the default hint, so after the swap the source keeps this storage, emptied.
    target->pending.reserve(2048);
    source->pending.resize(1);
    source->moveDataTo(*target);
    EXPECT_EQ(source->pending.capacity(), 2048u);  // kept, empty
    EXPECT_EQ(source->lowUseCount, 0u);

    auto big = u32Node();
    // 2049 exceeds the hint by one, so the storage swapped in is freed.
    big->pending.reserve(2049);
    source->moveDataTo(*big);
    EXPECT_EQ(source->pending.capacity(), 0u);  // freed
    EXPECT_EQ(source->lowUseCount, 0u);
}

// The release rule with the clock injected.
TEST(ShouldReleaseBuffer, RaisedHintFallsBackByHalvesAfterALongLowUseRun) {
    auto node = u32Node();
    node->bufferHint = 8192;
    // Arguments are used count, capacity and time. Low use means fewer than bufferHint / 8 = 1024
    // in use, and capacity 100 is not above the hint.
    EXPECT_FALSE(node->shouldReleaseBuffer(1023, 100, 0));  // low use: 1023 < 8192 / 8
    EXPECT_EQ(node->lowUseCount, 1u);
    // lowUseSince holds the time of the run's first low-use call, 0.
    EXPECT_EQ(node->lowUseSince, 0);
    // 1024 is not below 1024, so the run and its count reset.
    EXPECT_FALSE(node->shouldReleaseBuffer(1024, 100, kSecond));  // not low use: run ends
    EXPECT_EQ(node->lowUseCount, 0u);

    // Eleven low-use hand-overs, the eleventh 12 s after the first: halved and freed.
    const int64_t start = 5 * kSecond;
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(node->shouldReleaseBuffer(0, 100, start + i * kSecond));
    }
    EXPECT_EQ(node->lowUseCount, 10u);
    EXPECT_EQ(node->lowUseSince, start);
    // On the eleventh call the count has reached 10 and 12 s > 10 s have passed since start, so
    // the hint halves to 4096 and release is reported although capacity 100 is small.
    EXPECT_TRUE(node->shouldReleaseBuffer(0, 100, start + 12 * kSecond));
    EXPECT_EQ(node->bufferHint, 4096u);
    EXPECT_EQ(node->lowUseCount, 0u);

    // The same eleventh hand-over after only 9 s: nothing halved, the count goes on.
    auto early = u32Node();
    early->bufferHint = 8192;
    for (int i = 0; i < 10; ++i) {
        early->shouldReleaseBuffer(0, 100, i * (kSecond / 2));
    }
    // Ten calls spaced 0.5 s apart put the eleventh at 9 s, too early to halve; capacity 8192 does
    // not exceed the hint, so nothing is released.
    EXPECT_FALSE(early->shouldReleaseBuffer(0, 8192, 9 * kSecond));
    // Capacity 8193 exceeds the hint, which on its own triggers release; the low-use run keeps
    // counting up to 12.
    EXPECT_TRUE(early->shouldReleaseBuffer(0, 8193, 9 * kSecond + 1));
    EXPECT_EQ(early->bufferHint, 8192u);
    EXPECT_EQ(early->lowUseCount, 12u);

    // Exactly 10 s is not more than 10 s.
    auto edge = u32Node();
    edge->bufferHint = 8192;
    for (int i = 0; i < 10; ++i) {
        edge->shouldReleaseBuffer(0, 0, 0);
    }
    // Exactly 10 s after the run's start at 0 does not halve; one nanosecond later does.
    EXPECT_FALSE(edge->shouldReleaseBuffer(0, 0, 10 * kSecond));
    EXPECT_TRUE(edge->shouldReleaseBuffer(0, 0, 10 * kSecond + 1));
}

TEST(ShouldReleaseBuffer, HalvingStopsAtTheFloor) {
    auto node = u32Node();
    node->bufferHint = 2500;
    for (int i = 0; i < 10; ++i) {
        node->shouldReleaseBuffer(0, 0, 0);
    }
    // Halving 2500 would give 1250, below the 2048 floor, so the hint stops at 2048.
    EXPECT_TRUE(node->shouldReleaseBuffer(0, 0, 11 * kSecond));
    EXPECT_EQ(node->bufferHint, 2048u);
    // At the floor a hand-over is never low use.
    EXPECT_FALSE(node->shouldReleaseBuffer(0, 2048, 30 * kSecond));
    EXPECT_EQ(node->lowUseCount, 0u);
    // Capacity 2049, above the floor hint, still triggers release.
    EXPECT_TRUE(node->shouldReleaseBuffer(0, 2049, 31 * kSecond));
}

TEST(DetachValue, NewNodeTakesValueAndFlagLeavingTheDefault) {
    Node<StringDeviceAll> node("/dev1/S", 0x50, 1, 3, StringDeviceAll(6, "text"), 0x9,
                               [](NodeBase&) {});
    node.hasValueFlag = true;
    node.pending.resize(2);
    node.pending.back().timestamp = 8;
    node.queueAsyncReply(1);
    // The new node takes the current value and the value flag, keeps path and flags, but gets no
    // callback and no samples; pending samples and replies stay with the source.
    auto taken = node.detachValue();
    auto& t = dynamic_cast<Node<StringDeviceAll>&>(*taken);
    EXPECT_EQ(t.current.value, "text");
    EXPECT_EQ(t.current.timestamp, 6u);
    EXPECT_TRUE(t.hasValue());
    EXPECT_EQ(t.path, "/dev1/S");
    EXPECT_EQ(t.flags, 0x9u);
    EXPECT_FALSE(t.changeCallback);
    EXPECT_TRUE(t.isEmpty());
    // The source falls back to the text type's default, "0" with time stamp 0.
    EXPECT_EQ(node.current.value, "0");  // the default of a text node
    EXPECT_EQ(node.current.timestamp, 0u);
    EXPECT_FALSE(node.hasValue());
    EXPECT_EQ(node.pending.size(), 2u);
    EXPECT_EQ(node.asyncReplies.size(), 1u);
}

TEST(DetachValue, PwaWaveChangesHandsWithoutACopy) {
    Node<PwaDeviceVorn> node("/p", 1, 0, 0, 0);
    node.current.bins.resize(16);
    node.current.framesReceived = 3;
    const PwaBin* bins = node.current.bins.data();
    auto taken = node.detachValue();
    auto& t = dynamic_cast<Node<PwaDeviceVorn>&>(*taken);
    // The bins pointer is unchanged, so the bins vector was moved, not copied.
    EXPECT_EQ(t.current.bins.data(), bins);
    EXPECT_EQ(t.current.framesReceived, 3u);
    EXPECT_TRUE(node.current.bins.empty());
    EXPECT_EQ(node.current.framesReceived, 0u);
}

// The parsed feature list of a value owns storage (entries, name index); it changes hands too.
TEST(DetachValue, FeatureListChangesHandsWithoutACopy) {
    Node<FeaturesDeviceVorn> node("/dev1/RAW/FEATURES", 0, 0, 0, 0x8);
    node.current.timestamp = 5;
    node.current.words.assign(800, 1);
    node.current.list.entries.resize(3);
    node.current.list.entries[1].name = "DEMOD";
    node.current.list.index["DEMOD"] = 1;
    const FeatureEntry* entries = node.current.list.entries.data();
    // The addresses of the entries, the first index node and the word buffer are kept, to check
    // after detaching that each changed owner without reallocation.
    const auto* indexEntry = &*node.current.list.index.begin();
    const uint32_t* words = node.current.words.data();
    auto taken = node.detachValue();
    auto& t = dynamic_cast<Node<FeaturesDeviceVorn>&>(*taken);
    EXPECT_EQ(t.current.list.entries.data(), entries);
    EXPECT_EQ(&*t.current.list.index.begin(), indexEntry);
    EXPECT_EQ(t.current.words.data(), words);
    EXPECT_EQ(t.current.list.getFeature("DEMOD").name, "DEMOD");
    EXPECT_EQ(t.current.timestamp, 5u);
    EXPECT_TRUE(node.current.list.entries.empty());
    EXPECT_TRUE(node.current.list.index.empty());
    EXPECT_TRUE(node.current.words.empty());
}

TEST(CommitLastSample, NewestSampleBecomesTheCurrentValue) {
    Node<SingleDemodDeviceVorn> node("/dev1/DEMODS/0/SAMPLE", 0xF0000000u, 0, 0, 0xD);
    node.current.x = 1.0;
    node.commitLastSample();  // nothing pending: value kept, flag set
    EXPECT_EQ(node.current.x, 1.0);
    EXPECT_TRUE(node.hasValue());
    SingleDemodDeviceVorn a{};
    a.timestamp = 10;
    a.x = 2.0;
    SingleDemodDeviceVorn b = a;
    b.timestamp = 11;
    b.y = 3.0;
    b.statusB = 7;
    node.pending = {a, b};
    // All fields of the newest sample b are taken, including y and statusB, not just its value and
    // stamp.
    node.commitLastSample();
    EXPECT_EQ(node.current.timestamp, 11u);
    EXPECT_EQ(node.current.y, 3.0);
    EXPECT_EQ(node.current.statusB, 7u);
}

}  // namespace
}  // namespace talvo
