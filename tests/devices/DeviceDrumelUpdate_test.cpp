// The firmware and bitstream update of a Pell instrument over the synthetic images: the test
// plays the instrument's BUSY, ERROR and PROGRESS registers and checks what the refresh writes.
#include "devices/DeviceDrumelUpdate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "devices/SessionDataImpl.h"
#include "devices/qvAsyncDevice.h"
#include "devices/qvAsyncDeviceImpl.h"
#include "foundation/ByteOrder.h"
#include "foundation/QVException.h"
#include "foundation/ThreadExceptionRelay.h"
#include "io/ServerOptions.h"
#include "nodes/GlobalState.h"
#include "support/DeviceHarness.h"
#include "support/DrumelUpdateHarness.h"
#include "support/ExpectThrow.h"
#include "support/FakePlatform.h"
#include "support/LogCapture.h"
#include "support/SyntheticImages.h"

namespace talvo {
namespace {

using test::WrittenRequest;

// The data and system blocks sit at 0x10000 times one more than their feature index.
constexpr uint32_t kBit = test::kUpdateBitBase;
constexpr uint32_t kBitData = 0x10000 * (DeviceBase::BITDAT + 1);
constexpr uint32_t kSystem = 0x10000 * (DeviceBase::SYSTEM + 1);

using Revisions = test::UpdateRevisions;
using Update = test::DrumelUpdateHarness;
using test::updateFeatures;

std::vector<uint8_t> word(uint32_t value) {
    // Little-endian word bytes, matching what the update writes carry.
    std::vector<uint8_t> bytes(4);
    storeLE<uint32_t>(bytes.data(), value);
    return bytes;
}

TEST(UpdateCommandWordTest, CodeInTheTopByteAndADistinctCheckByte) {
    // The request code sits in the top byte: 0 for firmware then bitstream, 4 for firmware, 5 for
    // bitstream. The middle two bytes are the same for all three, and the low byte differs between
    // codes.
    const uint32_t firmwareThenBitstream = updateCommandWord(kUpdateRequestFirmwareThenBitstream);
    const uint32_t firmware = updateCommandWord(kUpdateRequestFirmware);
    const uint32_t bitstream = updateCommandWord(kUpdateRequestBitstream);
    EXPECT_EQ(firmwareThenBitstream >> 24, 0u);
    EXPECT_EQ(firmware >> 24, 4u);
    EXPECT_EQ(bitstream >> 24, 5u);
    EXPECT_EQ(firmware & 0x00FFFF00, firmwareThenBitstream & 0x00FFFF00);
    EXPECT_EQ(bitstream & 0x00FFFF00, firmware & 0x00FFFF00);
    EXPECT_NE(firmware & 0xFF, bitstream & 0xFF);
    EXPECT_NE(firmware & 0xFF, firmwareThenBitstream & 0xFF);
}

TEST(DrumelUpdateTest, TreeAndStartByRevisions) {
    test::LogCapture log;
    const struct {
        Revisions revisions;
        uint16_t bitVersion;
        bool bitstreamPending;
        uint32_t state;
    } cases[] = {
        {{}, 2, false, 0},                     // nothing to do
        {{37167, 30400, false}, 2, false, 1},  // firmware only
        {{37166, 38326, false}, 2, true, 1},   // bitstream differs: firmware first anyway
        {{37167, 38326, true}, 2, true, 1},    // factory firmware
        {{37167, 30400, false}, 1, false, 0},  // no update registers
    };
    for (const auto& c : cases) {
        // The sum only labels the case in failure output.
        SCOPED_TRACE(c.revisions.bitstream + c.revisions.firmware + c.bitVersion);
        Update u(c.revisions, updateFeatures(c.bitVersion));
        EXPECT_EQ(u.device->isBitstreamPending(), c.bitstreamPending);
        EXPECT_EQ(u.device->updateState(), c.state);
        EXPECT_EQ(u.device->hasUpdateNodes(), c.bitVersion > 1);
        ASSERT_NE(u.find("/SYSTEM/UPDATE"), nullptr);
        // The client switch is published at source address 0xFF000100 with flags 0x11, whether or
        // not the update registers exist.
        EXPECT_EQ(u.device->sourceNodes.at(0xFF000100), u.find("/SYSTEM/UPDATE"));
        EXPECT_EQ(u.find("/SYSTEM/UPDATE")->flags, 0x11u);
        EXPECT_EQ(u.find("/RAW/SYSTEM/RESTARTREQUEST")->address, kSystem + 92);
        EXPECT_EQ(u.find("/CLOCKBASE")->getDouble(), 6e7);
        EXPECT_NE(u.find("/RAW/SCALING/DEMODS"), nullptr);
        if (c.bitVersion > 1) {
            EXPECT_EQ(u.find("/RAW/UPDATE/DATA")->address, kBitData);
            EXPECT_EQ(u.find("/RAW/UPDATE/DATA")->flags, 0x408u);
            EXPECT_EQ(u.find("/RAW/UPDATE/REQUEST")->address, kBit + 4);
            EXPECT_EQ(u.find("/RAW/UPDATE/PROGRESS")->address, kBit + 16);
            EXPECT_EQ(u.find("/RAW/UPDATE/DONE")->address, kBit + 20);
        } else {
            EXPECT_EQ(u.find("/RAW/UPDATE/DATA"), nullptr);
            EXPECT_TRUE(
                log.contains("has no update registers (BIT, BITDAT); firmware and "
                             "bitstream update skipped."));
            // The switch cannot start what has no registers; nothing is written.
            u.report("/SYSTEM/UPDATE", 1);
            u.refresh(3);
            EXPECT_EQ(u.device->updateState(), 0u);
            EXPECT_TRUE(u.writes().empty());
        }
    }
}

TEST(DrumelUpdateTest, FirmwareOnlyEndsWithTheRestartException) {
    Update u({37167, 30400, false});
    test::LogCapture log;
    u.refresh(4);  // length, image, request, then waiting
    ASSERT_EQ(u.writes().size(), 3u);
    EXPECT_EQ(u.writes()[0].address, kBit);
    EXPECT_EQ(u.writes()[0].mode, REQUEST_BULKWRITE);
    // The length word is 10, yet the data write carries the image padded to 12 bytes with the
    // 4-byte trailer 0xF1E0 appended, 16 bytes in all.
    EXPECT_EQ(u.writes()[0].data, word(10));  // the firmware image's length
    EXPECT_EQ(u.writes()[1].address, kBitData);
    std::vector<uint8_t> image = test::syntheticImage(test::kSyntheticImages[1]);
    image.resize(12, 0);
    const std::vector<uint8_t> trailer = word(0xF1E0);
    image.insert(image.end(), trailer.begin(), trailer.end());
    EXPECT_EQ(u.writes()[1].data, image);
    EXPECT_EQ(u.writes()[2].address, kBit + 4);
    EXPECT_EQ(u.writes()[2].data, word(updateCommandWord(kUpdateRequestFirmware)));
    EXPECT_TRUE(log.contains("Writing down firmware request (4)"));
    EXPECT_TRUE(log.contains("Write 4 bytes, offset 0x00000 at 0x00380000"));
    EXPECT_EQ(u.device->updateState(), DeviceDrumelUpdate::kFirmwareWaitBusy);

    // BUSY at 0 before the instrument went busy is ignored, and a repeated 1 is harmless. The fall
    // from 1 to 0 in a firmware-only update throws to restart the device thread and resets the
    // state to 0, after which refreshes write nothing.
    u.report("/RAW/UPDATE/BUSY", 0);  // not yet busy: nothing
    EXPECT_EQ(u.device->updateState(), DeviceDrumelUpdate::kFirmwareWaitBusy);
    u.report("/RAW/UPDATE/BUSY", 1);
    u.report("/RAW/UPDATE/BUSY", 1);
    EXPECT_EQ(u.device->updateState(), DeviceDrumelUpdate::kFirmwareApplying);
    test::expectThrowText<QVDeviceException>(
        [&] { u.report("/RAW/UPDATE/BUSY", 0); },
        "Detected done of firmware update. Will restart device thread.");
    EXPECT_EQ(u.device->updateState(), 0u);
    u.refresh(2);
    EXPECT_EQ(u.writes().size(), 3u);
}

TEST(DrumelUpdateTest, FirmwareThenBitstreamInChunks) {
    Update u({37166, 38326, false});
    test::LogCapture log;
    u.refresh(3);
    // A different bitstream selects code 0, firmware then bitstream. When the firmware finishes
    // there is no throw; the state moves on to the bitstream length.
    EXPECT_EQ(u.writes().back().data, word(updateCommandWord(kUpdateRequestFirmwareThenBitstream)));
    EXPECT_TRUE(log.contains("Writing down firmware request (0)"));
    u.report("/RAW/UPDATE/BUSY", 1);
    u.report("/RAW/UPDATE/BUSY", 0);  // no exception: the bitstream follows
    EXPECT_EQ(u.device->updateState(), DeviceDrumelUpdate::kBitstreamLength);

    const std::vector<WrittenRequest> bitstream = [&] {
        const std::size_t mark = u.writes().size();
        u.refresh(7);  // length, three image chunks, request, then waiting
        return u.writes(mark);
    }();
    ASSERT_EQ(bitstream.size(), 5u);
    // The length word is the bare image size, 300000, but the data includes the 4-byte trailer.
    // The 300004 bytes go out in 0x20000-byte chunks: 131072 + 131072 + 37860.
    EXPECT_EQ(bitstream[0].data, word(300000));
    const std::size_t sizes[] = {131072, 131072, 37860};
    std::vector<uint8_t> written;
    for (int i = 0; i < 3; ++i) {
        const WrittenRequest& w = bitstream[1 + i];
        EXPECT_EQ(w.address, kBitData + 0x20000 * i);
        EXPECT_EQ(w.mode, REQUEST_BULKWRITE);
        EXPECT_EQ(w.data.size(), sizes[i]);
        written.insert(written.end(), w.data.begin(), w.data.end());
    }
    std::vector<uint8_t> image = test::syntheticImage(test::kSyntheticImages[0]);
    const std::vector<uint8_t> trailer = word(0xB17A);
    image.insert(image.end(), trailer.begin(), trailer.end());
    EXPECT_TRUE(written == image);
    EXPECT_TRUE(log.contains("Write 131072 bytes, offset 0x20000 at 0x00390000"));
    EXPECT_TRUE(log.contains("Write 37860 bytes, offset 0x40000 at 0x00390000"));
    EXPECT_EQ(bitstream[4].data, word(updateCommandWord(kUpdateRequestBitstream)));
    EXPECT_TRUE(log.contains("Writing down bitstream request (5)"));

    u.report("/RAW/UPDATE/BUSY", 1);
    EXPECT_EQ(u.device->updateState(), DeviceDrumelUpdate::kBitstreamApplying);
    u.report("/RAW/UPDATE/BUSY", 0);
    EXPECT_EQ(u.device->updateState(), 0u);
}

TEST(DrumelUpdateTest, ErrorStopsAndTheSwitchRestarts) {
    Update u({37166, 38326, false});
    u.refresh(3);
    u.report("/RAW/UPDATE/BUSY", 1);
    u.report("/RAW/UPDATE/BUSY", 0);
    u.refresh(6);
    ASSERT_EQ(u.device->updateState(), DeviceDrumelUpdate::kBitstreamWaitBusy);
    test::LogCapture log;
    // ERROR 0 is ignored; a nonzero code is logged and drops the state to 0.
    u.report("/RAW/UPDATE/ERROR", 0);
    EXPECT_EQ(u.device->updateState(), DeviceDrumelUpdate::kBitstreamWaitBusy);
    u.report("/RAW/UPDATE/ERROR", 3);
    EXPECT_TRUE(log.contains("Firmware reported error 3"));
    EXPECT_EQ(u.device->updateState(), 0u);

    // A client's switch starts over with the firmware; zero does nothing.
    u.report("/SYSTEM/UPDATE", 0);
    EXPECT_EQ(u.device->updateState(), 0u);
    u.report("/SYSTEM/UPDATE", 1);
    // The switch restarts from the firmware length step even though the firmware was already
    // applied, so the next refresh writes the length word 10 again.
    EXPECT_EQ(u.device->updateState(), DeviceDrumelUpdate::kFirmwareLength);
    const std::size_t mark = u.writes().size();
    u.refresh();
    EXPECT_EQ(u.writes(mark).at(0).data, word(10));
}

TEST(DrumelUpdateTest, ProgressIsLoggedAboutEveryTenth) {
    Update u({37166, 38326, false});
    u.refresh(3);
    test::LogCapture log;
    // After 5% is logged, the next line waits until progress is about a tenth higher, so 12% is
    // skipped and 20% logged.
    for (double p : {0.05, 0.12, 0.2})
        u.report("/RAW/UPDATE/PROGRESS", p);
    std::vector<std::string> lines;
    for (const auto& r : log.records())
        lines.push_back(r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"Update progress 5%", "Update progress 20%"}));

    // The next request starts the threshold at 0 again.
    u.report("/RAW/UPDATE/BUSY", 1);
    // Moving to the bitstream request resets the threshold, so 5% is logged again.
    u.report("/RAW/UPDATE/BUSY", 0);
    u.refresh(6);
    log.clear();
    u.report("/RAW/UPDATE/PROGRESS", 0.05);
    EXPECT_EQ(log.count("Update progress 5%"), 1u);
}

TEST(DrumelUpdateTest, ClientSwitchWhileTheDeviceThreadRefreshes) {
    Update u({37167, 30400, false});
    // The client works on a shared clone of the source switch and fires its change callback, while
    // this thread refreshes and toggles BUSY. Restart exceptions are swallowed. The final state
    // must be no higher than kBitstreamApplying.
    auto sourceSwitch = u.device->sourceNodes.at(0xFF000100)->cloneShared();
    test::LogCapture quiet;
    std::atomic<bool> done{false};
    std::thread client([&] {
        for (int i = 0; i < 200; ++i) {
            sourceSwitch->setDouble(1, i);
            sourceSwitch->runChangeCallback();
        }
        done = true;
    });
    // The device thread: refresh passes and the instrument's BUSY answers.
    for (int i = 0; i < 2000 && !done; ++i) {
        u.device->refresh(i);
        try {
            u.report("/RAW/UPDATE/BUSY", i % 2);
        } catch (const QVDeviceException&) {
        }
    }
    client.join();
    EXPECT_LE(u.device->updateState(), uint32_t(DeviceDrumelUpdate::kBitstreamApplying));
}

// The update model inside an instrument's device thread: the data loop brings the register
// answers and runs the refresh on its statistics tick (every pass here, on a clock the test
// moves on).
struct UpdateThread {
    // The device thread runs on clockNs, which only its sleeps and pass() advance. The factory
    // lambda keeps the DeviceDrumelUpdate it builds in platform, so tests can read its update
    // state.
    explicit UpdateThread(Revisions r) {
        id->info.hwRev = r.bitstream;
        id->info.fwRev = r.firmware;
        DeviceTiming timing;
        timing.now = [this] { return clockNs.load(); };
        timing.sleep = [this](int64_t ns) { clockNs += ns; };
        timing.requestTimeoutSeconds = 1;
        impl = std::make_shared<impl::qvAsyncDeviceImpl>(
            "Device", &relay, options, id,
            [this](std::shared_ptr<DeviceID> made, GlobalState* state, const ServerOptions&) {
                platform = std::make_shared<DeviceDrumelUpdate>(std::move(made), state, link);
                return platform;
            },
            timing);
        // The facade gives the implementation its thread object (started or not).
        device = std::make_shared<qvAsyncDevice>(impl);
        // The encoded feature list is padded to 3200 bytes and queued as blocks, one batch each,
        // so that the connect finds the whole list.
        std::vector<uint8_t> features = test::simEncodeFeatureList(updateFeatures());
        features.resize(3200, 0);
        for (test::ScriptedRecord& block : test::featureBlocks(features))
            id->io->queueBatch({std::move(block)});
    }
    ~UpdateThread() {
        // Only a started thread is stopped; tests that drive impl directly never start it.
        if (started)
            test::stopAndWait(*device);
    }
    // Starts the device thread and waits (bounded) until it connected or ended.
    bool start() {
        started = true;
        // Polls every millisecond for up to 20 s, stopping early on connect or on thread end.
        device->start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!device->isConnected() && !device->isFinished() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return device->isConnected();
    }
    // One pass of the data loop over these register answers, on its statistics tick.
    void pass(uint32_t address = 0, uint32_t value = 0) {
        // An address of 0 queues an empty batch. Otherwise one word answer is queued with a rising
        // timestamp. The 2 s clock step makes each run() reach the statistics tick that calls
        // refresh.
        std::vector<test::ScriptedRecord> batch;
        if (address != 0) {
            test::ScriptedRecord r;
            r.address = address;
            r.payload = test::wordBytes({value});
            r.timeStamp = ++timestamp;
            batch.push_back(std::move(r));
        }
        id->io->queueBatch(std::move(batch));
        clockNs += 2'000'000'000;
        impl->run();
    }

    ServerOptions options;
    ThreadExceptionRelay relay;
    std::shared_ptr<test::TestDeviceID> id = std::make_shared<test::TestDeviceID>(8, 4, 1234);
    std::shared_ptr<test::RecordingDrumelLink> link = std::make_shared<test::RecordingDrumelLink>();
    std::shared_ptr<DeviceDrumelUpdate> platform;
    std::shared_ptr<impl::qvAsyncDeviceImpl> impl;
    std::shared_ptr<qvAsyncDevice> device;
    std::atomic<int64_t> clockNs{1'000'000'000};
    int64_t timestamp = 100;
    bool started = false;
};

TEST(DrumelUpdateThreadTest, FirmwareDoneIsLoggedBetweenTheStarLinesAndTheLoopGoesOn) {
    test::LogCapture log;
    UpdateThread t({37167, 30400, false});
    // pre() connects without starting the thread. The connect writes are counted, so only the
    // update's writes are checked afterwards.
    t.impl->pre();
    ASSERT_TRUE(t.impl->isConnected());
    const std::size_t connectWrites = t.id->io->writes().size();
    for (int i = 0; i < 4; ++i)
        t.pass();
    const auto writes = t.id->io->writes();
    ASSERT_EQ(writes.size(), connectWrites + 3);
    EXPECT_EQ(writes[connectWrites].address, kBit);
    EXPECT_EQ(writes[connectWrites + 1].address, kBitData);
    EXPECT_EQ(writes[connectWrites + 2].address, kBit + 4);
    EXPECT_EQ(writes[connectWrites + 2].mode, REQUEST_BULKWRITE);
    EXPECT_TRUE(writes[connectWrites + 2].flushed);

    // BUSY at 1 moves to applying. The fall to 0 logs the done message between two lines of 46
    // asterisks, without escaping run(). Later passes stay connected and write nothing more.
    t.pass(kBit + 8, 1);
    EXPECT_EQ(t.platform->updateState(), DeviceDrumelUpdate::kFirmwareApplying);
    EXPECT_EQ(log.count(std::string(46, '*')), 0u);
    t.pass(kBit + 8, 0);
    EXPECT_EQ(log.count(std::string(46, '*')), 2u);
    EXPECT_TRUE(log.contains("Detected done of firmware update. Will restart device thread."));
    EXPECT_EQ(t.platform->updateState(), 0u);
    // Connected in update mode, with nothing pending.
    EXPECT_NO_THROW(t.pass());
    EXPECT_TRUE(t.impl->isConnected());
    EXPECT_EQ(t.id->io->writes().size(), connectWrites + 3);
}

TEST(DrumelUpdateThreadTest, ClientSetsTheSwitchWhileTheDeviceThreadRuns) {
    test::LogCapture quiet;
    UpdateThread t({37166, 38326, false});
    ASSERT_TRUE(t.start());

    // The client thread restarts the update while the device thread writes it; the instrument
    // reports BUSY and PROGRESS meanwhile.
    SessionDataImpl session(NodeMap{});
    std::thread client([&] {
        for (int i = 0; i < 50; ++i) {
            // The client sets the switch through the implementation's set path 50 times, while
            // this thread feeds answers. Every third answer goes to the progress register and the
            // others to BUSY, alternating 0 and 1.
            t.impl->set("/dev1234/system/update", 1.0, false, session);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 200; ++i) {
        test::ScriptedRecord busy;
        busy.address = i % 3 == 0 ? kBit + 16 : kBit + 8;
        busy.payload = test::wordBytes({static_cast<uint32_t>(i % 2)});
        t.id->io->queueBatch({busy});
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    client.join();
    EXPECT_TRUE(test::stopAndWait(*t.device));
    // Cleared after the explicit stop, so the destructor does not stop again. More than three
    // writes shows the update went past its first request.
    t.started = false;
    EXPECT_GT(t.id->io->writes().size(), 3u);
}

}  // namespace
}  // namespace talvo
