// Impedance modules under two threads at once, as in a running server: the device thread hands
// out samples, processes them, reports instrument values and runs the periodic updates, while a
// client's thread sets random IMPS nodes and uploads calibrations. Bounded; meant for
// ThreadSanitizer as much as for the assertions.
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "devices/DeviceSelvane.h"
#include "modules/ServerModuleImpedance.h"
#include "nodes/DeviceTexts.h"
#include "nodes/GlobalState.h"
#include "nodes/Node.h"
#include "support/CalibrationFixtures.h"
#include "support/FakePlatform.h"
#include "support/LogCapture.h"
#include "support/TestDevice.h"

namespace talvo {
namespace {

// The device implementation over the device model's own node map, so that the module wrappers
// and the client's sets meet the same nodes under the implementation's lock.
class ImpedanceDeviceImpl : public test::TestDeviceImpl {
  public:
    void adopt(const NodeMap& map) {
        for (const auto& [address, node] : map) {
            nodes[address] = node;
            pathIndex[node->path] = address;
        }
    }
};

struct SetChoice {
    const char* path;  // below /DEV1234/IMPS/n/
    std::vector<double> values;
};

const std::vector<SetChoice>& choices() {
    static const std::vector<SetChoice> list = {
        {"ENABLE", {0, 1, 1}},
        {"MODE", {0, 1, 2}},
        {"MODEL", {0, 3, 8, 12}},
        {"FREQ", {0, 1000, 5e4, 2e6}},
        {"AUTO/INPUTRANGE", {0, 1, 2, 4}},
        {"IMPEDANCERANGE", {0, 2, 5}},
        {"CURRENT/INPUTSELECT", {0, 1, 9}},
        {"VOLTAGE/INPUTSELECT", {0, 1, 9}},
        {"DEMOD/ORDER", {1, 8, 9}},
        {"APPLICATION", {0, 1, 3}},
        {"BIAS/ENABLE", {0, 1}},
        {"BIAS/VALUE", {0, 0.5}},
        {"CALIB/USER/ENABLE", {0, 1}},
        {"CALIB/INTERNAL/ENABLE", {0, 1}},
        {"AUTO/OUTPUT", {0, 1}},
        {"AUTO/SUPPRESS", {0, 1}},
        {"AC", {0, 1}},
        {"OUTPUT/AMPLITUDE", {0.1, 0.3}},
        {"MAXBANDWIDTH", {10, 100}},
        {"CONFIDENCE/SUPPRESSION/RATIO", {0.5, 100}},
    };
    return list;
}

TEST(ImpedanceConcurrencyTest, DeviceThreadAndClientThreadMeetInTheModules) {
    test::LogCapture quiet;
    GlobalState state;
    auto id = std::make_shared<test::TestDeviceID>(2, kFamilyVorn, 1234);
    auto device = std::make_shared<DeviceSelvane>(id, &state);
    std::vector<test::SimFeatureRecord> list = test::referenceFeatures(2, 38985, 0x8000);
    test::setFeature(list, test::simFeaturePayload("DEMOD", 0x22000, 0x400, 4));
    device->setSerial(1234);
    device->parseFeatureList(test::simEncodeFeatureList(list));
    auto impl = std::make_shared<ImpedanceDeviceImpl>();
    device->registerNodes(*impl);
    impl->adopt(device->nodes);
    ASSERT_EQ(state.modules.size(), 2u);
    std::shared_ptr<NodeBase> sigInMax;
    for (const auto& entry : device->nodes) {
        if (entry.second->path == "/DEV1234/SIGINS/0/MAX")
            sigInMax = entry.second;
    }
    ASSERT_NE(sigInMax, nullptr);

    std::vector<uint8_t> calibration;
    test::goldenCalibration().writeCalibTraceJSON(calibration);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::atomic<bool> clientDone{false};
    std::atomic<int> failures{0};
    std::thread client([&] {
        std::mt19937 random(seed);
        for (int i = 0; i < 3000; ++i) {
            const auto& choice = choices()[random() % choices().size()];
            const uint64_t channel = random() % 2;
            const double value = choice.values[random() % choice.values.size()];
            try {
                if (random() % 50 == 0) {
                    state.modules[channel]->onChangeVector(random() % 2
                                                               ? NODEKIND_IMP_CALIB_USER_DATA
                                                               : NODEKIND_IMP_CALIB_INTERNAL_DATA,
                                                           channel, 0, calibration);
                    continue;
                }
                const std::string path =
                    "/DEV1234/IMPS/" + std::to_string(channel) + "/" + choice.path;
                impl->setNodeDouble(impl->lookupNode(path), value);
            } catch (...) {
                ++failures;
            }
        }
        clientDone = true;
    });

    // The device thread: samples of all four demodulators, processing, an instrument report and
    // the periodic update, until the client is done (and at least a few rounds).
    std::mt19937 random(seed + 1);
    SingleDemodDeviceVorn sample;
    uint64_t rounds = 0;
    try {
        while ((!clientDone || rounds < 200) && rounds < 200000) {
            ++rounds;
            sample.timestamp += 1000;
            sample.frequency = 1000.0;
            sample.x = 0.001 * (1 + random() % 100);
            sample.y = -0.0005;
            if (state.modulesActive.load()) {
                for (uint64_t d = 0; d < 4; ++d) {
                    for (const auto& module : state.modules)
                        module->pushDemodSample(sample, d);
                }
                for (const auto& module : state.modules)
                    module->processSamples();
            }
            // An instrument value arrives (instrument nodes change on this thread only).
            sigInMax->setDouble(0.1 * (random() % 11), 0);
            sigInMax->runChangeCallback();
            for (const auto& module : state.modules)
                module->periodicUpdate();
        }
    } catch (...) {
        ++failures;
    }
    client.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(rounds, 200u);
    // Every module ends with its output holder in place and answers its enable state.
    for (const auto& module : state.modules) {
        EXPECT_NE(module->output(), nullptr);
        module->isActive();
    }
}

}  // namespace
}  // namespace talvo
