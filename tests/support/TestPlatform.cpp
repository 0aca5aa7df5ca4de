/*
 * Provides the test platform device and the simulator inputs that go with it. registerNodes builds
 * a fixed node tree under /DEV<serial>: plain, read-only, write-only and vector registers, one
 * demodulator sample node per reported demodulator, one module sample node, virtual statistic
 * nodes and a refresh counter. refresh bumps that counter on each call. The free functions build
 * the feature list that the simulator serves for this platform, a factory that creates the
 * platform for a device, and a reader that recovers a demodulator number from a streamed sample.
 */
#include "support/TestPlatform.h"

#include <cmath>
#include <string>

#include "foundation/QVException.h"
#include "nodes/GlobalState.h"
#include "nodes/Node.h"
#include "nodes/NodeRegistry.h"

namespace talvo::test {

namespace {

// One statistic node: its path below the device root, its address, and a letter that picks the
// node type.
struct StatisticNode {
    const char* path;
    uint32_t address;
    char kind;  // L u64, I u32, F float
};

constexpr StatisticNode kStatistics[] = {
    {"/STATS/CMDSTREAM/BYTESRECEIVED", 0xF0002100, 'L'},
    {"/STATS/CMDSTREAM/PACKETSRECEIVED", 0xF0002110, 'L'},
    {"/STATS/CMDSTREAM/PACKETSLOST", 0xF0002118, 'L'},
    {"/STATS/CMDSTREAM/BANDWIDTH", 0xF0002120, 'F'},
    {"/STATS/CMDSTREAM/PROCESSING", 0xF0002128, 'I'},
    {"/STATS/CMDSTREAM/PENDING", 0xF0002130, 'I'},
    {"/STATUS/FLAGS/PACKETLOSSTCP", 0xF0004100, 'I'},
    {"/STATS/DATASTREAM/BYTESRECEIVED", 0xF0002200, 'L'},
    {"/STATS/DATASTREAM/PACKETSRECEIVED", 0xF0002210, 'L'},
    {"/STATS/DATASTREAM/PACKETSLOST", 0xF0002218, 'L'},
    {"/STATS/DATASTREAM/BANDWIDTH", 0xF0002220, 'F'},
    {"/STATUS/FLAGS/PACKETLOSSUDP", 0xF0004200, 'I'},
    {"/STATS/DATASTREAM/PROCESSING", 0xF0002228, 'I'},
    {"/STATS/DATASTREAM/PENDING", 0xF0002230, 'I'},
    {"/RAW/SYSTEM/SLEEPSTEPPING", 0xF0007000, 'I'},
    {"/RAW/SYSTEM/SLEEPCOUNTER", 0xF0007004, 'I'},
    {"/RAW/SYSTEM/SLEEPSHIFT", 0xF0007008, 'I'},
    {"/RAW/SYSTEM/AVGPROCESSING", 0xF000700C, 'F'},
    {"/RAW/SYSTEM/LOOPS", 0xF0007010, 'I'},
};

}  // namespace

TestPlatform::TestPlatform(std::shared_ptr<DeviceID> id, GlobalState* state)
    : DeviceSelvaneBase(std::move(id), state) {}

void TestPlatform::registerNodes(ServerNodeHost&) {
    // With serial 1234, the root is "/DEV1234" and the first register is "/DEV1234/REGS/0".
    const std::string root = "/" + std::string("DEV") + std::to_string(getSerial());
    NodeRegistry registry(nodes);
    // Registers 0 and 1 sit at 0x100 and 0x104. Register 2 sits at 0x108 and is the only one of
    // the three with a change callback. That callback forwards to onChange only when a test has
    // set one, so it may stay empty.
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string path = root + "/REGS/" + std::to_string(i);
        if (i < 2) {
            addNode<uint32DeviceAll>(registry, path, 0x100 + 4 * i, i, uint32DeviceAll{},
                                     NODEFLAG_MULTIVALUE);
        } else {
            addNode<uint32DeviceAll>(registry, path, 0x108, i, uint32DeviceAll{},
                                     NODEFLAG_MULTIVALUE, [this](NodeBase& node) {
                                         if (onChange) {
                                             onChange(node);
                                         }
                                     });
        }
    }
    addNode<doubleDeviceAll>(registry, root + "/REGS/FREQ", 0x110, 0, doubleDeviceAll{}, 0);
    addNode<uint32DeviceAll>(registry, root + "/REGS/READONLY", 0x120, 0, uint32DeviceAll{},
                             NODEFLAG_READONLY);
    addNode<uint32DeviceAll>(registry, root + "/REGS/WRITEONLY", 0x124, 0, uint32DeviceAll{},
                             NODEFLAG_WRITEONLY);
    addNode<uint32DeviceAll>(registry, root + "/REGS/PROBE", 0x130, 0, uint32DeviceAll{},
                             NODEFLAG_SAMPLEGET);
    addNode<VectorDeviceAll>(registry, root + "/REGS/VECTOR", 0x140, 0, NODEFLAG_NOREADBACK);
    addNode<uint32DeviceAll>(registry, root + "/RAW/REGS/0", 0x200, 0, uint32DeviceAll{}, 0);
    addNode<uint32DeviceAll>(registry, root + "/RAW/CALIBRATION/0", 0x300, 0, uint32DeviceAll{}, 0);
    addNode<uint32DeviceAll>(registry, root + "/STATUS/FLAGS/BINARY", baseAddress(STATUS), 0,
                             uint32DeviceAll{}, NODEFLAG_READONLY | NODEFLAG_MULTIVALUE);
    addNode<scalingDemodDeviceVorn>(registry, root + "/RAW/SCALING/DEMODS", baseAddress(DEMODRNG),
                                    0, NODEFLAG_READONLY);
    // Sample nodes are made for at most 16 demodulators, at 0xF0000000 + d. If getDemodCount
    // reports 20, only d = 0 to 15 get nodes.
    for (uint32_t d = 0; d < getDemodCount() && d < 16; ++d) {
        addNode<SingleDemodDeviceVorn>(registry, root + "/DEMODS/" + std::to_string(d) + "/SAMPLE",
                                       0xF0000000 + d, d, NODEFLAG_VIRTUAL);
    }
    // The sample node of one module, as the impedance set-up makes it.
    addNode<ImpedanceDeviceAll>(registry, root + "/IMPS/0/SAMPLE", kTestModuleSampleAddress, 0,
                                NODEFLAG_VIRTUAL);
    moduleSampleAddresses = {kTestModuleSampleAddress};
    // Every statistic is virtual and read-only. 'L' makes a u64 node, 'F' a float node, and any
    // other letter a u32 node.
    for (const StatisticNode& statistic : kStatistics) {
        const uint32_t flags = NODEFLAG_VIRTUAL | NODEFLAG_READONLY;
        const std::string path = root + statistic.path;
        if (statistic.kind == 'L') {
            addNode<uint64DeviceAll>(registry, path, statistic.address, 0, uint64DeviceAll{},
                                     flags);
        } else if (statistic.kind == 'F') {
            addNode<floatDeviceAll>(registry, path, statistic.address, 0, floatDeviceAll{}, flags);
        } else {
            addNode<uint32DeviceAll>(registry, path, statistic.address, 0, uint32DeviceAll{},
                                     flags);
        }
    }
    // The handle is kept so that refresh can write to this node directly. The same node is also
    // entered in sourceNodes under its address.
    refreshCount_ =
        addNode<uint32DeviceAll>(registry, root + "/SERVER/REFRESHES", kTestRefreshesAddress, 0,
                                 uint32DeviceAll{}, NODEFLAG_VIRTUAL | NODEFLAG_READONLY);
    sourceNodes[kTestRefreshesAddress] = refreshCount_;
}

// The increment happens before the write, so the first call stores 1. The count is written with
// the time stamp passed in, and onRefresh runs after the node has been updated.
void TestPlatform::refresh(uint64_t timestamp) {
    const int count = ++refreshes;
    refreshCount_->setDouble(count, timestamp);
    if (onRefresh) {
        onRefresh();
    }
}

// Demodulator instances start at 0x8000, 0x100 apart; with demods = 4 they are at 0x8000, 0x8100,
// 0x8200 and 0x8300. STATUS and DEMODRNG are single instances with stride 0.
std::vector<SimFeatureRecord> testPlatformFeatureRecords(uint32_t firmware, uint32_t demods) {
    return {
        simFeatureWords("DEVICEID", {1234}),
        simFeatureWords("DEV_TYPE", {2}),
        simFeatureWords("FW_VER", {firmware}),
        simFeatureWords("VERSION", {37167}),
        simFeatureWords("DEV_SFC", {0}),
        simFeaturePayload("DEMOD", 0x8000, 0x100, demods),
        simFeaturePayload("STATUS", kTestStatusAddress, 0, 1),
        simFeaturePayload("DEMODRNG", kTestScalingAddress, 0, 1),
    };
}

// A list shorter than `length` is padded with zero bytes up to that size: a 200-byte list with
// length 512 gains 312 zeros. A longer list is returned unchanged.
std::vector<uint8_t> testPlatformFeatures(uint32_t firmware, uint32_t demods, std::size_t length) {
    std::vector<uint8_t> bytes = simEncodeFeatureList(testPlatformFeatureRecords(firmware, demods));
    if (bytes.size() < length) {
        bytes.resize(length, 0);
    }
    return bytes;
}

std::function<std::shared_ptr<DeviceBase>(std::shared_ptr<DeviceID>, GlobalState*,
                                          const ServerOptions&)>
testPlatformFactory(std::shared_ptr<TestPlatform>* made) {
    // When `made` is not null, each platform the factory builds is stored through it as well, so a
    // test can reach the platform the device uses.
    return [made](std::shared_ptr<DeviceID> id, GlobalState* state, const ServerOptions&) {
        auto platform = std::make_shared<TestPlatform>(std::move(id), state);
        if (made != nullptr) {
            *made = platform;
        }
        return std::shared_ptr<DeviceBase>(platform);
    };
}

// Returns -1 for a node that is not a demodulator sample node or that holds no value yet.
int streamedDemodOf(const NodeBase& node) {
    const auto* sample = dynamic_cast<const Node<SingleDemodDeviceVorn>*>(&node);
    if (sample == nullptr || !sample->hasValue()) {
        return -1;
    }
    // The frequency is turned back into its raw word, and the simulator streams 1000 + demod
    // there. So a word of 1003 gives demodulator 3.
    const double word = sample->current.frequency / frequencyResolutionOf(1.8e9);
    return static_cast<int>(std::lround(word)) - 1000;
}

}  // namespace talvo::test
