#pragma once
// Handles through which server modules act on the nodes of their device without touching its
// node map: NodeWrapper sets and polls one node, TargetNodeWrapper holds a module's computed
// samples. Also the two narrow views of the device that the wrappers need.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nodes/RecordValues.h"
#include "nodes/Seq.h"

namespace talvo {

class NodeBase;
struct GlobalState;

// The device model's writes to its instrument (implemented by the device model).
class DeviceWriter {
  public:
    virtual ~DeviceWriter() = default;
    // One request under the device's I/O lock, then a flush: a write (data, count 0), a read
    // request (count words, no data) or a vector block (mode 0). Transport errors propagate.
    virtual void writeDevice(uint32_t address, RequestMode_enum mode, uint32_t count,
                             const std::vector<uint8_t>& data, uint16_t reference) = 0;
};

// The device implementation's side of server-held nodes (implemented by the device
// implementation), used for nodes the server holds itself.
class ServerNodeHost {
  public:
    virtual ~ServerNodeHost() = default;
    // The node of the implementation's node map that holds the upper-case path; throws
    // QVNotFoundException "The path " + path + " does not exist." for an unknown path.
    virtual std::shared_ptr<NodeBase> lookupNode(const std::string& path) = 0;
    // Store the value with the implementation's current time stamp, run the node's change
    // callback and record the change for every session.
    virtual void setNodeDouble(const std::shared_ptr<NodeBase>& node, double value) = 0;
    virtual void setNodeString(const std::shared_ptr<NodeBase>& node, const std::string& text) = 0;
    // Under the implementation's mutex, appends the change record {address, kind, node copy,
    // tag} to the change list that the device thread hands to the sessions.
    virtual void recordChange(uint32_t address, uint32_t kind, std::shared_ptr<NodeBase> copy,
                              uint32_t tag) = 0;
};

// Change kind of a change record: the node's value changed.
constexpr uint32_t kChangeKindValue = 1;

// A module's handle on one device node.
class NodeWrapper {
  public:
    virtual ~NodeWrapper() = default;
    virtual void setDouble(double value) = 0;
    virtual void setInteger(int64_t value) = 0;
    virtual void setString(const std::string& text) = 0;
    // One vector block (32-byte header and payload), as a block cursor writes it.
    virtual void setVector(const std::vector<uint8_t>& block) = 0;
    // Asks the device for the node's value; it arrives later as device data.
    virtual void requestValue() = 0;
};

// The server's NodeWrapper. A server-held node (NODEFLAG_VIRTUAL) changes through the device
// implementation, so every session sees the change; a device node is written to the instrument
// and its value follows with the instrument's answer. Keeps its node alive; the state, device
// and implementation belong to the same connected device and must outlive the wrapper.
class NodeWrapperServerASIO : public NodeWrapper {
  public:
    NodeWrapperServerASIO(std::shared_ptr<NodeBase> node, const GlobalState* state,
                          DeviceWriter* device, ServerNodeHost* impl);

    // Device node: a clone takes the value and its device bytes are written (mode 2); the
    // node itself is not changed.
    void setDouble(double value) override;
    void setInteger(int64_t value) override;
    // Device node: QVException "Node is not virtual (programming error)", nothing written.
    void setString(const std::string& text) override;
    // Server-held node: queued as a vector transfer; device node: the bytes as they are, mode 0.
    void setVector(const std::vector<uint8_t>& block) override;
    // Device node: a read request (mode 3) of the node's word count; server-held: nothing.
    void requestValue() override;

  private:
    bool serverHeld() const;

    std::shared_ptr<NodeBase> node_;
    const GlobalState* state_;
    DeviceWriter* device_;
    ServerNodeHost* impl_;
};

// Base of a module's output holder.
class TargetNodeWrapper {
  public:
    virtual ~TargetNodeWrapper() = default;
    virtual bool query() const { return false; }
};

// Output of an impedance module: the samples of its latest processing step, which the impedance
// sample node of its channel copies.
class TargetNodeWrapperImpedance : public TargetNodeWrapper {
  public:
    std::vector<ImpedanceDeviceAll> samples;
};

// Appends one vector block to a server-held vector node (as device data with time stamp 0) and,
// once the node's vector is complete, records the change with a shared copy of the node for the
// sessions. Throws QVInternalException for a node that is not a vector node.
void queueVectorTransfer(ServerNodeHost& impl, const std::shared_ptr<NodeBase>& node,
                         const std::vector<uint8_t>& block);

}  // namespace talvo
