// The Selvane and Drumel node trees: golden dumps of two reference feature lists per
// platform, the counts, the cases that rules decide, the callbacks and the Drumel refresh.
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "devices/DeviceDrumel.h"
#include "devices/DeviceSelvane.h"
#include "devices/NodeTable.h"
#include "foundation/QVException.h"
#include "nodes/DeviceTexts.h"
#include "nodes/GlobalState.h"
#include "nodes/Node.h"
#include "nodes/TextValues.h"
#include "support/FakePlatform.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using test::SimFeatureRecord;

struct Tree {
    Tree(uint16_t family, const std::vector<SimFeatureRecord>& list, uint32_t serial,
         const NicSettings& nic = {}) {
        id = std::make_shared<test::TestDeviceID>(2, family, serial);
        id->info.host = "10.0.0.7";
        link = std::make_shared<test::RecordingDrumelLink>();
        link->arrive(nic);
        if (family == kFamilyPell)
            device = std::make_shared<DeviceDrumel>(id, &state, link);
        else
            device = std::make_shared<DeviceSelvane>(id, &state);
        device->setSerial(serial);
        device->parseFeatureList(test::simEncodeFeatureList(list));
        device->registerNodes(host);
    }

    std::shared_ptr<NodeBase> find(const std::string& path) const {
        for (const auto& entry : device->nodes) {
            if (entry.second->path == path)
                return entry.second;
        }
        return nullptr;
    }
    bool has(const std::string& path) const { return find(path) != nullptr; }
    std::size_t countPaths(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& entry : device->nodes)
            n += entry.second->path.find(part) != std::string::npos;
        return n;
    }

    GlobalState state;
    std::shared_ptr<test::TestDeviceID> id;
    std::shared_ptr<test::RecordingDrumelLink> link;
    test::RecordingNodeHost host;
    std::shared_ptr<DeviceBase> device;
};

NicSettings sampleNic() {
    NicSettings nic;
    nic.address = "192.168.1.20";
    nic.mask = "255.255.255.0";
    nic.gateway = "192.168.1.1";
    nic.macAddress = "00:11:22:33:44:55";
    nic.mode = 1;
    nic.defaultAddress = "192.168.1.10";
    nic.defaultMask = "255.255.0.0";
    nic.defaultGateway = "192.168.1.254";
    return nic;
}

// The dump is compared with the committed file; TALVO_UPDATE_GOLDEN=1 rewrites it.
void checkGolden(const std::string& name, const std::string& dump) {
    const std::string path = std::string(TALVO_GOLDEN_DIR) + "/" + name;
    if (std::getenv("TALVO_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path) << dump;
        return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_TRUE(expected.str() == dump) << name << " differs; rerun with TALVO_UPDATE_GOLDEN=1 "
                                        << "and review the diff";
}

std::string dump(Tree& tree) {
    test::RecordingModule module;
    tree.state.modules.push_back(std::shared_ptr<ServerModuleBase>(&module, [](auto*) {}));
    const std::string text =
        test::dumpNodes(*tree.device, tree.device->nodes, module, tree.link.get());
    tree.state.modules.clear();
    return text;
}

TEST(NodeTreeGolden, Selvane) {
    test::LogCapture quiet;
    Tree full(kFamilyVorn, test::referenceFeatures(2, 38985, 0, 5), 2044);
    checkGolden("selvane_full.txt", dump(full));
    Tree least(kFamilyVorn, test::referenceFeatures(0, 38985), 2044);
    checkGolden("selvane_least.txt", dump(least));
}

TEST(NodeTreeGolden, Drumel) {
    test::LogCapture quiet;
    Tree full(kFamilyPell, test::referenceFeatures(2, 38985, 0, 7), 1234, sampleNic());
    checkGolden("drumel_full.txt", dump(full));
    Tree least(kFamilyPell, test::referenceFeatures(0, 38985), 1234);
    checkGolden("drumel_least.txt", dump(least));
}

TEST(NodeTreeCounts, Selvane) {
    test::LogCapture quiet;
    Tree tree(kFamilyVorn, test::referenceFeatures(2, 38985, 0, 5), 2044);
    EXPECT_EQ(tree.countPaths("/RAW/CALIBRATION/SIGINS/"), 4608u);
    EXPECT_EQ(tree.countPaths("/RAW/CALIBRATION/SIGOUTS/"), 24u);
    const uint32_t sysmon = tree.device->baseAddress(DeviceBase::SYSMON);
    std::size_t physical = 0;
    std::size_t serverInfo = 0;
    for (const auto& [address, node] : tree.device->nodes) {
        physical += address >= sysmon && address < sysmon + 0x400;
        serverInfo += node->flags == 0x9 && !(address >= 0xF0010000 && address <= 0xF0010030);
    }
    EXPECT_EQ(physical, 75u);
    EXPECT_EQ(serverInfo, 34u);
}

TEST(NodeTreeCounts, DrumelTable) {
    const nodetable::Table& table = nodetable::drumelTable();
    std::size_t registrations = 0;
    std::set<std::string> leaves;
    for (std::size_t i = 0; i < table.rowCount; ++i) {
        const nodetable::Row& row = table.rows[i];
        if (table.groups[row.group].loop == nodetable::Loop::Members)
            continue;
        ++registrations;
        leaves.insert(row.path);
    }
    EXPECT_EQ(registrations, 539u);
    EXPECT_EQ(leaves.size(), 535u);
    EXPECT_EQ(nodetable::drumelMemberTable().rowCount, 14u);
}

TEST(NodeTreeCounts, DrumelMembers) {
    test::LogCapture quiet;
    Tree tree(kFamilyPell, test::referenceFeatures(2, 38985, 0, 7), 1234, sampleNic());
    auto& drumel = static_cast<DeviceDrumel&>(*tree.device);
    const uint32_t addresses[] = {0xF0009000, 0xF0009004, 0xF0009008, 0xF000900C, 0xF0009010,
                                  0xF0009014, 0xF0009018, 0xF0009020, 0xF0009024, 0xF0009028,
                                  0xF0008000, 0xF0008004, 0xF0008008, 0xF000800C};
    std::set<uint32_t> networkNumbers;
    std::set<uint32_t> loadNumbers;
    for (std::size_t i = 0; i < DeviceDrumel::kMemberCount; ++i) {
        const auto& member = drumel.memberNodes()[i];
        EXPECT_EQ(member->address, addresses[i]);
        EXPECT_EQ(tree.device->nodes.at(addresses[i]), member);  // one object in both maps
        EXPECT_EQ(tree.device->sourceNodes.at(addresses[i]), member);
        (i < 10 ? networkNumbers : loadNumbers).insert(member->number);
    }
    EXPECT_EQ(networkNumbers.size(), 1u);
    EXPECT_EQ(loadNumbers.size(), 1u);
    // Shared with the node registered next.
    EXPECT_EQ(*networkNumbers.begin(), tree.find("/DEV1234/RAW/SYSTEM/CONNECT")->number);
}

TEST(SelvaneTree, Rules) {
    test::LogCapture quiet;
    std::vector<SimFeatureRecord> list = test::referenceFeatures(0, 38985);
    list.push_back(test::simFeaturePayload("DEMOD", 0x1000, 0x100, 8));
    list.push_back(test::simFeaturePayload("OSC", 0x2000, 0x100, 1));
    list.push_back(test::simFeaturePayload("HFOUT", 0x3000, 0x100, 2));
    list.push_back(test::simFeaturePayload("OUTMUX", 0x4000, 0x100, 2));
    list.push_back(test::simFeaturePayload("AUXADC", 0x5000, 0x100, 4));
    list.push_back(test::simFeaturePayload("TRIGIN", 0x6000, 16, 2));
    list.push_back(test::simFeaturePayload("SCOPE", 0x7000, 0x100, 2));
    list.push_back(test::simFeaturePayload("SCSTR", 0x8000, 0x100, 1));
    list.push_back(test::simFeaturePayload("BOX", 0x9000, 0x100, 2));
    list.push_back(test::simFeaturePayload("BOX_DAT", 0xA000, 0x100, 1));
    list.push_back(test::simFeaturePayload("DEBUG", 0xB000, 0x100, 12));
    Tree tree(kFamilyVorn, list, 2044);

    EXPECT_TRUE(tree.has("/DEV2044/DEMODS/0/FREQ"));
    // Properties without the block: four server-held nodes.
    struct Held {
        const char* path;
        uint32_t address;
        double value;
    };
    const Held held[] = {
        {"/DEV2044/SYSTEM/PROPERTIES/MINFREQ", 0xF0010000, 0},
        {"/DEV2044/SYSTEM/PROPERTIES/MAXFREQ", 0xF0010008, 9e8},
        {"/DEV2044/SYSTEM/PROPERTIES/MINTIMECONSTANT", 0xF0010010, 1.0259277161139835e-7},
        {"/DEV2044/SYSTEM/PROPERTIES/MAXTIMECONSTANT", 0xF0010014, 76.35497283935547}};
    for (const Held& h : held) {
        auto node = tree.find(h.path);
        ASSERT_NE(node, nullptr) << h.path;
        EXPECT_EQ(node->address, h.address);
        EXPECT_EQ(node->flags, 0x9u);
        EXPECT_EQ(node->getDouble(), h.value) << h.path;
    }
    for (const char* leaf : {"TIMEBASE", "FREQRESOLUTION", "NEGATIVEFREQ", "FREQSCALING"})
        EXPECT_FALSE(tree.has(std::string("/DEV2044/SYSTEM/PROPERTIES/") + leaf));
    EXPECT_TRUE(tree.has("/DEV2044/RAW/PROPERTIES/TIMECONSTANT"));

    // Output mixer without option 0: channel 3 of output 0, 7 of output 1, starting at 0.1.
    std::set<std::string> mixer;
    for (const auto& entry : tree.device->nodes) {
        const std::string& p = entry.second->path;
        if (p.find("/ENABLES/") != std::string::npos && p.find("/SIGOUTS/") != std::string::npos)
            mixer.insert(p);
    }
    EXPECT_EQ(mixer, (std::set<std::string>{"/DEV2044/SIGOUTS/0/ENABLES/3",
                                            "/DEV2044/SIGOUTS/1/ENABLES/7"}));
    EXPECT_FLOAT_EQ(tree.find("/DEV2044/SIGOUTS/1/AMPLITUDES/7")->getDouble(), 0.1f);
    EXPECT_EQ(tree.find("/DEV2044/SIGOUTS/1/AMPLITUDES/7")->address, 0x4100u + 8 * 7 + 4);

    // Aux inputs in pairs.
    EXPECT_EQ(tree.find("/DEV2044/AUXINS/1/AVERAGING")->address, 0x5200u);
    EXPECT_EQ(tree.find("/DEV2044/AUXINS/1/VALUES/0")->address, 0x5214u);
    EXPECT_EQ(tree.find("/DEV2044/AUXINS/1/VALUES/1")->address, 0x5314u);
    EXPECT_EQ(tree.find("/DEV2044/AUXINS/1/VALUES/1")->index, 3u);
    EXPECT_TRUE(tree.has("/DEV2044/RAW/AUXINS/3/GAIN"));
    EXPECT_FALSE(tree.has("/DEV2044/AUXINS/2/AVERAGING"));

    EXPECT_EQ(tree.countPaths("FALLINGEDGE"), 0u);  // stride 16
    EXPECT_EQ(tree.state.scopeFormat, 1u);
    // One scope-stream instance: scope 1 would reuse scope 0's addresses and gets none.
    EXPECT_TRUE(tree.has("/DEV2044/SCOPES/0/STREAM/RATE"));
    EXPECT_FALSE(tree.has("/DEV2044/SCOPES/1/STREAM/RATE"));
    EXPECT_TRUE(tree.has("/DEV2044/BOXCARS/0/SAMPLE"));
    EXPECT_FALSE(tree.has("/DEV2044/BOXCARS/1/SAMPLE"));
    EXPECT_TRUE(tree.has("/DEV2044/BOXCARS/1/ENABLE"));
    // Decimal instance numbers from 10 on.
    EXPECT_EQ(tree.find("/DEV2044/RAW/DEBUG/11/VALUE")->address, 0xB000u + 44);
    EXPECT_FALSE(tree.has("/DEV2044/RAW/DEBUG/12/VALUE"));
    for (uint32_t n = 0; n < 8; ++n) {
        auto sample = tree.find("/DEV2044/DEMODS/" + std::to_string(n) + "/SAMPLE");
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(sample->address, 0xF0000000u + n);
    }
    EXPECT_EQ(tree.state.clockBase, 1.8e9);
}

TEST(SelvaneTree, OptionZeroStrideAndScopeFormat) {
    test::LogCapture quiet;
    std::vector<SimFeatureRecord> list = test::referenceFeatures(0, 38985, 1, 5);
    list.push_back(test::simFeaturePayload("HFOUT", 0x3000, 0x100, 2));
    list.push_back(test::simFeaturePayload("OUTMUX", 0x4000, 0x100, 2));
    list.push_back(test::simFeaturePayload("TRIGIN", 0x6000, 32, 1));
    list.push_back(test::simFeaturePayload("PROPERTY", 0xC000, 0x100, 1));
    list.push_back(test::simFeaturePayload("SCOPEDAT", 0xD000, 0x100, 1, 5));
    Tree tree(kFamilyVorn, list, 2044);
    for (uint32_t o = 0; o < 2; ++o) {
        for (uint32_t j = 0; j < 8; ++j)
            EXPECT_TRUE(tree.has("/DEV2044/SIGOUTS/" + std::to_string(o) + "/AMPLITUDES/" +
                                 std::to_string(j)));
    }
    EXPECT_EQ(tree.countPaths("FALLINGEDGE"), 1u);
    EXPECT_EQ(tree.state.scopeFormat, 5u);
    EXPECT_EQ(tree.find("/DEV2044/SYSTEM/PROPERTIES/TIMEBASE")->address, 0xC000u);
    EXPECT_EQ(tree.find("/DEV2044/SYSTEM/PROPERTIES/MAXFREQ")->flags, 0x8u);
    EXPECT_EQ(tree.find("/DEV2044/RAW/PROPERTIES/MAXFREQ")->flags, 0x9u);
}

TEST(NodeTrees, MissingUnguardedBlockFailsTheConnect) {
    for (uint16_t family : {kFamilyVorn, kFamilyPell}) {
        test::LogCapture quiet;
        std::vector<SimFeatureRecord> list = test::referenceFeatures(0, 38985);
        test::removeFeature(list, "STATUS");
        try {
            Tree tree(family, list, 2044);
            ADD_FAILURE();
        } catch (const QVIOInternalException& e) {
            EXPECT_EQ(e.message(), "Feature 'STATUS' not available.");
        }
    }
}

TEST(DrumelTree, Rules) {
    test::LogCapture quiet;
    std::vector<SimFeatureRecord> list = test::referenceFeatures(0, 38985);
    list.push_back(test::simFeaturePayload("HFOUT", 0x3000, 0x100, 3));
    list.push_back(test::simFeaturePayload("OUTMUX", 0x4000, 0x100, 3));
    list.push_back(test::simFeaturePayload("HFIN", 0x5000, 0x100, 2));
    list.push_back(test::simFeaturePayload("HFINCAL", 0x6000, 0x100, 6));
    list.push_back(test::simFeaturePayload("CURRIN", 0x7000, 0x100, 2));
    list.push_back(test::simFeaturePayload("CURRICAL", 0x8000, 0x100, 1));
    Tree tree(kFamilyPell, list, 1234);
    std::set<std::string> mixer;
    for (const auto& entry : tree.device->nodes) {
        const std::string& p = entry.second->path;
        if (p.find("/ENABLES/") != std::string::npos)
            mixer.insert(p);
    }
    EXPECT_EQ(mixer, (std::set<std::string>{"/DEV1234/SIGOUTS/0/ENABLES/1",
                                            "/DEV1234/SIGOUTS/1/ENABLES/3"}));
    EXPECT_EQ(tree.countPaths("/RAW/CALIBRATION/SIGINS/"), 6u * 12u);
    auto record = tree.find("/DEV1234/RAW/CALIBRATION/SIGINS/1/2/VALID");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->address, 0x6000u + 5 * 0x100);
    EXPECT_EQ(record->index, 2u);
    EXPECT_EQ(record->flags, 0x12u);
    EXPECT_EQ(tree.countPaths("/RAW/CALIBRATION/CURRINS/"), 0u);  // 1 over 2
    EXPECT_FALSE(tree.has("/DEV1234/DEMODS/0/SAMPLE"));           // no DEMOD
    EXPECT_EQ(tree.countPaths("/DEMODS/"), 0u);
    EXPECT_EQ(tree.state.clockBase, 6.0e7);
    EXPECT_EQ(tree.find("/DEV1234/CLOCKBASE")->getDouble(), 6.0e7);
    EXPECT_EQ(
        static_cast<Node<StringDeviceAll>&>(*tree.find("/DEV1234/FEATURES/SERIAL")).newest().value,
        "1234");
    EXPECT_EQ(
        static_cast<Node<StringDeviceAll>&>(*tree.find("/DEV1234/SYSTEM/OWNER")).newest().value,
        "10.0.0.7");
    EXPECT_EQ(static_cast<Node<StringDeviceAll>&>(*tree.find("/DEV1234/SYSTEM/ACTIVEINTERFACE"))
                  .newest()
                  .value,
              "1GbE");
}

TEST(DrumelTree, MaxFrequencyAndScopeFormat) {
    struct Case {
        uint64_t options;
        uint16_t scope;
        double maxFrequency;
        uint32_t format;
    };
    // Option 2 is bit 5, option 12 bit 11 on Pell instruments.
    const Case cases[] = {{(1u << 5) | (1u << 11), 7, 30e6, 7},
                          {1u << 11, 6, 5e6, 6},
                          {0, 3, 500e3, 3},
                          {0, 5, 500e3, 2},
                          {0, 1, 500e3, 2}};
    for (const Case& c : cases) {
        test::LogCapture quiet;
        std::vector<SimFeatureRecord> list = test::referenceFeatures(0, 38985, c.options);
        list.push_back(test::simFeaturePayload("SCOPEDAT", 0xD000, 0x100, 1, c.scope));
        Tree tree(kFamilyPell, list, 1234);
        EXPECT_EQ(tree.find("/DEV1234/SYSTEM/PROPERTIES/MAXFREQ")->getDouble(), c.maxFrequency);
        EXPECT_EQ(tree.find("/DEV1234/RAW/PROPERTIES/MAXFREQ")->getDouble(), c.maxFrequency);
        EXPECT_EQ(tree.state.scopeFormat, c.format) << c.scope;
    }
}

TEST(DrumelTree, RefreshPublishesNewSettingsOnly) {
    test::LogCapture quiet;
    Tree tree(kFamilyPell, test::referenceFeatures(0, 38985), 1234);
    auto& drumel = static_cast<DeviceDrumel&>(*tree.device);
    const auto& m = drumel.memberNodes();
    auto text = [&](std::size_t i) -> std::string {
        if (auto* ip = dynamic_cast<Node<Ip4DeviceAll>*>(m[i].get()))
            return ip->newest().value;
        return dynamic_cast<Node<MacDeviceAll>&>(*m[i]).newest().value;
    };
    for (std::size_t i = 10; i < 14; ++i)
        m[i]->setDouble(5.0, 1);
    const std::string ip4Before = text(7);
    tree.device->refresh(77);
    for (std::size_t i = 10; i < 14; ++i) {
        EXPECT_EQ(m[i]->getDouble(), 0.0);
        EXPECT_FALSE(m[i]->isEmpty());
    }
    EXPECT_TRUE(m[7]->isEmpty());  // nothing published
    EXPECT_EQ(text(7), ip4Before);

    tree.link->arrive(sampleNic());
    tree.device->refresh(78);
    EXPECT_EQ(m[4]->getDouble(), 1.0);
    EXPECT_EQ(text(1), "192.168.1.10");
    EXPECT_EQ(text(2), "255.255.0.0");
    EXPECT_EQ(text(3), "192.168.1.254");
    EXPECT_EQ(text(6), "00:11:22:33:44:55");
    EXPECT_EQ(text(7), "192.168.1.20");
    EXPECT_EQ(text(8), "255.255.255.0");
    EXPECT_EQ(text(9), "192.168.1.1");
    EXPECT_TRUE(m[0]->isEmpty());  // SAVEIP and JUMBO untouched
    EXPECT_TRUE(m[5]->isEmpty());
}

TEST(NodeTreeCallbacks, ModulesHearTheBoundKinds) {
    test::LogCapture quiet;
    Tree tree(kFamilyPell, test::referenceFeatures(2, 38985, 1), 1234);
    test::RecordingModule module;
    tree.state.modules.push_back(std::shared_ptr<ServerModuleBase>(&module, [](auto*) {}));
    auto fire = [&](const std::string& path, double value) {
        auto node = tree.find("/DEV1234" + path);
        EXPECT_NE(node, nullptr) << path;
        module.calls.clear();
        node->setDouble(value, 1);
        node->runChangeCallback();
        EXPECT_EQ(module.calls.size(), 1u) << path;
        return module.calls.empty() ? test::ModuleCall{} : module.calls[0];
    };
    test::ModuleCall call = fire("/OSCS/1/FREQ", 1.5e6);
    EXPECT_EQ(call.member, "Double");
    EXPECT_EQ(call.kind, 91);
    EXPECT_EQ(call.index, 1u);
    EXPECT_EQ(call.value, 1.5e6);
    call = fire("/SIGOUTS/1/AMPLITUDES/2", 0.25);
    EXPECT_EQ(call.member, "Float");
    EXPECT_EQ(call.kind, 86);
    EXPECT_EQ(call.index, 1u);
    EXPECT_EQ(call.index2, 2u);
    call = fire("/SIGOUTS/1/ENABLES/3", 1);
    EXPECT_EQ(call.member, "Bool");
    EXPECT_EQ(call.kind, 87);
    EXPECT_EQ(call.index2, 3u);
    call = fire("/DEMODS/1/ORDER", 4);
    EXPECT_EQ(call.member, "Integer");
    EXPECT_EQ(call.kind, 96);
    EXPECT_EQ(call.value, 4.0);
    call = fire("/RAW/IMPEDANCE/CALIB/USER/DATA", 0);
    EXPECT_EQ(call.member, "Vector");
    EXPECT_EQ(call.kind, 73);
    tree.state.modules.clear();
}

TEST(NodeTreeCallbacks, TimeConstantSnapsToTheGrid) {
    struct Case {
        uint16_t family;
        double written;
        double held;
    };
    const Case cases[] = {{kFamilyVorn, 1000, 76.35497283935547},
                          {kFamilyPell, 1000, 250.5397491455078},
                          {kFamilyVorn, 76.35497283935547, 76.35497283935547},
                          {kFamilyPell, std::nan(""), 3.3663252452242887e-07}};
    for (const Case& c : cases) {
        test::LogCapture quiet;
        Tree tree(c.family, test::referenceFeatures(0, 38985), 1234);
        auto node = tree.find("/DEV1234/RAW/PROPERTIES/TIMECONSTANT");
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->flags, 0x11u);
        tree.host.setNodeDouble(node, c.written);
        EXPECT_FLOAT_EQ(static_cast<float>(node->getDouble()), static_cast<float>(c.held))
            << c.written;
        EXPECT_EQ(static_cast<Node<floatDeviceAll>&>(*node).newest().timestamp, 0u);
    }
}

TEST(NodeTreeCallbacks, DrumelSystemRequests) {
    test::LogCapture capture;
    Tree tree(kFamilyPell, test::referenceFeatures(2, 38985), 1234, sampleNic());
    struct Case {
        const char* path;
        double value;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"/SYSTEM/NICS/0/SAVEIP", 2, {}},           {"/SYSTEM/NICS/0/SAVEIP", 1, {"program"}},
        {"/SYSTEM/NICS/0/STATIC", 1, {"static 1"}}, {"/RAW/SYSTEM/FANPWMREQUEST", 0, {"pwm 0"}},
        {"/RAW/SYSTEM/CLEANUPREQUEST", 3, {"cleanup 3"}},
        {"/RAW/SYSTEM/RESTARTREQUEST", 1, {"reboot 1"}},
    };
    for (const Case& c : cases) {
        tree.link->calls.clear();
        auto node = tree.find(std::string("/DEV1234") + c.path);
        ASSERT_NE(node, nullptr) << c.path;
        node->setDouble(c.value, 1);
        node->runChangeCallback();
        EXPECT_EQ(tree.link->calls, c.calls) << c.path << ' ' << c.value;
    }
    auto ip = tree.find("/DEV1234/SYSTEM/NICS/0/DEFAULTIP4");
    EXPECT_EQ(static_cast<Node<Ip4DeviceAll>&>(*ip).newest().value, "192.168.1.10");
    tree.link->calls.clear();
    tree.host.setNodeString(ip, "10.0.0.2");
    EXPECT_EQ(tree.link->calls, std::vector<std::string>{"address 10.0.0.2"});
}

}  // namespace
}  // namespace talvo
