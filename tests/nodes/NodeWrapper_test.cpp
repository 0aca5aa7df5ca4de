/*
 * Checks NodeWrapperServerASIO, which routes value sets, reads and vector blocks either to the
 * instrument through a DeviceWriter or to a ServerNodeHost for nodes the server holds.
 * RecordingDevice keeps each write. FakeHost keeps a path-to-node map, a clock value and the
 * recorded changes, so each test can read back what the wrapper did. Sets on device nodes leave
 * the node untouched. Host-held nodes change in place and report a cloned copy, and vector
 * transfers to them are recorded once their last block arrives.
 */
#include "nodes/NodeWrapper.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/QVException.h"
#include "nodes/GlobalState.h"
#include "nodes/Node.h"
#include "nodes/VectorTransfer.h"

namespace talvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Records every write the wrappers make to the instrument.
class RecordingDevice : public DeviceWriter {
  public:
    struct Write {
        uint32_t address;
        RequestMode_enum mode;
        uint32_t count;
        Bytes data;
        uint16_t reference;
    };

    void writeDevice(uint32_t address, RequestMode_enum mode, uint32_t count, const Bytes& data,
                     uint16_t reference) override {
        writes.push_back(Write{address, mode, count, data, reference});
    }

    std::vector<Write> writes;
};

// A device implementation reduced to its node map, its current time stamp and its change list.
class FakeHost : public ServerNodeHost {
  public:
    struct Change {
        uint32_t address;
        uint32_t kind;
        std::shared_ptr<NodeBase> copy;
        uint32_t tag;
    };

    // An unknown path throws QVNotFoundException; this is how a wrapper's failed lookup reaches
    // the caller.
    std::shared_ptr<NodeBase> lookupNode(const std::string& path) override {
        auto it = nodes.find(path);
        if (it == nodes.end()) {
            QV_THROW(QVNotFoundException("The path " + path + " does not exist."));
        }
        return it->second;
    }
    // Stores the value at the host's clock, runs the node's change callback, then records a value
    // change carrying cloneShared()'s node with tag 0.
    void setNodeDouble(const std::shared_ptr<NodeBase>& node, double value) override {
        node->setDouble(value, now);
        node->runChangeCallback();
        recordChange(node->address, kChangeKindValue, node->cloneShared(), 0);
    }
    void setNodeString(const std::shared_ptr<NodeBase>& node, const std::string& text) override {
        node->setString(text, now);
        node->runChangeCallback();
        recordChange(node->address, kChangeKindValue, node->cloneShared(), 0);
    }
    void recordChange(uint32_t address, uint32_t kind, std::shared_ptr<NodeBase> copy,
                      uint32_t tag) override {
        changes.push_back(Change{address, kind, std::move(copy), tag});
    }

    // Registers the node under its exact path so lookupNode can find it.
    template <class T>
    std::shared_ptr<Node<T>> add(const std::string& path, uint32_t address, uint32_t flags) {
        auto node = std::make_shared<Node<T>>(path, address, 0, 0, flags);
        nodes[path] = node;
        return node;
    }

    std::map<std::string, std::shared_ptr<NodeBase>> nodes;
    std::vector<Change> changes;
    // The time stamp that every host-side set uses; the tests compare against 4242.
    uint64_t now = 4242;
};

class NodeWrapperTest : public ::testing::Test {
  protected:
    // The wrapper gets raw pointers to the fixture's members, so it must not outlive the fixture.
    NodeWrapperServerASIO wrap(const std::shared_ptr<NodeBase>& node) {
        return NodeWrapperServerASIO(node, &state, &device, &host);
    }

    GlobalState state;
    RecordingDevice device;
    FakeHost host;
};

TEST_F(NodeWrapperTest, SetsOfADeviceNodeAreWrittenWithModeTwo) {
    auto node = host.add<uint32DeviceAll>("/DEV1/SIGOUTS/0/ON", 0x1230, 0);
    auto wrapper = wrap(node);
    // Both the double set and the integer set encode 3 as four little-endian bytes for a uint32
    // node.
    wrapper.setDouble(3.0);
    wrapper.setInteger(3);
    ASSERT_EQ(device.writes.size(), 2u);
    for (const auto& w : device.writes) {
        EXPECT_EQ(w.address, 0x1230u);
        EXPECT_EQ(w.mode, REQUEST_WRITE);
        EXPECT_EQ(w.count, 0u);
        EXPECT_EQ(w.data, (Bytes{3, 0, 0, 0}));
        EXPECT_EQ(w.reference, 0u);
    }
    // The node follows the instrument's answer, not the write.
    EXPECT_TRUE(node->pending.empty());
    EXPECT_FALSE(node->hasValue());
    EXPECT_TRUE(host.changes.empty());

    // The device's scaling shapes the bytes.
    state.frequencyResolution = 0.25;
    auto freq = host.add<FreqNodeDeviceVorn>("/DEV1/OSCS/0/FREQ", 0x3000, 0);
    wrap(freq).setDouble(1234.5);
    EXPECT_EQ(device.writes.back().data, (Bytes{0x4A, 0x13, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(device.writes.back().address, 0x3000u);
}

TEST_F(NodeWrapperTest, DeviceNodeErrorsReachTheModule) {
    auto boxcar = host.add<BoxcarDeviceVorn>("/DEV1/BOXCARS/0/SAMPLE", 0x4000, 0);
    // Some device node types refuse a set with QVIOInternalException.
    EXPECT_THROW(wrap(boxcar).setDouble(1.0), QVIOInternalException);
    auto text = host.add<StringDeviceAll>("/DEV1/SYSTEM/NAME", 0x5000, 0);
    try {
        wrap(text).setString("abc");
        ADD_FAILURE();
    } catch (const QVException& e) {
        // The text and code come from the exception raised for a non-virtual string node.
        EXPECT_EQ(e.message(), "Node is not virtual (programming error)");
        EXPECT_EQ(e.code(), 0x8000);
    }
    // Neither failed set wrote anything to the instrument.
    EXPECT_TRUE(device.writes.empty());
}

TEST_F(NodeWrapperTest, ServerHeldNodesChangeThroughTheImplementation) {
    auto node = host.add<doubleDeviceAll>("/DEV1/IMPS/0/BIAS/VALUE", 0xF0100010, 0x1);
    int callbacks = 0;
    // The callback counts the runs made by the host's set methods.
    node->changeCallback = [&callbacks](NodeBase&) { ++callbacks; };
    auto wrapper = wrap(node);
    wrapper.setDouble(1.5);
    wrapper.setInteger(-2);
    ASSERT_EQ(host.changes.size(), 2u);
    EXPECT_EQ(host.changes[1].address, 0xF0100010u);
    EXPECT_EQ(host.changes[1].kind, kChangeKindValue);
    // The recorded copy holds -2, the value of the second set.
    EXPECT_EQ(host.changes[1].copy->getDouble(), -2.0);
    EXPECT_EQ(node->current.value, -2.0);
    EXPECT_EQ(node->current.timestamp, 4242u);
    EXPECT_EQ(callbacks, 2);

    auto text = host.add<StringDeviceAll>("/DEV1/IMPS/0/CALIB/USER/INFO", 0xF0100020, 0x1);
    wrap(text).setString("user calibration");
    EXPECT_EQ(text->current.value, "user calibration");
    EXPECT_EQ(host.changes.size(), 3u);

    // Nothing is read from the instrument for a server-held node.
    wrapper.requestValue();
    // device.writes was empty before this call, so no read was sent.
    EXPECT_TRUE(device.writes.empty());

    // A path the implementation does not know: its error reaches the module.
    auto stray = std::make_shared<Node<doubleDeviceAll>>("/DEV1/IMPS/9/X", 0xF0109000, 0, 0, 0x1);
    // This node is not in host.nodes, so the wrapper's lookup by path fails.
    EXPECT_THROW(wrap(stray).setDouble(1.0), QVNotFoundException);
}

TEST_F(NodeWrapperTest, RequestValueReadsTheNodesWords) {
    auto number = host.add<doubleDeviceAll>("/DEV1/DEMODS/0/TIMECONSTANT", 0x2000, 0);
    auto mac = host.add<MacDeviceAll>("/DEV1/SYSTEM/MAC", 0x2100, 0);
    wrap(number).requestValue();
    wrap(mac).requestValue();
    ASSERT_EQ(device.writes.size(), 2u);
    EXPECT_EQ(device.writes[0].address, 0x2000u);
    EXPECT_EQ(device.writes[0].mode, REQUEST_READ);
    // Both node types are read as two words.
    EXPECT_EQ(device.writes[0].count, 2u);
    EXPECT_TRUE(device.writes[0].data.empty());
    EXPECT_EQ(device.writes[0].reference, 0u);
    EXPECT_EQ(device.writes[1].address, 0x2100u);
    EXPECT_EQ(device.writes[1].count, 2u);
}

Bytes pattern(std::size_t n) {
    // Fills n bytes with i*13+5 wrapped to a byte, so each position is recognizable when blocks
    // are compared.
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 13 + 5);
    return b;
}

// Cuts the vector into device blocks as a module's vector write does.
std::vector<Bytes> blocksOf(uint32_t elementType, const Bytes& vector) {
    std::vector<Bytes> blocks;
    VectorBlockCursor cursor(elementType, vector);
    uint8_t buffer[kVectorBlockBytes];
    // writeNextBlock fills the buffer and returns the bytes used; more turns false after the last
    // block.
    while (cursor.more) {
        const uint32_t size = cursor.writeNextBlock(buffer);
        blocks.emplace_back(buffer, buffer + size);
    }
    return blocks;
}

TEST_F(NodeWrapperTest, VectorToADeviceNodeGoesOutBlockByBlock) {
    auto node = host.add<VectorDeviceAll>("/DEV1/RAW/IMPEDANCE/CALIB/0/DATA", 0x7000, 0x210);
    // 2500 bytes of element type 2 are cut into three blocks.
    const auto blocks = blocksOf(2, pattern(2500));
    auto wrapper = wrap(node);
    for (const Bytes& block : blocks)
        wrapper.setVector(block);
    ASSERT_EQ(device.writes.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(device.writes[i].address, 0x7000u);
        EXPECT_EQ(device.writes[i].mode, REQUEST_VECTORBLOCK);
        EXPECT_EQ(device.writes[i].count, 0u);
        EXPECT_EQ(device.writes[i].data, blocks[i]);  // unchanged, no header added
    }
    EXPECT_EQ(device.writes[2].data.size(), 32u + 452u);
    // A vector sent to a device node produces no host change.
    EXPECT_TRUE(host.changes.empty());
}

TEST_F(NodeWrapperTest, VectorToAServerHeldNodeIsRecordedWhenComplete) {
    auto node = host.add<VectorDeviceAll>("/DEV1/IMPS/0/CALIB/USER/DATA", 0xF0100100, 0x1);
    const Bytes vector = pattern(2500);
    const auto blocks = blocksOf(0, vector);
    auto wrapper = wrap(node);
    wrapper.setVector(blocks[0]);
    // After two of the three blocks the transfer is still open and nothing is recorded.
    wrapper.setVector(blocks[1]);
    EXPECT_TRUE(host.changes.empty());
    EXPECT_FALSE(node->isComplete());
    wrapper.setVector(blocks[2]);
    ASSERT_EQ(host.changes.size(), 1u);
    EXPECT_EQ(host.changes[0].address, 0xF0100100u);
    EXPECT_EQ(host.changes[0].kind, kChangeKindValue);
    EXPECT_EQ(host.changes[0].tag, 0u);
    // The change carries a Node<VectorDeviceAll> holding the whole reassembled vector.
    auto copy = std::dynamic_pointer_cast<Node<VectorDeviceAll>>(host.changes[0].copy);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->current.data, vector);
    EXPECT_EQ(node->current.data, vector);
    EXPECT_TRUE(device.writes.empty());

    // A transfer that lost its middle block is never reported complete.
    host.changes.clear();
    const auto again = blocksOf(0, pattern(2400));
    wrapper.setVector(again[0]);
    // Block 1 is skipped.
    wrapper.setVector(again[2]);
    EXPECT_FALSE(node->isComplete());
    EXPECT_TRUE(host.changes.empty());
    // The earlier complete vector stays the current value.
    EXPECT_EQ(node->current.data, vector);
}

TEST_F(NodeWrapperTest, VectorTransferNeedsAVectorNode) {
    auto number = host.add<doubleDeviceAll>("/DEV1/IMPS/0/FREQ", 0xF0100200, 0x1);
    // A non-vector node is refused with QVInternalException.
    EXPECT_THROW(queueVectorTransfer(host, number, blocksOf(0, pattern(8))[0]),
                 QVInternalException);
    EXPECT_TRUE(host.changes.empty());
}

TEST(TargetNodeWrapperTest, ImpedanceOutputHoldsSamples) {
    std::shared_ptr<TargetNodeWrapper> output = std::make_shared<TargetNodeWrapperImpedance>();
    // An impedance output answers false to query and starts with no samples, as the base wrapper
    // also answers false below.
    EXPECT_FALSE(output->query());
    auto impedance = std::dynamic_pointer_cast<TargetNodeWrapperImpedance>(output);
    ASSERT_TRUE(impedance);
    EXPECT_TRUE(impedance->samples.empty());
    EXPECT_FALSE(std::make_shared<TargetNodeWrapper>()->query());
}

}  // namespace
}  // namespace talvo
