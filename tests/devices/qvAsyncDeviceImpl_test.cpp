/*
 * Tests the asynchronous device implementation through DeviceHarness. The harness gives the device
 * scripted I/O that records every write and returns queued record batches on each poll, a clock
 * (clockNs) the test advances, and an onPause hook that sees each pause the device asks for.
 * Connection tests run the connect sequence and check the host-state, host-time and feature-list
 * writes, including how a failed connect releases the instrument. Disconnect tests run post() or
 * drop the device. DataLoopTest connects once and then drives the data loop by hand, one run() per
 * queued batch, so sessions, sync replies, modules, statistics and pacing can be checked between
 * passes.
 */
#include "devices/qvAsyncDeviceImpl.h"

#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/DeviceConnect.h"
#include "foundation/QVException.h"
#include "nodes/NodeWrapper.h"
#include "support/DeviceHarness.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"
#include "support/NullModule.h"
#include "support/SimWire.h"

namespace talvo {
namespace {

using test::DeviceHarness;
using test::ScriptedRecord;
using test::wordBytes;

// Nanoseconds per second, the unit of the harness clock and of pause lengths.
constexpr int64_t kSecondNs = 1'000'000'000;

// Builds one scripted record. An address ORed with kSeqAddressAnswer, together with an id, makes
// it the reply to a referenced read.
ScriptedRecord record(uint32_t address, std::vector<uint8_t> payload, uint16_t id = 0,
                      int64_t timeStamp = 100, bool second = false) {
    ScriptedRecord r;
    r.address = address;
    r.payload = std::move(payload);
    r.id = id;
    r.timeStamp = timeStamp;
    r.second = second;
    return r;
}

// Each set bit d among the mask's low eight bits adds demodulator d's sample for this time stamp.
// Mask 0x3, for example, carries samples for demodulators 0 and 1 in one record.
ScriptedRecord demodRecord(int64_t timeStamp, uint16_t mask, bool second = true) {
    test::SimDemodHead head;
    head.timeStamp = timeStamp;
    head.mask = mask;
    std::vector<test::SimDemodWords> demods;
    for (unsigned d = 0; d < 8; ++d) {
        if ((mask >> d) & 1) {
            demods.push_back(test::simStreamedSample(static_cast<uint64_t>(timeStamp), d));
        }
    }
    return record(impl::kDemodRecordAddress, test::simEncodeDemodRecord(head, demods), 0, timeStamp,
                  second);
}

// map.at throws when no node sits at the address, so a missing node fails the test.
double valueOf(const NodeMap& map, uint32_t address) {
    return map.at(address)->getDouble();
}

// Returns the exception's text, or a marker when nothing was thrown, so the text can be compared
// with EXPECT_EQ.
std::string what(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(DeviceConnectSequenceTest, RegisterWritesReadoutAndLog) {
    // Runs the same checks for both families; only Pell adds a leading host-state write.
    for (uint16_t family : {kFamilyVorn, kFamilyPell}) {
        SCOPED_TRACE(family);
        test::LogCapture log;
        DeviceHarness h(family);
        std::vector<bool> connectedDuringReadout;
        // Records the connected flag at every pause during the connect; all must be false, since
        // the device reports connected only once the readout has finished.
        h.onPause = [&](int64_t) { connectedDuringReadout.push_back(h.impl->isConnected()); };
        // Wall-clock seconds taken on either side of the connect bound the time value the device
        // writes.
        const auto before = static_cast<uint32_t>(std::time(nullptr));
        h.connect();
        const auto after = static_cast<uint32_t>(std::time(nullptr));

        auto writes = h.io().writes();
        std::size_t at = 0;
        if (family == kFamilyPell) {
            ASSERT_GE(writes.size(), 1u);
            EXPECT_EQ(writes[0].address, impl::kHostStateAddress);
            EXPECT_EQ(writes[0].data, wordBytes({0}));
            at = 1;
        }
        ASSERT_EQ(writes.size(), at + 3);
        EXPECT_EQ(writes[at].address, impl::kHostTimeAddress);
        // The host time is little-endian. The top byte is widened to uint32_t before shifting by
        // 24, because the promoted int would overflow when its top bit is set.
        const uint32_t seconds = writes[at].data[0] | (writes[at].data[1] << 8) |
                                 (writes[at].data[2] << 16) |
                                 (static_cast<uint32_t>(writes[at].data[3]) << 24);
        EXPECT_GE(seconds, before);
        EXPECT_LE(seconds, after);
        EXPECT_EQ(writes[at + 1].address, impl::kHostStateAddress);
        EXPECT_EQ(writes[at + 1].data, wordBytes({1}));
        EXPECT_EQ(writes[at + 2].address, 0u);
        EXPECT_EQ(writes[at + 2].mode, REQUEST_READ);
        // The feature-list read: count 800 from address 0 under reference 0.
        EXPECT_EQ(writes[at + 2].count, 800u);
        EXPECT_EQ(writes[at + 2].id, 0);
        for (const auto& w : writes) {
            EXPECT_TRUE(w.flushed);
        }
        EXPECT_TRUE(log.contains("Connecting to device 1234..."));
        EXPECT_TRUE(log.contains("Successfully connected to device 1234."));
        ASSERT_FALSE(connectedDuringReadout.empty());
        for (bool connected : connectedDuringReadout) {
            EXPECT_FALSE(connected);
        }
        EXPECT_TRUE(h.impl->isConnected());
        EXPECT_EQ(h.impl->getKey(), "DEV1234");
        // The path index holds the upper-case form of the path, and the refreshes source node is
        // registered by the end of the connect.
        EXPECT_EQ(h.impl->pathIndex.count("/DEV1234/REGS/0"), 1u);
        EXPECT_EQ(h.impl->sourceNodes.count(test::kTestRefreshesAddress), 1u);
    }
}

TEST(DeviceConnectSequenceTest, EarlyEndMarkerRestartsTheList) {
    test::LogCapture log;
    DeviceHarness h;
    const std::vector<uint8_t> list = test::testPlatformFeatures();
    // Only the first 1600 bytes of the feature list, sent as one block, so the end marker arrives
    // before the list is complete.
    std::vector<uint8_t> half(list.begin(), list.begin() + 1600);
    h.io().queueBatch(test::featureBlocks(half, 1600));
    h.connect();
    EXPECT_TRUE(
        log.contains("Got feature list block with end marker before end of feature list. "
                     "Will restart parsing."));
    EXPECT_TRUE(h.impl->isConnected());
}

// A connect that fails after the instrument was told a host holds it tells it the host has gone.
TEST(DeviceConnectSequenceTest, FailedConnectReleasesTheInstrument) {
    struct Case {
        const char* name;
        std::function<void(DeviceHarness&)> script;
        std::string text;
    };
    const Case cases[] = {
        {"old firmware",
         [](DeviceHarness& h) { h.queueFeatureList(test::testPlatformFeatures(38127)); },
         "The revision 38127 of the firmware of DEV1234 is older than 38128. Please use the tool "
         "'Firmware upgrade' to update the firmware."},
        {"no end marker",
         [](DeviceHarness& h) {
             auto blocks = test::featureBlocks(test::testPlatformFeatures(), 1600);
             // Clearing the last block's flags removes its end marker.
             blocks.back().flags = 0;
             for (auto& block : blocks) {
                 h.io().queueBatch({block});
             }
         },
         "Missing end marker in the last feature list package. Seems to be buffer garbage."},
        {"silence",
         [](DeviceHarness& h) {
             auto blocks = test::featureBlocks(test::testPlatformFeatures(), 800);
             // Dropping the last 800-byte block leaves the list unfinished, so only the time-out
             // ends the readout.
             blocks.pop_back();
             for (auto& block : blocks) {
                 h.io().queueBatch({block});
             }
         },
         "Device features readout timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceHarness h;
        int64_t lastBlock = 0;
        std::size_t polls = 0;
        // Notes the clock whenever the poll count moves, for the first three polls only; the
        // silence case measures from the last of those.
        h.onPause = [&](int64_t) {
            if (h.io().pollCount() != polls) {
                polls = h.io().pollCount();
                if (polls <= 3) {
                    lastBlock = h.clockNs.load();
                }
            }
        };
        c.script(h);
        EXPECT_EQ(what([&] { h.impl->pre(); }), c.text);
        EXPECT_FALSE(h.impl->isConnected());
        const auto writes = h.io().writes();
        ASSERT_FALSE(writes.empty());
        // Even a failed connect ends with a write of host state 0.
        EXPECT_EQ(writes.back().address, impl::kHostStateAddress);
        EXPECT_EQ(writes.back().data, wordBytes({0}));
        if (std::string(c.name) == "silence") {
            // Polls every 10 ms; the limit counts from the last block.
            const int64_t silent = h.clockNs.load() - lastBlock;
            // The time-out comes at least 5 s after that point and at most 30 ms, three 10 ms
            // polls, later.
            EXPECT_GE(silent, 5 * kSecondNs);
            EXPECT_LE(silent, 5 * kSecondNs + 30'000'000);
        }
        // The device holds no I/O any more: a later write fails instead of reaching the transport.
        const std::size_t count = writes.size();
        EXPECT_THROW(h.impl->writeRaw("/DEV1234/REGS/0", {1}), QVException);
        EXPECT_EQ(h.io().writes().size(), count);
    }
}

TEST(DeviceDisconnectTest, StopWritesHostStateAndWaits) {
    test::LogCapture log;
    DeviceHarness h;
    h.connect();
    std::vector<int64_t> pauses;
    h.onPause = [&](int64_t ns) { pauses.push_back(ns); };
    const std::size_t before = h.io().writes().size();
    // post() writes host state 0 once and then pauses 500 ms exactly once.
    h.impl->post();
    const auto writes = h.io().writes();
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_EQ(writes.back().address, impl::kHostStateAddress);
    EXPECT_EQ(writes.back().data, wordBytes({0}));
    EXPECT_EQ(pauses, std::vector<int64_t>{500'000'000});
    EXPECT_TRUE(log.contains("Disconnected interface."));
    EXPECT_FALSE(h.impl->isConnected());
}

TEST(DeviceDisconnectTest, NeverConnectedSendsNothing) {
    DeviceHarness h;
    // Keeps the scripted I/O alive past the device so its writes can still be read afterwards.
    std::shared_ptr<test::ScriptedIODevice> io = h.id->io;
    // The device is dropped before the impl, without ever having connected, and nothing may reach
    // the instrument.
    h.device.reset();
    h.impl.reset();
    EXPECT_TRUE(io->writes().empty());
    EXPECT_FALSE(h.id->isValid());
}

TEST(DeviceListingTest, RawNodesStayHidden) {
    DeviceHarness h;
    h.connect();
    // Lower-case paths are accepted. The listing prints upper-case paths and leaves RAW out at the
    // root.
    const std::string root = h.impl->listNodes("/dev1234", 0);
    EXPECT_EQ(root.find("RAW"), std::string::npos) << root;
    EXPECT_NE(root.find("REGS"), std::string::npos);
    // With flags 0x1 | 0x2 the raw branch lists its registers but no CALIBRATION node.
    const std::string raw = h.impl->listNodes("/dev1234/raw", 0x1 | 0x2);
    EXPECT_NE(raw.find("/DEV1234/RAW/REGS/0"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("CALIBRATION"), std::string::npos) << raw;
}

// The data loop, one pass at a time on the test's thread.
class DataLoopTest : public ::testing::Test {
  protected:
    void SetUp() override { h.connect(); }
    // One pass over one poll of these records.
    void pass(std::vector<ScriptedRecord> batch = {}) {
        h.io().queueBatch(std::move(batch));
        h.impl->run();
    }
    const NodeMap& own() { return h.impl->nodes; }
    // The session waits in a sync, as sync() leaves its slot, and the instrument's answer comes
    // stamped `timeStamp`.
    void syncAnsweredAt(SessionDataImpl& session, int64_t timeStamp) {
        {
            std::lock_guard<std::mutex> lock(session.requestLock);
            session.requestAddress = test::kTestStatusAddress;
            // Unlike the plain referenced read in RegisterBlocksAndReplies, this slot sets
            // resetGating; its reply is what arms the gating that the tests below check.
            session.requestHasReference = true;
            session.requestReference = 9;
            session.resetGating = true;
            // The result target is a clone of the device's own status node, so the reply is
            // written into a node of matching type.
            session.requestResult = own().at(test::kTestStatusAddress)->cloneShared();
            session.requestWaiting = true;
        }
        // The answer flag on the address and id 9, matching requestReference, make this the reply
        // the session waits for.
        pass({record(test::kTestStatusAddress | kSeqAddressAnswer, wordBytes({1}), 9, timeStamp,
                     false)});
    }

    test::LogCapture log;
    DeviceHarness h;
};

TEST_F(DataLoopTest, RegisterBlocksAndReplies) {
    auto session = h.newSession();
    h.impl->subscribe("/dev1234/regs", *session);
    pass();  // the session starts collecting its subscriptions

    // Three consecutive registers in one block; an address without node is skipped.
    pass({record(0x500, wordBytes({9})), record(0x100, wordBytes({7, 8, 9}))});
    // The three words land 4 bytes apart: 7 at 0x100, 8 at 0x104, 9 at 0x108.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(valueOf(own(), 0x100 + 4 * i), 7 + i);
        EXPECT_EQ(valueOf(session->collecting, 0x100 + 4 * i), 7 + i);
    }

    // A reply nobody waits for updates only the device's own node.
    pass({record(0x104 | kSeqAddressAnswer, wordBytes({42}), 77)});
    EXPECT_EQ(valueOf(own(), 0x104), 42);
    EXPECT_EQ(valueOf(session->collecting, 0x104), 8);

    // A reply longer than its request: both lines, still delivered.
    {
        std::lock_guard<std::mutex> lock(session->requestLock);
        session->requestAddress = 0x100;
        session->requestHasReference = true;
        session->requestReference = 5;
        session->requestResult = own().at(0x100)->cloneShared();
        session->requestWaiting = true;
    }
    // Two words answer a one-value request. Both messages are logged, the first word, 11, is
    // delivered and the wait ends.
    pass({record(0x100 | kSeqAddressAnswer, wordBytes({11, 12}), 5)});
    EXPECT_TRUE(log.contains("referenced response block contains more than one value"));
    EXPECT_TRUE(
        log.contains("Expected referenced data length does not match the response block "
                     "data length - type mismatch?"));
    std::lock_guard<std::mutex> lock(session->requestLock);
    EXPECT_FALSE(session->requestWaiting);
    EXPECT_EQ(session->requestResult->getDouble(), 11);
}

TEST_F(DataLoopTest, SyncReplyGatesTheSessionStreams) {
    auto session = h.newSession();
    h.impl->subscribe("/dev1234/demods/0/sample", *session);
    pass();
    // Answered at 1000: every gating entry turns active with gate 1000.
    syncAnsweredAt(*session, 1000);
    for (const TimeStampGatingEntry& gate : session->gatingState.entries) {
        EXPECT_TRUE(gate.active);
        EXPECT_EQ(gate.gateTimestamp, 1000u);
    }
    auto& sample = dynamic_cast<Node<SingleDemodDeviceVorn>&>(
        *session->collecting.at(impl::kDemodSampleNodeBase));
    // Samples stamped 900 and 1000 are at or below the gate and are dropped; 1001 passes.
    pass({demodRecord(900, 0x1), demodRecord(1000, 0x1)});
    EXPECT_TRUE(sample.pending.empty());
    pass({demodRecord(1001, 0x1)});
    EXPECT_EQ(sample.pending.size(), 1u);
}

// Stamps of the pending samples at the address, or none when the map has no node there. The node
// must be a single-demodulator Vorn node, or the cast throws.
std::vector<uint64_t> sampleStamps(const NodeMap& map, uint32_t address) {
    std::vector<uint64_t> stamps;
    auto found = map.find(address);
    if (found != map.end()) {
        for (const auto& sample :
             dynamic_cast<const Node<SingleDemodDeviceVorn>&>(*found->second).pending) {
            stamps.push_back(sample.timestamp);
        }
    }
    return stamps;
}

// The reply of a sync also drops the stream samples the session holds up to the reply's time
// stamp, collected or already handed over, so none of them reaches the client after the sync.
TEST_F(DataLoopTest, SyncReplyDropsTheOlderSamplesTheSessionHolds) {
    auto session = h.newSession();
    h.impl->subscribe("/dev1234/demods/0/sample", *session);
    pass();
    // Stamps 800 and 900 are collected, then handed over to ready by the next pass.
    pass({demodRecord(800, 0x1), demodRecord(900, 0x1)});
    session->requestHandOver();
    pass();                                                 // handed over
    pass({demodRecord(950, 0x1), demodRecord(1100, 0x1)});  // collected
    syncAnsweredAt(*session, 1000);
    // ready is read under readLock. The sync removed 800, 900 and 950, all at or below 1000, and
    // kept 1100.
    std::lock_guard<std::mutex> lock(session->readLock);
    EXPECT_EQ(sampleStamps(session->ready, impl::kDemodSampleNodeBase), std::vector<uint64_t>{});
    EXPECT_EQ(sampleStamps(session->collecting, impl::kDemodSampleNodeBase),
              std::vector<uint64_t>{1100});
}

TEST_F(DataLoopTest, DemodulatorSamplesReachSubscribersOnly) {
    auto subscribed = h.newSession();
    auto other = h.newSession();
    h.impl->subscribe("/dev1234/demods/1/sample", *subscribed);
    pass();
    // Both records carry demodulators 0 and 1. The second has second = false and is still
    // delivered, which gives two samples for demodulator 1.
    pass({demodRecord(2000, 0x3), demodRecord(2001, 0x3, false)});
    auto& sample = dynamic_cast<Node<SingleDemodDeviceVorn>&>(
        *subscribed->collecting.at(impl::kDemodSampleNodeBase + 1));
    EXPECT_EQ(sample.pending.size(), 2u);
    EXPECT_TRUE(sample.hasValue());
    // No node is created for demodulator 0, which this session did not subscribe to.
    EXPECT_EQ(subscribed->collecting.count(impl::kDemodSampleNodeBase), 0u);
    EXPECT_TRUE(other->collecting.empty());
}

// A module that counts the data loop's calls into it.
class CountingModule : public test::NullModule {
  public:
    using NullModule::NullModule;
    // Each override only counts, so the test sees exactly how often the loop called it.
    void processSamples() override { ++processed; }
    void periodicUpdate() override { ++periodic; }
    int processed = 0;
    int periodic = 0;
};

// While modules are active, every demodulator record runs each module's processing step and
// then each module's SAMPLE node takes what the module put into its output holder; the
// periodic step runs every 10 ms whatever the flag.
TEST_F(DataLoopTest, ModulesFollowTheDemodulatorRecordsAndTheTenMillisecondTick) {
    auto module = std::make_shared<CountingModule>("dev1234", 0);
    auto output = std::make_shared<TargetNodeWrapperImpedance>();
    // The output holder carries samples stamped 2000 and 2001, which the SAMPLE node takes once
    // modules are active.
    output->samples.resize(2);
    output->samples[0].timestamp = 2000;
    output->samples[1].timestamp = 2001;
    module->setOutput(output);
    GlobalState& state = *h.platform->getGlobalState();
    state.modules.push_back(module);
    auto session = h.newSession();
    h.impl->subscribe("/dev1234/imps/0/sample", *session);
    pass();
    auto& sample = dynamic_cast<Node<ImpedanceDeviceAll>&>(
        *session->collecting.at(test::kTestModuleSampleAddress));

    // Modules are inactive here: the record runs no processing and nothing reaches the SAMPLE
    // node.
    pass({demodRecord(2000, 0x3)});
    EXPECT_EQ(module->processed, 0);
    EXPECT_TRUE(sample.pending.empty());
    state.modulesActive = true;
    // One demodulator record and one register record give a single processing call, so the
    // register record does not trigger one. The node takes both output samples.
    pass({demodRecord(2001, 0x3), record(0x100, wordBytes({1}))});
    EXPECT_EQ(module->processed, 1);
    ASSERT_EQ(sample.pending.size(), 2u);
    EXPECT_EQ(sample.pending[1].timestamp, 2001u);

    state.modulesActive = false;
    const int periodic = module->periodic;
    // Advancing 20 ms passes the 10 ms tick while modules are inactive.
    h.clockNs += 20'000'000;
    pass();
    EXPECT_EQ(module->periodic, periodic + 1);
    // Removes the module from the platform's global state that this test changed.
    state.modules.clear();
}

TEST_F(DataLoopTest, StatisticsTickReachesSessionsAndOwnNodes) {
    auto session = h.newSession();
    h.impl->subscribe("/dev1234/stats/*", *session);
    h.impl->subscribe("/dev1234/server/refreshes", *session);
    pass();
    IOStatistics first;
    // 3 × 131072 bytes on TCP read back as bandwidth 3.0, and 262144 = 2 × 131072 on UDP as 2.0.
    // TCP values sit at 0xF00021xx, UDP ones at 0xF00022xx.
    first.bytesReceived = 3 * 131072;
    first.packagesReceived = 30;
    first.packageLossCounter = 2;
    IOStatistics second;
    second.bytesReceived = 262144;
    second.packageLossCounter = 5;
    h.io().setStatistics(IOPROTO_TCP, first);
    h.io().setStatistics(IOPROTO_UDP, second);
    // Two seconds on the clock let this pass run the statistics tick.
    h.clockNs += 2 * kSecondNs;
    pass();
    const NodeMap& m = session->collecting;
    EXPECT_EQ(valueOf(m, 0xF0002100), 3 * 131072);
    EXPECT_EQ(valueOf(m, 0xF0002110), 30);
    EXPECT_EQ(valueOf(m, 0xF0002118), 2);
    EXPECT_FLOAT_EQ(valueOf(m, 0xF0002120), 3.0f);
    EXPECT_FLOAT_EQ(valueOf(m, 0xF0002220), 2.0f);
    EXPECT_EQ(valueOf(m, 0xF0002218), 5);
    // The server-held source node changed by the platform's refresh reaches the session too.
    EXPECT_EQ(valueOf(m, test::kTestRefreshesAddress), h.platform->refreshes.load());
    EXPECT_EQ(h.io().keepAlives().size(), 2u);
    // The device's own statistics nodes hold the values, so a get answers them.
    EXPECT_EQ(h.impl->getVirtualNode("/dev1234/stats/datastream/packetslost")->getDouble(), 5);
    EXPECT_FLOAT_EQ(h.impl->getVirtualNode("/dev1234/stats/cmdstream/bandwidth")->getDouble(),
                    3.0f);
}

TEST_F(DataLoopTest, SleepSteppingFollowsTheBacklog) {
    pass();
    // With no backlog the stepping starts at 0x10.
    EXPECT_EQ(h.impl->pacing().sleepStepping, 0x10u);
    IOStatistics busy;
    busy.processing = 50;
    h.io().setStatistics(IOPROTO_TCP, busy);
    // A processing backlog of 50 raises the running average on each 20 ms tick. The loop stops
    // once the average reaches 5, or after 20 ticks.
    for (int tick = 0; tick < 20 && h.impl->pacing().avgProcessing < 5; ++tick) {
        h.clockNs += 20'000'000;
        pass();
    }
    EXPECT_GE(h.impl->pacing().avgProcessing, 5.0f);
    // An average of 5 or more switches the stepping to 0x100.
    EXPECT_EQ(h.impl->pacing().sleepStepping, 0x100u);
}

TEST_F(DataLoopTest, FailingCallbackCostsOnlyItsRecord) {
    h.platform->onChange = [](NodeBase&) { QV_THROW(QVDeviceException("callback refused")); };
    // The callback throws for both records. Each failure is logged under its own line of 46
    // asterisks, yet both values are still stored.
    pass({record(0x108, wordBytes({5})), record(0x100, wordBytes({6}))});
    EXPECT_EQ(log.count(std::string(46, '*')), 2u);
    EXPECT_TRUE(log.contains("callback refused"));
    EXPECT_EQ(valueOf(own(), 0x100), 6);
    EXPECT_EQ(valueOf(own(), 0x108), 5);

    // A refresh failure ends the pass only; the loop goes on.
    h.platform->onRefresh = [] { QV_THROW(QVDeviceException("refresh refused")); };
    // The 2 s advance makes this pass refresh, so the refresh callback runs and throws.
    h.clockNs += 2 * kSecondNs;
    EXPECT_NO_THROW(pass());
    EXPECT_TRUE(log.contains("refresh refused"));
    h.platform->onRefresh = nullptr;
    // With the callback cleared, the next pass stores records again.
    EXPECT_NO_THROW(pass({record(0x104, wordBytes({3}))}));
    EXPECT_EQ(valueOf(own(), 0x104), 3);
}

TEST_F(DataLoopTest, ConnectionResetEndsTheThread) {
    h.io().failNextPoll([] {
        QV_THROW(QVIOConnectionResetException("Remote error 2 during waitAsync() of read."));
    });
    // run() passes the reset on with its text unchanged, after logging the lost connection.
    test::expectThrowText<QVIOConnectionResetException>(
        [&] { h.impl->run(); }, "Remote error 2 during waitAsync() of read.");
    EXPECT_TRUE(log.contains(
        "Lost TCP/IP socket connection (Remote error 2 during waitAsync() of read.)."));
}

// A pass that ends the thread lets the instrument go on the device thread itself: the device
// reports disconnected at once, and dropping it later, on whatever thread, neither writes to
// the instrument nor waits.
TEST(DeviceLoopEndTest, APassThatEndsTheThreadReleasesTheInstrument) {
    const struct {
        const char* name;
        std::function<void()> thrower;
    } cases[] = {
        {"lost connection",
         [] {
             QV_THROW(QVIOConnectionResetException("Remote error 2 during waitAsync() of read."));
         }},
        {"any other failure", [] { throw std::runtime_error("broken"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int64_t> pauses;
        DeviceHarness h;
        h.connect();
        h.onPause = [&](int64_t ns) { pauses.push_back(ns); };
        // The next poll throws, which ends run() the way the device thread would end.
        h.io().failNextPoll(c.thrower);
        EXPECT_ANY_THROW(h.impl->run());
        EXPECT_FALSE(h.impl->isConnected());
        const auto writes = h.io().writes();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back().address, impl::kHostStateAddress);
        EXPECT_EQ(writes.back().data, wordBytes({0}));
        // The release happens inside run(): host state 0 is written and one 500 ms pause is taken.
        EXPECT_EQ(pauses, std::vector<int64_t>{500'000'000});

        std::shared_ptr<test::ScriptedIODevice> io = h.id->io;
        h.device.reset();
        h.impl.reset();
        // Dropping the device afterwards adds no write and no second pause.
        EXPECT_EQ(io->writes().size(), writes.size());
        EXPECT_EQ(pauses.size(), 1u);
    }
}

TEST_F(DataLoopTest, QueuedReadsGoOutWithTheirReferences) {
    auto session = h.newSession();
    h.impl->getAsync("/dev1234/regs/1", *session, 3);
    h.impl->getAsync("/dev1234/demods/0/sample", *session, 4);  // server-held: no I/O
    const std::size_t before = h.io().writes().size();
    pass();
    const auto writes = h.io().writes();
    // Only the register read needs I/O: one flushed read of one word at 0x104.
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_EQ(writes.back().address, 0x104u);
    EXPECT_EQ(writes.back().mode, REQUEST_READ);
    EXPECT_EQ(writes.back().count, 1u);
    EXPECT_TRUE(writes.back().flushed);
    // The reply must carry the id the request went out with, so that id is read back from the
    // write.
    const uint16_t reference = writes.back().id;
    pass({record(0x104 | kSeqAddressAnswer, wordBytes({21}), reference)});
    ASSERT_EQ(session->collecting.count(0x104), 1u);
    EXPECT_EQ(valueOf(session->collecting, 0x104), 21);
    // The answer completes the read, so nothing stays in flight.
    EXPECT_TRUE(session->inFlightReads.empty());
}

}  // namespace
}  // namespace talvo
