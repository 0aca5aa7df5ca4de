// The device side of the impedance modules: modules and IMPS nodes per channel, the forwarders
// and the target maps.
#include <algorithm>

#include <gtest/gtest.h>

#include "devices/DeviceDrumel.h"
#include "devices/DeviceSelvane.h"
#include "modules/ServerModuleImpedance.h"
#include "nodes/DeviceTexts.h"
#include "nodes/GlobalState.h"
#include "nodes/Node.h"
#include "support/FakePlatform.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

constexpr uint64_t kImpedanceOptionWord = 0x8000;  // option 15 on both platforms

// Builds one instrument of the given family from the reference feature list. The DEMOD entry is
// overwritten so the demodulator count is the one under check, and the nodes are registered with a
// recording host. Pell gets a DeviceDrumel with a recording link; every other family gets a
// DeviceSelvane.
struct Device {
    Device(uint16_t family, uint32_t demods, uint64_t optionWord = kImpedanceOptionWord) {
        std::vector<test::SimFeatureRecord> list = test::referenceFeatures(2, 38985, optionWord);
        // setFeature replaces the DEMOD record, so only its instance count differs from the
        // reference list.
        test::setFeature(list, test::simFeaturePayload("DEMOD", 0x22000, 0x400, demods));
        id = std::make_shared<test::TestDeviceID>(2, family, 1234);
        if (family == kFamilyPell) {
            device = std::make_shared<DeviceDrumel>(id, &state,
                                                    std::make_shared<test::RecordingDrumelLink>());
        } else {
            device = std::make_shared<DeviceSelvane>(id, &state);
        }
        device->setSerial(1234);
        // The feature list must be parsed before registerNodes, because registration builds the
        // node tree from the parsed blocks.
        device->parseFeatureList(test::simEncodeFeatureList(list));
        device->registerNodes(host);
    }
    // Linear scan over the node map, which is keyed by address; returns nullptr when no node has
    // the path.
    std::shared_ptr<NodeBase> find(const std::string& path) const {
        for (const auto& entry : device->nodes) {
            if (entry.second->path == path)
                return entry.second;
        }
        return nullptr;
    }
    std::size_t impsNodes(const NodeMap& map) const {
        return std::count_if(map.begin(), map.end(), [](const auto& entry) {
            // find(...) == 0 means the path starts with the IMPS prefix of serial 1234.
            return entry.second->path.find("/DEV1234/IMPS/") == 0;
        });
    }

    // Constructed before every other member and destroyed after them, so it spans both building
    // and tearing down the device.
    test::LogCapture quiet;
    // The device keeps a pointer to this state. Members are destroyed in reverse order, so the
    // device goes before the state it points to.
    GlobalState state;
    std::shared_ptr<test::TestDeviceID> id;
    test::RecordingNodeHost host;
    std::shared_ptr<DeviceBase> device;
};

// Eight demodulators give four impedance modules. Each module brings 58 IMPS nodes, so there are
// 232 in both sourceNodes and nodes.
TEST(ImpedanceSetupTest, OneModuleAndOneNodeBlockPerChannel) {
    Device vorn(kFamilyVorn, 8);
    ASSERT_EQ(vorn.state.modules.size(), 4u);
    EXPECT_EQ(vorn.impsNodes(vorn.device->sourceNodes), 232u);
    EXPECT_EQ(vorn.impsNodes(vorn.device->nodes), 232u);
    const auto freq = vorn.find("/DEV1234/IMPS/3/FREQ");
    ASSERT_NE(freq, nullptr);
    // Channel n starts at 0xF0100000 + n * 0x200. FREQ sits 0x50 in, so channel 3's FREQ is at
    // 0xF0100650.
    EXPECT_EQ(freq->address, 0xF0100000u + 3 * 0x200 + 0x50);
    EXPECT_EQ(freq->index, 3u);
    EXPECT_NE(dynamic_cast<Node<FreqNodeDeviceVorn>*>(freq.get()), nullptr);
    struct Row {
        const char* path;
        uint32_t offset;
        uint32_t flags;
        double value;
    } rows[] = {{"ENABLE", 0x00, 1, 0},
                {"VOLTAGE/DEMODSELECT", 0x14, 9, 0},
                {"DEMOD/ORDER", 0x38, 1, 3},
                {"DEMOD/TIMECONSTANT", 0x3C, 1, 0.0008f},
                {"CALIB/USER/STORE", 0x80, 17, 0},
                {"CONFIDENCE/UNDERFLOW/RATIO", 0x6C, 1, 10000},
                {"AC", 0xE4, 1, 0},
                {"OMEGASUPPRESSION", 0xF4, 1, 0}};
    for (const Row& r : rows) {
        const auto node = vorn.find(std::string("/DEV1234/IMPS/1/") + r.path);
        ASSERT_NE(node, nullptr) << r.path;
        // Offsets are relative to channel 1's base 0xF0100200.
        EXPECT_EQ(node->address, 0xF0100200u + r.offset) << r.path;
        EXPECT_EQ(node->flags, r.flags) << r.path;
        EXPECT_EQ(node->getDouble(), r.value) << r.path;
    }
    const auto sample = vorn.find("/DEV1234/IMPS/0/SAMPLE");
    ASSERT_NE(sample, nullptr);
    // SAMPLE has flags 13 and no change callback, so writes to it reach no module.
    EXPECT_EQ(sample->flags, 13u);
    EXPECT_FALSE(sample->changeCallback);
    EXPECT_NE(dynamic_cast<Node<ImpedanceDeviceAll>*>(sample.get()), nullptr);
    EXPECT_NE(
        dynamic_cast<Node<VectorDeviceAll>*>(vorn.find("/DEV1234/IMPS/2/CALIB/USER/DATA").get()),
        nullptr);
    EXPECT_NE(
        dynamic_cast<Node<StringDeviceAll>*>(vorn.find("/DEV1234/IMPS/2/CALIB/USER/INFO").get()),
        nullptr);
    // Every module has an impedance output holder.
    for (const auto& module : vorn.state.modules)
        EXPECT_NE(dynamic_cast<TargetNodeWrapperImpedance*>(module->output().get()), nullptr);
}

// The Vorn cases show half the demodulator count, rounded down: 7 give 3, 1 gives 0. Pell with 8
// demodulators still gets only 2 modules. Without the option word there are none. Each module adds
// 58 IMPS nodes.
TEST(ImpedanceSetupTest, ModulesOnlyBelowBothLimits) {
    struct Case {
        uint16_t family;
        uint32_t demods;
        uint64_t options;
        std::size_t modules;
    } cases[] = {{kFamilyVorn, 1, kImpedanceOptionWord, 0},
                 {kFamilyVorn, 7, kImpedanceOptionWord, 3},
                 {kFamilyVorn, 8, 0, 0},
                 {kFamilyPell, 8, kImpedanceOptionWord, 2},
                 {kFamilyPell, 2, kImpedanceOptionWord, 1}};
    for (const Case& c : cases) {
        Device device(c.family, c.demods, c.options);
        EXPECT_EQ(device.state.modules.size(), c.modules) << c.family << ' ' << c.demods;
        EXPECT_EQ(device.impsNodes(device.device->nodes), 58 * c.modules);
    }
}

// Four demodulators give two modules. Both target maps hold SIGINS/0/IMP50, yet the instrument is
// asked for it once.
TEST(ImpedanceSetupTest, TargetMapsAskTheInstrumentOncePerPath) {
    Device vorn(kFamilyVorn, 4);
    ASSERT_EQ(vorn.state.modules.size(), 2u);
    const auto imp50 = vorn.find("/DEV1234/SIGINS/0/IMP50");
    ASSERT_NE(imp50, nullptr);
    std::size_t reads = 0;
    for (const test::WrittenRequest& w : vorn.id->io->writes())
        reads += w.address == imp50->address && w.mode == REQUEST_READ;
    EXPECT_EQ(reads, 1u);
    for (const auto& module : vorn.state.modules) {
        const auto& map = *module->targetMap();
        EXPECT_EQ(map.count("/DEV1234/SIGINS/0/IMP50"), 1u);
        EXPECT_EQ(map.count("/DEV1234/IMPS/1/ENABLE"), 1u);
        // Selvane instruments have no range-step nodes: simply absent.
        EXPECT_EQ(map.count("/DEV1234/RAW/SIGINS/0/RANGESTEP/MINRANGE"), 0u);
    }
    // IMPS nodes are server-held: never asked for.
    const auto enable = vorn.find("/DEV1234/IMPS/1/ENABLE");
    // No request of any kind carries the IMPS ENABLE address.
    for (const test::WrittenRequest& w : vorn.id->io->writes())
        EXPECT_NE(w.address, enable->address);
}

// A recording module whose enable state the test sets.
class EnableModule : public test::RecordingModule {
  public:
    // isActive reports the field, so each case sets whether the module counts as enabled.
    bool isActive() override { return active; }
    bool active = false;
};

// onChangeModEnable sends the enable to every module in the state. When the aggregate enable
// changes, it also sends a global-enable call to the module passed in and updates modulesActive.
TEST(ImpedanceSetupTest, EnableReachesEveryModuleAndTheEnabledChannelHearsTheGlobalState) {
    Device vorn(kFamilyVorn, 4);
    auto m0 = std::make_shared<EnableModule>();
    auto m1 = std::make_shared<EnableModule>();
    vorn.state.modules = {m0, m1};
    auto node = vorn.find("/DEV1234/IMPS/1/ENABLE");
    node->setDouble(1, 0);
    m1->active = true;
    // m1 is passed as the node's own module with index 1; m0 only hears the plain enable.
    vorn.device->onChangeModEnable(*node, m1, 1);
    ASSERT_EQ(m0->calls.size(), 1u);
    EXPECT_EQ(m0->calls[0].kind, NODEKIND_IMP_ENABLE);
    EXPECT_EQ(m0->calls[0].index, 1u);
    // Two calls for m1: the enable first, then the global enable carrying 1.
    ASSERT_EQ(m1->calls.size(), 2u);
    EXPECT_EQ(m1->calls[1].kind, NODEKIND_IMP_GLOBAL_ENABLE);
    EXPECT_EQ(m1->calls[1].value, 1.0);
    EXPECT_TRUE(vorn.state.modulesActive.load());
    // Off again with the other module still off: the global state follows.
    node->setDouble(0, 0);
    m1->active = false;
    m1->calls.clear();
    vorn.device->onChangeModEnable(*node, m1, 1);
    ASSERT_EQ(m1->calls.size(), 2u);
    EXPECT_EQ(m1->calls[1].kind, NODEKIND_IMP_GLOBAL_ENABLE);
    EXPECT_EQ(m1->calls[1].value, 0.0);
    EXPECT_FALSE(vorn.state.modulesActive.load());
    // No change of the global state: no kind 2.
    m1->calls.clear();
    // modulesActive is already false, so only the enable call is made.
    vorn.device->onChangeModEnable(*node, m1, 1);
    EXPECT_EQ(m1->calls.size(), 1u);
}

TEST(ImpedanceSetupTest, OwnAndAllModuleForwarding) {
    Device vorn(kFamilyVorn, 4);
    test::LogCapture log;
    auto m0 = std::make_shared<EnableModule>();
    auto m1 = std::make_shared<EnableModule>();
    vorn.state.modules = {m0, m1};
    // AUTO/OUTPUT of channel 0 reaches every module.
    auto autoOutput = vorn.find("/DEV1234/IMPS/0/AUTO/OUTPUT");
    autoOutput->setDouble(1, 0);
    // A channel-0 AUTO/OUTPUT change is sent as a Bool to all modules, not only to channel 0's.
    autoOutput->runChangeCallback();
    for (const auto& m : {m0, m1}) {
        ASSERT_EQ(m->calls.size(), 1u);
        EXPECT_EQ(m->calls[0].member, "Bool");
        EXPECT_EQ(m->calls[0].kind, NODEKIND_IMP_AUTO_OUTPUT);
        EXPECT_EQ(m->calls[0].index, 0u);
    }
    // An own-module forwarder reaches its module only, with the unsigned value and a debug line.
    auto mode = vorn.find("/DEV1234/IMPS/0/MODE");
    // The largest 32-bit unsigned value, used to show it is forwarded and logged unsigned rather
    // than as -1.
    mode->setDouble(4294967295.0, 0);
    m0->calls.clear();
    m1->calls.clear();
    // The own-module integer forwarder calls only the module it is given and logs one debug line
    // with node, indices and value.
    DeviceBase::onChangeModInteger(*mode, m0, NODEKIND_IMP_MODE, 0, 0);
    ASSERT_EQ(m0->calls.size(), 1u);
    EXPECT_EQ(m0->calls[0].value, 4294967295.0);
    EXPECT_TRUE(m1->calls.empty());
    EXPECT_EQ(log.count("onChangeModInteger: node=/DEV1234/IMPS/0/MODE, index=0, index2=0, "
                        "val=4294967295"),
              1u);
    auto data = vorn.find("/DEV1234/IMPS/0/CALIB/USER/DATA");
    // The vector forwarder also logs a debug line, with its own formatting of the value.
    DeviceBase::onChangeModVector(*data, m0, NODEKIND_IMP_CALIB_USER_DATA, 0, 0);
    EXPECT_TRUE(
        log.contains("onChangeModVector: node=/DEV1234/IMPS/0/CALIB/USER/DATA, index=0, "
                     "index2=0, val=0x 0"));
}

}  // namespace
}  // namespace talvo
