#pragma once
// A Pell instrument in update mode outside a device thread: the update device model over a
// recording transport, with chosen revisions and a feature list that has the update registers
// (block BIT at kUpdateBitBase). The test plays the instrument's register answers and reads
// what the refresh wrote.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/DeviceDrumelUpdate.h"
#include "nodes/GlobalState.h"
#include "support/FakePlatform.h"
#include "support/LogCapture.h"

namespace talvo::test {

// Base address of the BIT block in the reference feature list.
constexpr uint32_t kUpdateBitBase = 0x10000 * (DeviceBase::BIT + 1);

struct UpdateRevisions {
    uint32_t bitstream = kEmbeddedBitstreamRevisionPell;
    uint32_t firmware = kEmbeddedFirmwareRevisionPell;
    bool factory = false;
};

inline std::vector<SimFeatureRecord> updateFeatures(uint16_t bitVersion = 2) {
    auto records = referenceFeatures(1, 38000);
    setFeature(records, simFeaturePayload("BIT", kUpdateBitBase, 0x400, 1, bitVersion));
    return records;
}

struct DrumelUpdateHarness {
    explicit DrumelUpdateHarness(UpdateRevisions r,
                                 const std::vector<SimFeatureRecord>& features = updateFeatures()) {
        id->info.hwRev = r.bitstream;
        id->info.fwRev = r.firmware;
        id->info.fwFactory = r.factory;
        device = std::make_shared<DeviceDrumelUpdate>(id, &state, link);
        device->setSerial(1234);
        device->parseFeatureList(simEncodeFeatureList(features));
        device->registerNodes(host);
    }

    std::shared_ptr<NodeBase> find(const std::string& suffix) const {
        for (const auto& entry : device->nodes) {
            if (entry.second->path == "/DEV1234" + suffix)
                return entry.second;
        }
        return nullptr;
    }
    // The instrument reports a register value, as the data loop's append does.
    void report(const std::string& suffix, double value) {
        auto node = find(suffix);
        ASSERT_NE(node, nullptr) << suffix;
        node->setDouble(value, ++timestamp);
        node->runChangeCallback();
    }
    // What the device wrote, from the `from`th write on.
    std::vector<WrittenRequest> writes(std::size_t from = 0) {
        std::vector<WrittenRequest> all = id->io->writes();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    // Refreshes until the step's writes are done (a bounded number of passes).
    void refresh(int passes = 1) {
        for (int i = 0; i < passes; ++i)
            device->refresh(timestamp);
    }

    GlobalState state;
    std::shared_ptr<TestDeviceID> id = std::make_shared<TestDeviceID>(8, 4, 1234);
    std::shared_ptr<RecordingDrumelLink> link = std::make_shared<RecordingDrumelLink>();
    RecordingNodeHost host;
    std::shared_ptr<DeviceDrumelUpdate> device;
    uint64_t timestamp = 0;
};

// An update whose firmware image cannot be produced: a few refresh passes stop it at its first
// step, with the reason (`why`) logged and nothing written to the instrument.
inline void expectStopsBeforeAnyWrite(DrumelUpdateHarness& u, const std::string& why) {
    ASSERT_EQ(u.device->updateState(), DeviceDrumelUpdate::kFirmwareLength);
    LogCapture log;
    u.refresh(5);
    EXPECT_TRUE(log.contains(why));
    EXPECT_TRUE(log.contains("Update stopped: no firmware image could be written."));
    EXPECT_FALSE(log.contains("Writing down firmware data"));
    EXPECT_EQ(u.device->updateState(), 0u);
    EXPECT_EQ(u.writes().size(), 0u);
}

}  // namespace talvo::test
