#pragma once
// The Selvane platform: instruments of every family but Pell (in practice Vorn instruments).
#include <memory>
#include <vector>

#include "devices/DeviceBase.h"
#include "devices/NodeTable.h"

namespace talvo {

class DeviceSelvaneBase : public DeviceBase {
  public:
    DeviceSelvaneBase(std::shared_ptr<DeviceID> id, GlobalState* state);

    void createFeatureList(const std::vector<uint8_t>& bytes) override;
    double clockBase() const override { return 1.8e9; }
    double minFrequency() const override { return 0.0; }
    double maxFrequency() const override { return maxFrequencyOf(frequencyResolution()); }
    double frequencyResolution() const override { return frequencyResolutionOf(clockBase()); }
    double phaseResolution() const override { return phaseResolutionOf(); }
};

class DeviceSelvane : public DeviceSelvaneBase, private nodetable::TableHost {
  public:
    DeviceSelvane(std::shared_ptr<DeviceID> id, GlobalState* state);

    // Scope format and clock into the GlobalState, the node table, the impedance set-up, then
    // the module wiring.
    void registerNodes(ServerNodeHost& impl) override;
    void refresh(uint64_t) override {}

    // The table.
    void addNodes();
    // Snaps the value written to /RAW/PROPERTIES/TIMECONSTANT to the filter grid.
    void onChangeTimeConstant(NodeBase& node);

  private:
    NodeBase::ChangeCallback platformCallback(nodetable::Callback callback) override;
};

}  // namespace talvo
