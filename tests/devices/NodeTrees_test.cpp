// The Selvane and Drumel node trees: golden dumps of two reference feature lists per
// platform, the counts, the cases that rules decide, the callbacks and the Drumel refresh.
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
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

// Builds a Drumel or Selvane device like the impedance fixture. NIC settings are handed to the
// link first, and host.lookupMap points at the device's node map before registration. prepare lets
// a check add modules or module node lists between parsing and registering.
struct Tree {
    // `prepare` runs after the list is parsed and before the nodes are registered.
    Tree(uint16_t family, const std::vector<SimFeatureRecord>& list, uint32_t serial,
         const NicSettings& nic = {}, const std::function<void(Tree&)>& prepare = {}) {
        id = std::make_shared<test::TestDeviceID>(2, family, serial);
        // Read back later as the value of SYSTEM/OWNER on Drumel.
        id->info.host = "10.0.0.7";
        link = std::make_shared<test::RecordingDrumelLink>();
        // Settings that arrive before construction are what the Drumel NIC nodes show; with
        // sampleNic, DEFAULTIP4 reads 192.168.1.10.
        link->arrive(nic);
        if (family == kFamilyPell)
            device = std::make_shared<DeviceDrumel>(id, &state, link);
        else
            device = std::make_shared<DeviceSelvane>(id, &state);
        device->setSerial(serial);
        device->parseFeatureList(test::simEncodeFeatureList(list));
        host.lookupMap = &device->nodes;
        if (prepare)
            prepare(*this);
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
    // Counts paths that contain the part anywhere, not only as a prefix.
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

// Active and default settings differ in every field, so a swapped member shows up as a wrong text.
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
    // TALVO_GOLDEN_DIR must be defined at build time; the file name is appended to it.
    const std::string path = std::string(TALVO_GOLDEN_DIR) + "/" + name;
    if (std::getenv("TALVO_UPDATE_GOLDEN") != nullptr) {
        // In update mode the dump replaces the file and no comparison is made.
        std::ofstream(path) << dump;
        return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    std::stringstream expected;
    expected << in.rdbuf();
    // Compared with == inside EXPECT_TRUE, so a failure prints the name and hint rather than both
    // whole dumps.
    EXPECT_TRUE(expected.str() == dump) << name << " differs; rerun with TALVO_UPDATE_GOLDEN=1 "
                                        << "and review the diff";
}

std::string dump(Tree& tree) {
    test::RecordingModule module;
    // The module lives on this stack frame, so the shared_ptr gets a no-op deleter. It is removed
    // again before returning so the state keeps no pointer to it.
    tree.state.modules.push_back(std::shared_ptr<ServerModuleBase>(&module, [](auto*) {}));
    const std::string text =
        test::dumpNodes(*tree.device, tree.device->nodes, module, tree.link.get());
    tree.state.modules.clear();
    return text;
}

// Initial values are current values only: no node starts with a value present.
void expectNoValuePresent(const Tree& tree) {
    for (const auto& entry : tree.device->nodes)
        EXPECT_FALSE(entry.second->hasValue()) << entry.second->path;
}

TEST(NodeTreeGolden, Selvane) {
    test::LogCapture quiet;
    // The full reference list also fixes the golden text; a change to any node's path, address or
    // flags alters the dump.
    Tree full(kFamilyVorn, test::referenceFeatures(2, 38985, 0, 5), 2044);
    checkGolden("selvane_full.txt", dump(full));
    expectNoValuePresent(full);
    Tree least(kFamilyVorn, test::referenceFeatures(0, 38985), 2044);
    checkGolden("selvane_least.txt", dump(least));
}

TEST(NodeTreeGolden, Drumel) {
    test::LogCapture quiet;
    Tree full(kFamilyPell, test::referenceFeatures(2, 38985, 0, 7), 1234, sampleNic());
    checkGolden("drumel_full.txt", dump(full));
    expectNoValuePresent(full);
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
        // Physical statistics are the nodes within 0x400 bytes of the SYSMON block's base.
        physical += address >= sysmon && address < sysmon + 0x400;
        // Server-held nodes carry flags 0x9. The properties and time-constant nodes between
        // 0xF0010000 and 0xF0010030 are left out of this count.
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
        // Rows of groups looped over Members are registered through the member table, so they are
        // not counted here.
        if (table.groups[row.group].loop == nodetable::Loop::Members)
            continue;
        ++registrations;
        leaves.insert(row.path);
    }
    EXPECT_EQ(registrations, 539u);
    // 539 registrations but 535 distinct leaf paths, so some leaf paths are registered by more
    // than one row.
    EXPECT_EQ(leaves.size(), 535u);
    EXPECT_EQ(nodetable::drumelMemberTable().rowCount, 14u);
}

// The 14 member nodes sit at fixed addresses. Each is the same object in nodes and sourceNodes.
// The first ten share one number and the last four another.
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
    // Without a PROPERTY block, these four properties are server-held (flags 0x9) at fixed
    // addresses, with their values set by the device code.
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
    // Output 1's block starts at 0x4100, channels are 8 bytes apart and the amplitude is 4 bytes
    // in: 0x4100 + 56 + 4.
    EXPECT_EQ(tree.find("/DEV2044/SIGOUTS/1/AMPLITUDES/7")->address, 0x4100u + 8 * 7 + 4);

    // Aux inputs in pairs.
    EXPECT_EQ(tree.find("/DEV2044/AUXINS/1/AVERAGING")->address, 0x5200u);
    EXPECT_EQ(tree.find("/DEV2044/AUXINS/1/VALUES/0")->address, 0x5214u);
    EXPECT_EQ(tree.find("/DEV2044/AUXINS/1/VALUES/1")->address, 0x5314u);
    EXPECT_EQ(tree.find("/DEV2044/AUXINS/1/VALUES/1")->index, 3u);
    EXPECT_TRUE(tree.has("/DEV2044/RAW/AUXINS/3/GAIN"));
    // Four AUXADC instances give AUXINS 0 and 1 only, while the RAW nodes still go up to instance
    // 3.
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
        // Demodulator samples take consecutive addresses from 0xF0000000, one per demodulator.
        EXPECT_EQ(sample->address, 0xF0000000u + n);
    }
    EXPECT_EQ(tree.state.clockBase, 1.8e9);
}

// Option 0 opens all eight mixer channels per output. A TRIGIN stride of 32 adds one FALLINGEDGE
// node. The SCOPEDAT version sets the scope format. With PROPERTY, SYSTEM/PROPERTIES nodes become
// device registers (0x8) while their RAW twins stay server-held (0x9).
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

// Blocks read without a presence test: a list without one fails the connect, naming it.
TEST(NodeTrees, MissingUnguardedBlockFailsTheConnect) {
    struct Case {
        const char* removed;  // taken out of the least list
        const char* added;    // given one instance
        const char* missing;
    };
    // Adding PID, XYAU or RTAU without its data block names the data block; adding HFOUT without
    // OUTMUX names OUTMUX.
    const Case cases[] = {
        {"STATUS", nullptr, "STATUS"},     {"FEATURES", nullptr, "FEATURES"},
        {"DEMODDAT", nullptr, "DEMODDAT"}, {"COM", nullptr, "COM"},
        {"SFC", nullptr, "SFC"},           {nullptr, "PID", "PID_DAT"},
        {nullptr, "XYAU", "XYAU_DAT"},     {nullptr, "RTAU", "RTAU_DAT"},
        {nullptr, "HFOUT", "OUTMUX"},
    };
    for (uint16_t family : {kFamilyVorn, kFamilyPell}) {
        for (const Case& c : cases) {
            test::LogCapture quiet;
            std::vector<SimFeatureRecord> list = test::referenceFeatures(0, 38985);
            if (c.removed != nullptr)
                test::removeFeature(list, c.removed);
            if (c.added != nullptr)
                list.push_back(test::simFeaturePayload(c.added, 0x1000, 0x100, 1));
            // Construction must throw; ADD_FAILURE marks a tree that was built anyway.
            try {
                Tree tree(family, list, 2044);
                ADD_FAILURE() << c.missing;
            } catch (const QVIOInternalException& e) {
                EXPECT_EQ(e.message(), std::string("Feature '") + c.missing + "' not available.");
            }
        }
    }
}

// A corrupt instance count fails the connect, naming the block, instead of registering
// billions of nodes.
TEST(NodeTrees, CorruptInstanceCountFailsTheConnect) {
    for (uint16_t family : {kFamilyVorn, kFamilyPell}) {
        test::LogCapture quiet;
        std::vector<SimFeatureRecord> list = test::referenceFeatures(0, 38985);
        // One over the limit, so the message reads 1025 against 1024.
        list.push_back(test::simFeaturePayload("OSC", 0x1000, 0x10, kMaxInstanceCount + 1));
        try {
            Tree tree(family, list, 2044);
            ADD_FAILURE();
        } catch (const QVIOInternalException& e) {
            EXPECT_EQ(e.message(),
                      "Feature 'OSC' reports 1025 instances, more than the 1024 a "
                      "block may have.");
        }
    }
}

// Groups whose paths carry a single instance digit write instances from 10 on as decimal text.
TEST(NodeTrees, InstanceNumbersFromTenOnAreDecimal) {
    for (uint16_t family : {kFamilyVorn, kFamilyPell}) {
        test::LogCapture quiet;
        std::vector<SimFeatureRecord> list = test::referenceFeatures(0, 38985);
        // Twelve oscillators 0x10 apart put OSCS/11 at 0x20B0. Twenty-two AUXADC instances make
        // AUXINS 0 to 10.
        list.push_back(test::simFeaturePayload("OSC", 0x2000, 0x10, 12));
        list.push_back(test::simFeaturePayload("AUXADC", 0x5000, 0x20, 22));
        Tree tree(family, list, 2044);
        EXPECT_EQ(tree.countPaths("/OSCS/"), 12u);
        auto osc = tree.find("/DEV2044/OSCS/11/FREQ");
        ASSERT_NE(osc, nullptr);
        EXPECT_EQ(osc->address, 0x2000u + 11 * 0x10);
        EXPECT_EQ(osc->index, 11u);
        auto value = tree.find("/DEV2044/AUXINS/10/VALUES/1");
        ASSERT_NE(value, nullptr);
        // AUXINS/10/VALUES/1 comes from instance 21: 0x5000 + 0x2A0 + 0x14.
        EXPECT_EQ(value->address, 0x5000u + 21 * 0x20 + 0x14);
        EXPECT_TRUE(tree.has("/DEV2044/RAW/AUXINS/21/ADCVALUE"));
    }
}

// With PROPERTY the eight properties are device registers; without it four server-held nodes
// hold the values of their /RAW/PROPERTIES twins. The five /RAW/PROPERTIES nodes exist in both.
TEST(NodeTrees, PropertiesBranch) {
    for (uint16_t family : {kFamilyVorn, kFamilyPell}) {
        for (bool withProperty : {false, true}) {
            test::LogCapture quiet;
            std::vector<SimFeatureRecord> list = test::referenceFeatures(0, 38985);
            if (withProperty)
                list.push_back(test::simFeaturePayload("PROPERTY", 0xC000, 0x100, 1));
            Tree tree(family, list, 2044);
            std::size_t properties = 0;
            for (const auto& [address, node] : tree.device->nodes) {
                // rfind from position 0 is a prefix test.
                if (node->path.rfind("/DEV2044/SYSTEM/PROPERTIES/", 0) != 0)
                    continue;
                ++properties;
                EXPECT_EQ(node->flags, withProperty ? 0x8u : 0x9u) << node->path;
                if (withProperty) {
                    EXPECT_GE(address, 0xC000u);
                    EXPECT_LE(address, 0xC028u);
                } else {
                    // The leaf keeps its leading slash, so it appends directly to the
                    // RAW/PROPERTIES prefix.
                    const std::string leaf = node->path.substr(node->path.rfind('/'));
                    EXPECT_EQ(node->getDouble(),
                              tree.find("/DEV2044/RAW/PROPERTIES" + leaf)->getDouble())
                        << node->path;
                }
            }
            EXPECT_EQ(properties, withProperty ? 8u : 4u);
            EXPECT_EQ(tree.countPaths("/DEV2044/RAW/PROPERTIES/"), 5u);
        }
    }
}

// Every module gets a map over the nodes at its target paths, replacing the map it had; each
// device node is asked for once however many modules name it, a server-held node never.
TEST(AttachModules, TargetMapsWrapTheNodesAtTheirPaths) {
    test::LogCapture quiet;
    test::RecordingModule first;
    test::RecordingModule second;
    first.paths = {"/DEV1234/SIGINS/0/RANGE", "/DEV1234/RAW/PROPERTIES/TIMECONSTANT",
                   "/DEV1234/NO/SUCH/NODE"};
    second.paths = {"/DEV1234/OSCS/1/FREQ", "/DEV1234/SIGINS/0/RANGE"};
    // A map set before attaching, whose only entry must be gone afterwards.
    auto stale = std::make_shared<ServerModuleBase::TargetMap>();
    (*stale)["/DEV1234/STALE"] = nullptr;
    first.setTargetMap(stale);
    // Modules are added in prepare, before registerNodes, so registration builds their target
    // maps.
    Tree tree(kFamilyPell, test::referenceFeatures(2, 38985), 1234, {}, [&](Tree& t) {
        for (test::RecordingModule* module : {&first, &second})
            t.state.modules.push_back(std::shared_ptr<ServerModuleBase>(module, [](auto*) {}));
    });
    auto keys = [](const ServerModuleBase& module) {
        std::set<std::string> paths;
        for (const auto& entry : *module.targetMap())
            paths.insert(entry.first);
        return paths;
    };
    // The path with no node is dropped, and the stale entry does not survive.
    EXPECT_EQ(keys(first), (std::set<std::string>{"/DEV1234/RAW/PROPERTIES/TIMECONSTANT",
                                                  "/DEV1234/SIGINS/0/RANGE"}));
    EXPECT_EQ(keys(second),
              (std::set<std::string>{"/DEV1234/OSCS/1/FREQ", "/DEV1234/SIGINS/0/RANGE"}));

    test::ScriptedIODevice& io = *tree.id->io;
    auto range = tree.find("/DEV1234/SIGINS/0/RANGE");
    auto freq = tree.find("/DEV1234/OSCS/1/FREQ");
    std::vector<test::WrittenRequest> writes = io.writes();
    // Exactly two reads, in order. SIGINS/0/RANGE, named by both modules, is asked for once. The
    // server-held time constant is not asked for at all.
    ASSERT_EQ(writes.size(), 2u);
    const std::shared_ptr<NodeBase> asked[] = {range, freq};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(writes[i].address, asked[i]->address);
        EXPECT_EQ(writes[i].mode, REQUEST_READ);
        // Each read asks for as many words as the node's value holds and carries no data.
        EXPECT_EQ(writes[i].count, asked[i]->valueWordCount());
        EXPECT_TRUE(writes[i].data.empty());
    }

    // The wrappers act on those very nodes: a device node through the instrument, a
    // server-held one through the device implementation (where its callback snaps it).
    const std::size_t before = writes.size();
    first.targetMap()->at("/DEV1234/SIGINS/0/RANGE")->setDouble(0.5);
    writes = io.writes();
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_EQ(writes[before].address, range->address);
    EXPECT_EQ(writes[before].mode, REQUEST_WRITE);
    EXPECT_EQ(range->getDouble(), 1.0);  // changes with the instrument's answer
    // Setting 1000 through the wrapper snaps to the Pell grid value and reports a change at
    // 0xF0010030 to the host, with no instrument write.
    first.targetMap()->at("/DEV1234/RAW/PROPERTIES/TIMECONSTANT")->setDouble(1000);
    EXPECT_FLOAT_EQ(
        static_cast<float>(tree.find("/DEV1234/RAW/PROPERTIES/TIMECONSTANT")->getDouble()),
        250.5397491455078f);
    EXPECT_EQ(tree.host.changes, std::vector<uint32_t>{0xF0010030});
    EXPECT_EQ(io.writes().size(), before + 1);
}

// The per-role module node lists enter the node map under the number the map's size gave when
// attaching began; an address the table holds keeps its node, which takes that number too.
TEST(AttachModules, ModuleNodeListsJoinTheMapUnderOneNumber) {
    test::LogCapture quiet;
    test::RecordingModule module;
    module.paths = {"/DEV2044/IMPS/0/ENABLE", "/DEV2044/IMPS/1/ENABLE"};
    auto node = [](const char* path, uint32_t address, uint32_t index) {
        return std::make_shared<Node<uint32DeviceAll>>(path, address, index, 0,
                                                       NODEFLAG_VIRTUAL | NODEFLAG_NOSETTING);
    };
    Tree tree(kFamilyVorn, test::referenceFeatures(0, 38985), 2044, {}, [&](Tree& t) {
        DeviceBase& device = *t.device;
        device.moduleNodeLists[0].push_back(node("/DEV2044/IMPS/0/ENABLE", 0xF0100000, 0));
        device.moduleNodeLists[1].push_back(node("/DEV2044/IMPS/1/ENABLE", 0xF0100200, 1));
        // 0xF0010030 is already taken by the table's TIMECONSTANT node, so this entry does not
        // replace it.
        device.moduleNodeLists[1].push_back(node("/DEV2044/IMPS/0/CLASH", 0xF0010030, 0));
        t.state.modules.push_back(std::shared_ptr<ServerModuleBase>(&module, [](auto*) {}));
    });
    const NodeMap& nodes = tree.device->nodes;
    // Only the two IMPS addresses are new, so the map's size when attaching began is the final
    // size minus 2.
    const uint32_t number = static_cast<uint32_t>(nodes.size() - 2);
    EXPECT_EQ(nodes.at(0xF0100000)->path, "/DEV2044/IMPS/0/ENABLE");
    EXPECT_EQ(nodes.at(0xF0100000)->number, number);
    EXPECT_EQ(nodes.at(0xF0100200)->number, number);
    EXPECT_EQ(nodes.at(0xF0010030)->path, "/DEV2044/RAW/PROPERTIES/TIMECONSTANT");
    EXPECT_EQ(nodes.at(0xF0010030)->number, number);
    // The lists are emptied once their nodes have joined the map.
    for (const auto& list : tree.device->moduleNodeLists)
        EXPECT_TRUE(list.empty());
    // Inserted before the maps are built, so the module finds them; never asked for.
    EXPECT_EQ(module.targetMap()->size(), 2u);
    EXPECT_TRUE(tree.id->io->writes().empty());
}

// No SYSMON block: no physical statistics, and the one look-up of the block warns once.
TEST(DrumelTree, WithoutSysmonNoPhysicalStatistics) {
    test::LogCapture capture;
    Tree tree(kFamilyPell, test::referenceFeatures(0, 38985), 1234);
    EXPECT_EQ(tree.countPaths("/STATS/PHYSICAL/TEMPERATURES/"), 0u);
    EXPECT_EQ(tree.countPaths("/STATS/PHYSICAL/VOLTAGES/"), 0u);
    // Both physical branches are skipped, yet the warning appears only once.
    EXPECT_EQ(capture.count("Feature 'SYSMON' not found. This usually indicates outdated device "
                            "firmware."),
              1u);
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
    // With three HFOUT and three OUTMUX instances, only outputs 0 and 1 get a mixer enable:
    // channel 1 and channel 3.
    EXPECT_EQ(mixer, (std::set<std::string>{"/DEV1234/SIGOUTS/0/ENABLES/1",
                                            "/DEV1234/SIGOUTS/1/ENABLES/3"}));
    // Six HFINCAL records, each with 12 calibration leaves.
    EXPECT_EQ(tree.countPaths("/RAW/CALIBRATION/SIGINS/"), 6u * 12u);
    auto record = tree.find("/DEV1234/RAW/CALIBRATION/SIGINS/1/2/VALID");
    ASSERT_NE(record, nullptr);
    // With 6 records over 2 inputs, each input has 3. Input 1's record 2 is instance 1 * 3 + 2 =
    // 5, at 0x6000 + 5 * 0x100.
    EXPECT_EQ(record->address, 0x6000u + 5 * 0x100);
    EXPECT_EQ(record->index, 2u);
    EXPECT_EQ(record->flags, 0x12u);
    // One CURRICAL record cannot be split over two current inputs, so no calibration nodes appear.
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
        // Both the SYSTEM and RAW maximum frequency follow the option bits alone, whatever the
        // scope version.
        EXPECT_EQ(tree.find("/DEV1234/SYSTEM/PROPERTIES/MAXFREQ")->getDouble(), c.maxFrequency);
        EXPECT_EQ(tree.find("/DEV1234/RAW/PROPERTIES/MAXFREQ")->getDouble(), c.maxFrequency);
        EXPECT_EQ(tree.state.scopeFormat, c.format) << c.scope;
    }
}

// refresh always republishes the load members with the new timestamp. It publishes network
// settings only when the link has new ones. Members 0 and 5 are left untouched either way.
TEST(DrumelTree, RefreshPublishesNewSettingsOnly) {
    test::LogCapture quiet;
    Tree tree(kFamilyPell, test::referenceFeatures(0, 38985), 1234);
    auto& drumel = static_cast<DeviceDrumel&>(*tree.device);
    const auto& m = drumel.memberNodes();
    // Reads the newest text of an IPv4 member, or of the MAC member when the node is not IPv4.
    auto text = [&](std::size_t i) -> std::string {
        if (auto* ip = dynamic_cast<Node<Ip4DeviceAll>*>(m[i].get()))
            return ip->newest().value;
        return dynamic_cast<Node<MacDeviceAll>&>(*m[i]).newest().value;
    };
    for (std::size_t i = 10; i < 14; ++i)
        m[i]->setDouble(5.0, 1);
    // The empty settings handed over at construction are all that arrived, so the active address
    // must stay as it is.
    const std::string ip4Before = text(7);
    tree.device->refresh(77);
    for (std::size_t i = 10; i < 14; ++i) {
        // The load members are reset to 0 but hold a value stamped 77.
        EXPECT_EQ(m[i]->getDouble(), 0.0);
        EXPECT_FALSE(m[i]->isEmpty());
        EXPECT_EQ(static_cast<Node<floatDeviceAll>&>(*m[i]).newest().timestamp, 77u);
    }
    EXPECT_TRUE(m[7]->isEmpty());  // nothing published
    EXPECT_EQ(text(7), ip4Before);

    tree.link->arrive(sampleNic());
    tree.device->refresh(78);
    // Member 4 shows sampleNic's mode 1.
    EXPECT_EQ(m[4]->getDouble(), 1.0);
    EXPECT_EQ(text(1), "192.168.1.10");
    EXPECT_EQ(text(2), "255.255.0.0");
    EXPECT_EQ(text(3), "192.168.1.254");
    EXPECT_EQ(text(6), "00:11:22:33:44:55");
    EXPECT_EQ(text(7), "192.168.1.20");
    EXPECT_EQ(text(8), "255.255.255.0");
    EXPECT_EQ(text(9), "192.168.1.1");
    EXPECT_EQ(static_cast<Node<Ip4DeviceAll>&>(*m[7]).newest().timestamp, 78u);
    EXPECT_EQ(static_cast<Node<uint32DeviceAll>&>(*m[4]).newest().timestamp, 78u);
    EXPECT_TRUE(m[0]->isEmpty());  // SAVEIP and JUMBO untouched
    EXPECT_TRUE(m[5]->isEmpty());
}

TEST(NodeTreeCallbacks, ModulesHearTheBoundKinds) {
    test::LogCapture quiet;
    Tree tree(kFamilyPell, test::referenceFeatures(2, 38985, 1), 1234);
    test::RecordingModule module;
    tree.state.modules.push_back(std::shared_ptr<ServerModuleBase>(&module, [](auto*) {}));
    // Fires one node and returns the single module call. When there is none, it returns an empty
    // call so later checks fail instead of indexing an empty vector.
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
    // The module is a local with a no-op deleter, so it is taken out of the state before it goes
    // out of scope.
    tree.state.modules.clear();
}

// Every NodeKind_enum a table binds, on instance 1 where the node has instances: the module
// hears (kind, index, index2) and the value the node holds, through the member of its type.
TEST(NodeTreeCallbacks, EveryBoundKindReachesTheModules) {
    struct Case {
        const char* path;
        int32_t kind;
        const char* member;
        uint64_t index;
        uint64_t index2;
        bool selvane;  // bound on both platforms, else on Drumel only
    };
    const Case cases[] = {
        {"/RAW/IMPEDANCE/ENABLE", 65, "Bool", 0, 0, false},
        {"/RAW/IMPEDANCE/CALIB/LOAD", 66, "Bool", 0, 0, false},
        {"/RAW/IMPEDANCE/CALIB/STORE", 67, "Bool", 0, 0, false},
        {"/RAW/IMPEDANCE/CALIB/BUSY", 68, "Bool", 0, 0, false},
        {"/RAW/IMPEDANCE/CALIB/ERROR", 69, "Bool", 0, 0, false},
        {"/RAW/IMPEDANCE/CALIB/INTERNAL/LENGTH", 70, "Integer", 0, 0, false},
        {"/RAW/IMPEDANCE/CALIB/USER/LENGTH", 71, "Integer", 0, 0, false},
        {"/RAW/IMPEDANCE/CALIB/INTERNAL/DATA", 72, "Vector", 0, 0, false},
        {"/RAW/IMPEDANCE/CALIB/USER/DATA", 73, "Vector", 0, 0, false},
        {"/RAW/IMPEDANCE/MEAS4P", 74, "Bool", 0, 0, false},
        {"/SIGINS/1/RANGE", 75, "Float", 1, 0, true},
        {"/SIGINS/1/MIN", 76, "Float", 1, 0, true},
        {"/SIGINS/1/MAX", 77, "Float", 1, 0, true},
        {"/RAW/SIGINS/1/RANGESTEP/MINRANGE", 78, "Float", 1, 0, false},
        {"/SIGINS/1/DIFF", 79, "Integer", 1, 0, true},
        {"/SIGINS/1/IMP50", 80, "Bool", 1, 0, true},
        {"/SIGINS/1/AC", 81, "Bool", 1, 0, true},
        {"/CURRINS/1/RANGE", 82, "Float", 1, 0, false},
        {"/CURRINS/1/MIN", 83, "Float", 1, 0, false},
        {"/CURRINS/1/MAX", 84, "Float", 1, 0, false},
        {"/RAW/CURRINS/1/RANGESTEP/MINRANGE", 85, "Float", 1, 0, false},
        {"/SIGOUTS/1/AMPLITUDES/2", 86, "Float", 1, 2, true},
        {"/SIGOUTS/1/ENABLES/2", 87, "Bool", 1, 2, true},
        {"/SIGOUTS/1/RANGE", 88, "Float", 1, 0, true},
        {"/SIGOUTS/1/OFFSET", 89, "Float", 1, 0, true},
        {"/SIGOUTS/1/ON", 90, "Bool", 1, 0, true},
        {"/OSCS/1/FREQ", 91, "Double", 1, 0, true},
        {"/DEMODS/1/TIMECONSTANT", 92, "Float", 1, 0, true},
        {"/DEMODS/1/SINC", 93, "Bool", 1, 0, true},
        {"/DEMODS/1/FREQ", 94, "Double", 1, 0, true},
        {"/DEMODS/1/ADCSELECT", 95, "Integer", 1, 0, true},
        {"/DEMODS/1/ORDER", 96, "Integer", 1, 0, true},
        {"/DEMODS/1/OSCSELECT", 97, "Integer", 1, 0, true},
        {"/DEMODS/1/HARMONIC", 98, "Integer", 1, 0, true},
        {"/DEMODS/1/PHASESHIFT", 99, "Float", 1, 0, true},
    };
    // A Bool forwarder sends any non-zero value as 1; the other members send the value as written.
    const std::map<std::string, std::pair<double, double>> values = {
        // member: value written, value heard
        {"Bool", {3, 1}},
        {"Integer", {7, 7}},
        {"Float", {0.25, 0.25}},
        {"Double", {1.5e6, 1.5e6}},
        {"Vector", {0, 0}}};
    for (uint16_t family : {kFamilyVorn, kFamilyPell}) {
        test::LogCapture quiet;
        Tree tree(family, test::referenceFeatures(2, 38985, 1), 1234);
        test::RecordingModule module;
        tree.state.modules.push_back(std::shared_ptr<ServerModuleBase>(&module, [](auto*) {}));
        std::set<int32_t> kinds;
        for (const Case& c : cases) {
            auto node = tree.find(std::string("/DEV1234") + c.path);
            // On Vorn a Drumel-only path is either absent or carries no change callback.
            if (family == kFamilyVorn && !c.selvane) {
                EXPECT_TRUE(node == nullptr || !node->changeCallback) << c.path;
                continue;
            }
            ASSERT_NE(node, nullptr) << c.path;
            const auto& [written, heard] = values.at(c.member);
            module.calls.clear();
            node->setDouble(written, 1);
            node->runChangeCallback();
            ASSERT_EQ(module.calls.size(), 1u) << c.path;
            const test::ModuleCall& call = module.calls[0];
            EXPECT_EQ(call.member, c.member) << c.path;
            EXPECT_EQ(call.kind, c.kind) << c.path;
            EXPECT_EQ(call.index, c.index) << c.path;
            EXPECT_EQ(call.index2, c.index2) << c.path;
            EXPECT_EQ(call.value, heard) << c.path;
            kinds.insert(call.kind);
        }
        // Eleven SIGINS and SIGOUTS kinds plus nine oscillator and demodulator kinds are bound on
        // both platforms, giving 20 on Vorn. Pell binds all 35.
        EXPECT_EQ(kinds.size(), family == kFamilyPell ? 35u : 20u);
        tree.state.modules.clear();
    }
}

TEST(NodeTreeCallbacks, TimeConstantSnapsToTheGrid) {
    struct Case {
        uint16_t family;
        double written;
        double held;
    };
    // 1000 snaps to a different grid value per platform. A grid value stays as it is. NaN on Pell
    // becomes the smallest grid value shown.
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
        // Written through the host, as a client would, so the node's own callback does the
        // snapping.
        tree.host.setNodeDouble(node, c.written);
        EXPECT_FLOAT_EQ(static_cast<float>(node->getDouble()), static_cast<float>(c.held))
            << c.written;
        // The snapped value is stored with timestamp 0.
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
    // SAVEIP 2 reaches the link as nothing and SAVEIP 1 as a program request. The other system
    // nodes pass their value on.
    const Case cases[] = {
        {"/SYSTEM/NICS/0/SAVEIP", 2, {}},
        {"/SYSTEM/NICS/0/SAVEIP", 1, {"program"}},
        {"/SYSTEM/NICS/0/STATIC", 1, {"static 1"}},
        {"/RAW/SYSTEM/FANPWMREQUEST", 0, {"pwm 0"}},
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
    // A string written to DEFAULTIP4 reaches the link as one address call carrying that text.
    tree.host.setNodeString(ip, "10.0.0.2");
    EXPECT_EQ(tree.link->calls, std::vector<std::string>{"address 10.0.0.2"});
}

}  // namespace
}  // namespace talvo
