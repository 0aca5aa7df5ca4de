#pragma once
// The Drumel platform: instruments of the Pell family.
#include <array>
#include <memory>
#include <vector>

#include "devices/DeviceBase.h"
#include "devices/DrumelSystemLink.h"
#include "devices/NodeTable.h"

namespace talvo {

class DeviceDrumelBase : public DeviceBase {
  public:
    // `link` reaches the updater process (network configuration and system requests).
    DeviceDrumelBase(std::shared_ptr<DeviceID> id, GlobalState* state,
                     std::shared_ptr<DrumelSystemLink> link);

    void createFeatureList(const std::vector<uint8_t>& bytes) override;
    double clockBase() const override { return 6e7; }
    double minFrequency() const override { return 0.0; }
    double maxFrequency() const override { return maxFrequencyOf(frequencyResolution()); }
    double frequencyResolution() const override { return frequencyResolutionOf(clockBase()); }
    double phaseResolution() const override { return phaseResolutionOf(); }

    // /RAW/SYSTEM/RESTARTREQUEST: the reported value goes to the reboot request.
    void onChangeRestartRequest(NodeBase& node);

  protected:
    std::shared_ptr<DrumelSystemLink> link;
};

class DeviceDrumel : public DeviceDrumelBase, private nodetable::TableHost {
  public:
    DeviceDrumel(std::shared_ptr<DeviceID> id, GlobalState* state,
                 std::shared_ptr<DrumelSystemLink> link);

    // Scope format and clock, the first configuration poll, the fourteen member nodes (in
    // sourceNodes), the table, the impedance set-up, then the module wiring.
    void registerNodes(ServerNodeHost& impl) override;
    // Publishes new network settings and rewrites the four load values.
    void refresh(uint64_t timestamp) override;

    // The table.
    void addNodes();

    void onChangeTimeConstant(NodeBase& node);
    void onChangeFanPwmRequest(NodeBase& node);
    void onChangeCleanupRequest(NodeBase& node);
    void onChangeSaveIp(NodeBase& node);
    void onChangeDefaultIp4(NodeBase& node);
    void onChangeDefaultMask(NodeBase& node);
    void onChangeDefaultGateway(NodeBase& node);
    void onChangeStatic(NodeBase& node);

    // The member nodes, in member order: SAVEIP, DEFAULTIP4, DEFAULTMASK, DEFAULTGATEWAY,
    // STATIC, JUMBO, MAC, IP4, MASK, GATEWAY, then CPULOAD, MEMLOAD, DATASERVERCPULOAD,
    // DATASERVERMEMLOAD.
    static constexpr std::size_t kMemberCount = 14;
    const std::array<std::shared_ptr<NodeBase>, kMemberCount>& memberNodes() const {
        return members;
    }

  private:
    NodeBase::ChangeCallback platformCallback(nodetable::Callback callback) override;
    double initialNumber(nodetable::Init init) override;
    std::string initialText(nodetable::Init init) override;
    void insertMember(NodeRegistry& registry, uint32_t address) override;

    std::array<std::shared_ptr<NodeBase>, kMemberCount> members;
    NicSettings registered;  // the settings the member nodes were made with
};

}  // namespace talvo
