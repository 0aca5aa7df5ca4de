/*
 * Implements the Selvane device. The base fixes the 1.8e9 clock and the frequency limits derived
 * from it, and parses the feature list as a Vorn list. registerNodes fills the node tree from the
 * Selvane table and replaces only the time-constant callback, with one that snaps to the Vorn
 * grid.
 */
#include "devices/DeviceSelvane.h"

#include "modules/DAQBwTc.h"
#include "nodes/GlobalState.h"

namespace talvo {

// Passes the Selvane minimum firmware revision to DeviceBase.
DeviceSelvaneBase::DeviceSelvaneBase(std::shared_ptr<DeviceID> id, GlobalState* state)
    : DeviceBase(std::move(id), state, kMinFirmwareRevisionSelvane) {}

void DeviceSelvaneBase::createFeatureList(const std::vector<uint8_t>& bytes) {
    featureList = std::make_shared<FeatureListVorn>(bytes.data(), bytes.size());
}

DeviceSelvane::DeviceSelvane(std::shared_ptr<DeviceID> id, GlobalState* state)
    : DeviceSelvaneBase(std::move(id), state) {}

void DeviceSelvane::registerNodes(ServerNodeHost& impl) {
    // Only SCOPEDAT version 5 selects format 5; every other version gets format 1.
    globalState->scopeFormat = getFeature(SCOPEDAT).version == 5 ? 5 : 1;
    // The same value that clockBase() returns, published in the GlobalState.
    globalState->clockBase = 1.8e9;
    addNodes();
    setupImpedance();
    attachModules(impl);
}

void DeviceSelvane::addNodes() {
    NodeRegistry registry(nodes);
    // The device acts as both arguments of the registration.
    nodetable::registerTable(*this, *this, registry, nodetable::selvaneTable());
}

void DeviceSelvane::onChangeTimeConstant(NodeBase& node) {
    // Snaps with the Vorn hardware time constants.
    snapTimeConstant(node, HwTimeConstant(DEVICE_FAMILY_VORN));
}

NodeBase::ChangeCallback DeviceSelvane::platformCallback(nodetable::Callback callback) {
    // The time-constant callback is the only platform-specific one; every other callback comes
    // from the TableHost default.
    if (callback == nodetable::Callback::TimeConstant)
        return [this](NodeBase& node) { onChangeTimeConstant(node); };
    return TableHost::platformCallback(callback);
}

}  // namespace talvo
