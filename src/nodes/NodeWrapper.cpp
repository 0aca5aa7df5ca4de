/*
 * Routes a module's node actions either to the server's own node map or to the instrument.
 * serverHeld chooses between them by the NODEFLAG_VIRTUAL bit. Server-held nodes are looked up
 * again by path in the implementation. Device nodes become write or read requests through the
 * DeviceWriter. queueVectorTransfer assembles vector blocks and publishes a snapshot once the
 * vector is complete.
 */
#include "nodes/NodeWrapper.h"

#include <utility>

#include "foundation/QVException.h"
#include "nodes/GlobalState.h"
#include "nodes/Node.h"

namespace talvo {

NodeWrapperServerASIO::NodeWrapperServerASIO(std::shared_ptr<NodeBase> node,
                                             const GlobalState* state, DeviceWriter* device,
                                             ServerNodeHost* impl)
    : node_(std::move(node)), state_(state), device_(device), impl_(impl) {}

bool NodeWrapperServerASIO::serverHeld() const {
    return (node_->flags & NODEFLAG_VIRTUAL) != 0;
}

void NodeWrapperServerASIO::setDouble(double value) {
    if (serverHeld()) {
        impl_->setNodeDouble(impl_->lookupNode(node_->path), value);
        return;
    }
    // The clone carries the new value so that its pending bytes can be serialized, while the
    // wrapped node keeps its old value until the instrument answers.
    std::unique_ptr<NodeBase> clone = node_->cloneNode();
    clone->setDouble(value, 0);
    std::vector<uint8_t> bytes;
    clone->serializePending(bytes, *state_);
    device_->writeDevice(clone->address, REQUEST_WRITE, 0, bytes, 0);
}

void NodeWrapperServerASIO::setInteger(int64_t value) {
    // Values beyond 2^53 lose precision here: 2^53 + 1 becomes 2^53.
    setDouble(static_cast<double>(value));
}

void NodeWrapperServerASIO::setString(const std::string& text) {
    if (!serverHeld())
        QV_THROW(QVException("Node is not virtual (programming error)"));
    impl_->setNodeString(impl_->lookupNode(node_->path), text);
}

void NodeWrapperServerASIO::setVector(const std::vector<uint8_t>& block) {
    if (serverHeld()) {
        queueVectorTransfer(*impl_, impl_->lookupNode(node_->path), block);
        return;
    }
    device_->writeDevice(node_->address, REQUEST_VECTORBLOCK, 0, block, 0);
}

void NodeWrapperServerASIO::requestValue() {
    if (serverHeld())
        return;
    device_->writeDevice(node_->address, REQUEST_READ, node_->valueWordCount(), {}, 0);
}

void queueVectorTransfer(ServerNodeHost& impl, const std::shared_ptr<NodeBase>& node,
                         const std::vector<uint8_t>& block) {
    // This is null for a missing node as well as for another value type, and both cases throw.
    auto vector = std::dynamic_pointer_cast<Node<VectorDeviceAll>>(node);
    if (!vector) {
        QV_THROW(QVInternalException("Vector transfer to a node that is not a vector node: " +
                                     (node ? node->path : std::string())));
    }
    Seq_t record;
    // The record points into block without copying it, so block must outlive the append.
    record.data = block.data();
    record.length = block.size();
    GlobalState state;
    TimeStampGatingState gating;
    vector->append(record, state, gating);
    if (vector->isComplete()) {
        impl.recordChange(vector->address, kChangeKindValue, vector->cloneShared(), 0);
    }
}

}  // namespace talvo
