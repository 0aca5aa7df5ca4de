/*
 * Tests the PCIe list against a fake driver and an injected sleep. An update opens each path,
 * sends one read request for the feature list, polls for the answer packages scripted for that
 * path, and parses the list into DeviceInfo. The tests check the value taken from each feature
 * tag, the zero and log line for a missing tag, the bound on polls when no usable answer comes,
 * recovery when an end marker arrives early, and which identities are rebuilt, kept or dropped. A
 * list change is logged only when the number of instruments changes.
 */
#include "io/DeviceList_PCIE.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/QVException.h"
#include "support/DevicePackets.h"
#include "support/FakePcieDriver.h"
#include "support/LogCapture.h"
#include "support/SimWire.h"

namespace talvo {
namespace {

using Bytes = std::vector<uint8_t>;
using test::simFeatureWords;

// Start of the message logged when identification fails; the cause is appended to it.
const std::string kReadFailure =
    "Failed to read feature list from the device. The device will be disabled. It will be "
    "restarted during the next update if possible ";

// A Pell feature list padded to the 3200 bytes the instrument sends.
Bytes pellFeatureList(uint32_t serial, const std::vector<std::string>& without = {}) {
    // The words match what the identification test expects: INTERFAC 0x00080008 gives 8 available
    // and 8 active, FW_VER's top bit is the factory flag above 38326, and DEV_SFC's two words form
    // 0x200000011, first word low. Naming tags in "without" drops them, so a test can check the
    // value used when a tag is missing.
    std::vector<test::SimFeatureRecord> records = {
        simFeatureWords("DEV_TYPE", {4}),          simFeatureWords("DEVICEID", {serial}),
        simFeatureWords("INTERFAC", {0x00080008}), simFeatureWords("FW_VER", {0x80000000u | 38326}),
        simFeatureWords("VERSION", {37167}),       simFeatureWords("SERV_VER", {21000}),
        simFeatureWords("DEV_SFC", {0x11, 0x2}),
    };
    std::vector<test::SimFeatureRecord> kept;
    for (const auto& r : records) {
        if (std::find(without.begin(), without.end(), r.name) == without.end()) {
            kept.push_back(r);
        }
    }
    Bytes list = test::simEncodeFeatureList(kept);
    // Zero padding brings the list to the full size the request asks for, 800 words.
    list.resize(kPcieFeatureListBytes, 0);
    return list;
}

// Instruments behind the fake driver: each path answers a read at address 0 with the package
// sequence scripted for it.
class PcieListTest : public ::testing::Test {
  protected:
    PcieListTest() {
        driver->paths = {};
        // Checks that each send is the 32-byte read request, then queues the replies scripted for
        // the path opened last, so each path's answers follow its own request.
        driver->onSend = [this](const Bytes& sent) {
            // One request package per send: a read of 800 words at address 0.
            ASSERT_EQ(sent.size(), 32u);
            EXPECT_EQ(loadLE<uint32_t>(&sent[24]), 800u);
            EXPECT_EQ(loadLE<uint32_t>(&sent[28]), uint32_t(REQUEST_READ));
            for (const Bytes& b : answers[driver->openedPaths.back()]) {
                driver->replies.push_back(b);
            }
        };
    }

    // One answer package with one block.
    Bytes package(const Bytes& payload, uint16_t flags = kSeqFlagLastBlock, uint32_t address = 3) {
        // Each package takes the next counter, so no two packages in a test carry the same
        // numbers. By default the block is flagged as the last one and sits at address 3, where
        // the tests put feature-list blocks.
        const uint16_t counter = counter_++;
        return test::devicePackage(0, 1000 + counter, counter, {{0, flags, address, payload}});
    }
    void present(const std::u16string& path, uint32_t serial) {
        driver->paths.push_back(path);
        answers[path] = {package(pellFeatureList(serial))};
    }
    DeviceUID uid(const std::u16string& path) const { return {8, 4, devicePathIndex(path)}; }

    std::shared_ptr<test::FakePcieDriver> driver = std::make_shared<test::FakePcieDriver>();
    std::map<std::u16string, std::vector<Bytes>> answers;
    std::vector<std::chrono::milliseconds> sleeps;
    // The list sleeps through this lambda, so the tests count polls from the recorded pauses
    // instead of waiting.
    DeviceList_PCIE list{driver, [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};

  private:
    uint16_t counter_ = 0;
};

TEST(PcieListSystemTest, WithoutDriverNothingIsListedAndTheListSaysSo) {
    test::LogCapture log;
    DeviceList_PCIE list;
    EXPECT_TRUE(log.contains("This system has no PCIe driver: no PCIe instrument will be listed."));
    log.clear();
    list.update();
    list.update();
    EXPECT_TRUE(list.getDeviceUIDs().empty());
    EXPECT_TRUE(log.records().empty());
}

TEST(PcieListSystemTest, IdentityOfAPath) {
    auto id = std::make_shared<DeviceID_DXLPCIE>(u"abc");
    EXPECT_EQ(id->uid, (DeviceUID{8, 4, 0xFB515711}));
    EXPECT_EQ(id->info.deviceType, 4u);
    EXPECT_EQ(id->getPath(), u"abc");
    EXPECT_TRUE(id->isValid());
    // No PCIe device can be opened here.
    EXPECT_THROW(id->createIO(), QVIOInternalException);
    DeviceID_DXLPCIE unowned(u"abc");
    EXPECT_THROW(unowned.createIO(), std::bad_weak_ptr);
}

TEST_F(PcieListTest, NewInstrumentIsIdentifiedFromItsFeatureList) {
    present(u"pcie-0", 4711);
    test::LogCapture log;
    list.update();
    auto id = list.getDeviceId(uid(u"pcie-0"));
    const DeviceInfo& info = id->info;
    EXPECT_EQ(info.serial, 4711u);
    EXPECT_EQ(info.deviceType, 4u);
    EXPECT_EQ(info.available, 8u);
    EXPECT_EQ(info.active, 8u);
    EXPECT_EQ(info.fwRev, 38326u);
    EXPECT_TRUE(info.fwFactory);
    EXPECT_EQ(info.hwRev, 37167u);
    EXPECT_FALSE(info.hwFactory);
    EXPECT_EQ(info.minServVer, 21000u);
    EXPECT_EQ(info.sfc, 0x200000011u);
    EXPECT_EQ(info.flLength, 800u);
    EXPECT_EQ(info.infoVersion, 0u);
    EXPECT_TRUE(log.contains("Device was just plugged in."));
    EXPECT_TRUE(log.contains(info.toString()));
    EXPECT_TRUE(log.contains("Device list change ..."));
    EXPECT_TRUE(log.contains("Device serial 4711, version 0"));
    // The answer arrives at the second poll: the first only starts the reads.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(10))));
    EXPECT_EQ(driver->sent.size(), 1u);
}

TEST_F(PcieListTest, MissingTagsCountAsZero) {
    const struct {
        const char* tag;
        uint32_t DeviceInfo::*field;
    } cases[] = {{"SERV_VER", &DeviceInfo::minServVer},
                 {"DEV_TYPE", &DeviceInfo::deviceType},
                 {"DEVICEID", &DeviceInfo::serial}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        test::LogCapture log;
        const Bytes list = pellFeatureList(99, {c.tag});
        // pcieDeviceInfo parses a raw list directly; a 10-byte buffer throws instead of giving
        // zeros.
        const DeviceInfo info = pcieDeviceInfo(list.data(), list.size());
        EXPECT_EQ(info.*c.field, 0u);
        EXPECT_EQ(log.count("Feature '" + std::string(c.tag) + "' not found."), 1u)
            << "the look-up logs the missing tag";
    }
    const Bytes cut(10, 0);
    EXPECT_THROW(pcieDeviceInfo(cut.data(), cut.size()), QVIOInternalException);
}

TEST_F(PcieListTest, SilentInstrumentIsDroppedAfterFiveEmptyPolls) {
    driver->paths = {u"pcie-0"};
    test::LogCapture log;
    list.update();
    EXPECT_TRUE(list.getDeviceUIDs().empty());
    // With no answer scripted, all five polls come back empty; the path is then dropped, the read
    // failure is logged and no list change is reported.
    EXPECT_EQ(sleeps.size(), 5u);
    EXPECT_TRUE(log.contains(kReadFailure + "Error reading feature list"));
    EXPECT_FALSE(log.contains("Device list change ..."));
}

TEST_F(PcieListTest, EndMarkerBeforeTheWholeListDropsWhatWasGathered) {
    driver->paths = {u"pcie-0"};
    const Bytes full = pellFeatureList(5);
    // The first package holds only 400 bytes but carries the last-block flag, so that partial list
    // is dropped with one log line; the full second package still identifies serial 5.
    answers[u"pcie-0"] = {package(Bytes(full.begin(), full.begin() + 400)), package(full)};
    test::LogCapture log;
    list.update();
    EXPECT_EQ(log.count("Feature list block with end marker before end of feature list."), 1u);
    EXPECT_EQ(list.getDeviceId(uid(u"pcie-0"))->info.serial, 5u);
    EXPECT_EQ(list.getDeviceId(uid(u"pcie-0"))->info.flLength, 800u);
}

TEST_F(PcieListTest, BlocksOfOtherAddressesAreSkippedAndBounded) {
    driver->paths = {u"pcie-0"};
    // An instrument that keeps sending other blocks: every poll delivers records, none of them
    // the feature list, and the identification still ends.
    for (int i = 0; i < 2 * int(kPcieFeatureListMaximumPolls); ++i) {
        // Flags 0 and address 0x101 make blocks that are not the feature list. Twice as many are
        // scripted as polls allowed, so the poll bound ends the identification, not the end of the
        // script.
        answers[u"pcie-0"].push_back(package(Bytes(400, 1), 0, 0x100 | 1));
    }
    test::LogCapture log;
    list.update();
    EXPECT_EQ(sleeps.size(), kPcieFeatureListMaximumPolls);
    EXPECT_TRUE(log.contains(kReadFailure + "Error reading feature list"));
    EXPECT_TRUE(list.getDeviceUIDs().empty());
}

TEST_F(PcieListTest, InstrumentThatCannotBeOpenedIsLeftOut) {
    present(u"pcie-0", 1);
    present(u"pcie-1", 2);
    driver->refused = {u"pcie-0"};
    test::LogCapture log;
    list.update();
    EXPECT_TRUE(log.contains(kReadFailure +
                             "The specified device could not be found. Was it disconnected "
                             "meanwhile?"));
    // The refused path is logged and left out while the other one is still identified; after the
    // refusal is cleared, both are listed at the next update.
    EXPECT_EQ(list.getDeviceUIDs(), std::list<DeviceUID>{uid(u"pcie-1")});
    // Tried again at the next update.
    driver->refused.clear();
    list.update();
    EXPECT_EQ(list.getDeviceUIDs().size(), 2u);
}

TEST_F(PcieListTest, IdleIdentityIsRebuiltAndOneInUseIsKept) {
    present(u"pcie-0", 7);
    list.update();
    std::shared_ptr<DeviceID> first = list.getDeviceId(uid(u"pcie-0"));
    std::weak_ptr<DeviceID> firstWeak = first;
    first.reset();

    test::LogCapture log;
    // Once the test lets go, the identity is rebuilt from a fresh read, which is a second open,
    // and the old object goes away with the old map.
    list.update();
    EXPECT_TRUE(log.contains("Device 7 was removed or never used."));
    EXPECT_EQ(driver->openedPaths.size(), 2u);
    EXPECT_TRUE(firstWeak.expired()) << "the old identity goes with the old map";

    std::shared_ptr<DeviceID> held = list.getDeviceId(uid(u"pcie-0"));
    log.clear();
    list.update();
    // While the test holds a copy, the path is not opened again and the same object is returned;
    // the count in the log line is 2 at that point.
    EXPECT_TRUE(log.contains("Device 7 is used (2) -> Do not access."));
    EXPECT_EQ(driver->openedPaths.size(), 2u) << "an instrument in use is not read";
    EXPECT_EQ(list.getDeviceId(uid(u"pcie-0")), held);

    // Marking it invalid makes the next update drop it, with a log line naming its key.
    held->setValid(false);
    list.update();
    EXPECT_TRUE(
        log.contains("The device DEV7 was marked invalid. Will remove it from the detected "
                     "devices."));
    EXPECT_TRUE(list.getDeviceUIDs().empty());
}

TEST_F(PcieListTest, OnlyAChangeInTheNumberOfInstrumentsIsLogged) {
    present(u"pcie-0", 10);
    present(u"pcie-1", 11);
    list.update();

    driver->paths = {u"pcie-1"};
    test::LogCapture log;
    list.update();
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
        if (r.message.rfind("Device serial", 0) == 0 ||
            r.message.find("...") != std::string::npos) {
            lines.push_back(r.message);
        }
    }
    const std::string d0 = "Device serial 10, version 0";
    const std::string d1 = "Device serial 11, version 0";
    // The old map in DeviceUID order, then the new one.
    const bool zeroFirst = uid(u"pcie-0") < uid(u"pcie-1");
    const std::vector<std::string> expected = {"Device list change ...", zeroFirst ? d0 : d1,
                                               zeroFirst ? d1 : d0, "... updated to ...", d1};
    EXPECT_EQ(lines, expected);

    // pcie-2 replaces pcie-1, so the count stays at one and no change is logged even though the
    // instrument differs.
    present(u"pcie-2", 12);
    driver->paths = {u"pcie-2"};
    log.clear();
    list.update();
    EXPECT_FALSE(log.contains("Device list change ..."));
    EXPECT_EQ(list.getDeviceUIDs(), std::list<DeviceUID>{uid(u"pcie-2")});
}

}  // namespace
}  // namespace talvo
