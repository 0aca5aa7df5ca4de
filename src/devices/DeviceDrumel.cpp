/*
 * Implements the Drumel platform on top of DeviceBase, parsing its feature list as a
 * FeatureListPell. registerNodes fills sourceNodes from the member table of network and load nodes
 * and nodes from the main table, then adds the impedance nodes and module maps. Most change
 * callbacks pass a node's new value to the DrumelSystemLink, while refresh copies the link's
 * network settings back into the member nodes. The node tables reach this class through
 * platformCallback, initialNumber and initialText, which fall back to TableHost for anything not
 * handled here.
 */
#include "devices/DeviceDrumel.h"

#include "foundation/QVLogger.h"
#include "modules/DAQBwTc.h"
#include "nodes/DeviceTexts.h"
#include "nodes/GlobalState.h"
#include "nodes/Node.h"
#include "nodes/TextValues.h"

namespace talvo {

namespace {

// Member positions in DeviceDrumel::members.
enum Member : std::size_t {
    // The order must match the rows of the member table, because registerNodes stores the node of
    // row i at position i.
    SAVEIP_MEMBER,
    DEFAULTIP4_MEMBER,
    DEFAULTMASK_MEMBER,
    DEFAULTGATEWAY_MEMBER,
    STATIC_MEMBER,
    JUMBO_MEMBER,
    MAC_MEMBER,
    IP4_MEMBER,
    MASK_MEMBER,
    GATEWAY_MEMBER,
    CPULOAD_MEMBER,
};

uint32_t uintValue(NodeBase& node) {
    // The static cast requires the node to be a Node<uint32DeviceAll>; newest() gives its latest
    // stored value.
    return static_cast<const Node<uint32DeviceAll>&>(node).newest().value;
}

std::string ip4Text(NodeBase& node) {
    return static_cast<const Node<Ip4DeviceAll>&>(node).newest().value;
}

// Maximum oscillator frequency by installed options: 30 MHz, 5 MHz or 500 kHz.
double drumelMaxFrequency(uint64_t optionWord) {
    // Option 2 is tested first, so a device with both option bits reports 30 MHz.
    if (hasOptionBitPell(2, optionWord))
        return 30.0e6;
    if (hasOptionBitPell(12, optionWord))
        return 5.0e6;
    return 500.0e3;
}

}  // namespace

DeviceDrumelBase::DeviceDrumelBase(std::shared_ptr<DeviceID> id, GlobalState* state,
                                   std::shared_ptr<DrumelSystemLink> link)
    : DeviceBase(std::move(id), state, kMinFirmwareRevisionDrumel), link(std::move(link)) {}

void DeviceDrumelBase::createFeatureList(const std::vector<uint8_t>& bytes) {
    featureList = std::make_shared<FeatureListPell>(bytes.data(), bytes.size());
}

void DeviceDrumelBase::onChangeRestartRequest(NodeBase& node) {
    link->requestReboot(uintValue(node));
}

DeviceDrumel::DeviceDrumel(std::shared_ptr<DeviceID> id, GlobalState* state,
                           std::shared_ptr<DrumelSystemLink> link)
    : DeviceDrumelBase(std::move(id), state, std::move(link)) {}

void DeviceDrumel::registerNodes(ServerNodeHost& impl) {
    const uint64_t version = getFeature(SCOPEDAT).version;
    globalState->scopeFormat =
        version == 7 || version == 6 || version == 3 ? static_cast<uint32_t>(version) : 2;
    globalState->clockBase = 6.0e7;
    link->readConfiguration();
    // The settings are captured before the tables register, because initialText hands them out as
    // the initial values of the NIC nodes.
    registered = link->settings();

    NodeRegistry source(sourceNodes);
    const nodetable::Table& memberTable = nodetable::drumelMemberTable();
    nodetable::registerTable(*this, *this, source, memberTable);
    // Each row's node is looked up by its address, so members holds pointers into sourceNodes for
    // refresh to write.
    for (std::size_t i = 0; i < kMemberCount; ++i)
        members[i] = sourceNodes.at(memberTable.rows[i].offset);

    addNodes();
    setupImpedance();
    // attachModules runs last so that the module node lists filled by setupImpedance are included.
    attachModules(impl);
}

void DeviceDrumel::addNodes() {
    NodeRegistry registry(nodes);
    nodetable::registerTable(*this, *this, registry, nodetable::drumelTable());
}

void DeviceDrumel::refresh(uint64_t timestamp) {
    // The network nodes change only when the link reports a configuration; they take the refresh
    // time stamp.
    if (link->readConfiguration()) {
        const NicSettings s = link->settings();
        members[STATIC_MEMBER]->setDouble(s.mode, timestamp);
        members[DEFAULTIP4_MEMBER]->setString(s.defaultAddress, timestamp);
        members[DEFAULTMASK_MEMBER]->setString(s.defaultMask, timestamp);
        members[DEFAULTGATEWAY_MEMBER]->setString(s.defaultGateway, timestamp);
        members[MAC_MEMBER]->setString(s.macAddress, timestamp);
        members[IP4_MEMBER]->setString(s.address, timestamp);
        members[MASK_MEMBER]->setString(s.mask, timestamp);
        members[GATEWAY_MEMBER]->setString(s.gateway, timestamp);
    }
    // Members from CPULOAD_MEMBER to the end are reset to 0 on every refresh, while SAVEIP and
    // JUMBO are never written here.
    for (std::size_t i = CPULOAD_MEMBER; i < kMemberCount; ++i)
        members[i]->setDouble(0.0, timestamp);
}

void DeviceDrumel::onChangeTimeConstant(NodeBase& node) {
    snapTimeConstant(node, HwTimeConstant(DEVICE_FAMILY_PELL));
}

void DeviceDrumel::onChangeFanPwmRequest(NodeBase& node) {
    link->requestFanPwm(uintValue(node));
}

void DeviceDrumel::onChangeCleanupRequest(NodeBase& node) {
    link->requestCleanup(uintValue(node));
}

void DeviceDrumel::onChangeSaveIp(NodeBase& node) {
    // Only a value of 1 programs the settings; any other value is ignored.
    if (uintValue(node) == 1)
        link->program();
}

void DeviceDrumel::onChangeDefaultIp4(NodeBase& node) {
    link->setDefaultAddress(ip4Text(node));
}

void DeviceDrumel::onChangeDefaultMask(NodeBase& node) {
    link->setDefaultMask(ip4Text(node));
}

void DeviceDrumel::onChangeDefaultGateway(NodeBase& node) {
    link->setDefaultGateway(ip4Text(node));
}

void DeviceDrumel::onChangeStatic(NodeBase& node) {
    link->setStatic(uintValue(node));
}

NodeBase::ChangeCallback DeviceDrumel::platformCallback(nodetable::Callback callback) {
    using nodetable::Callback;
    void (DeviceDrumel::*member)(NodeBase&) = nullptr;
    switch (callback) {
        case Callback::TimeConstant:
            member = &DeviceDrumel::onChangeTimeConstant;
            break;
        case Callback::RestartRequest:
            member = &DeviceDrumelBase::onChangeRestartRequest;
            break;
        case Callback::FanPwmRequest:
            member = &DeviceDrumel::onChangeFanPwmRequest;
            break;
        case Callback::CleanupRequest:
            member = &DeviceDrumel::onChangeCleanupRequest;
            break;
        case Callback::SaveIp:
            member = &DeviceDrumel::onChangeSaveIp;
            break;
        case Callback::DefaultIp4:
            member = &DeviceDrumel::onChangeDefaultIp4;
            break;
        case Callback::DefaultMask:
            member = &DeviceDrumel::onChangeDefaultMask;
            break;
        case Callback::DefaultGateway:
            member = &DeviceDrumel::onChangeDefaultGateway;
            break;
        case Callback::Static:
            member = &DeviceDrumel::onChangeStatic;
            break;
        default:
            // Callbacks not listed here come from TableHost.
            return TableHost::platformCallback(callback);
    }
    // The callback captures a raw this, so it is valid only while this device exists.
    return [this, member](NodeBase& node) { (this->*member)(node); };
}

double DeviceDrumel::initialNumber(nodetable::Init init) {
    if (init == nodetable::Init::MaxFrequency)
        return drumelMaxFrequency(getOptionFlags());
    return TableHost::initialNumber(init);
}

std::string DeviceDrumel::initialText(nodetable::Init init) {
    using nodetable::Init;
    switch (init) {
        case Init::NicAddress:
            return registered.address;
        case Init::NicMask:
            return registered.mask;
        case Init::NicGateway:
            return registered.gateway;
        case Init::NicMac:
            return registered.macAddress;
        case Init::NicDefaultAddress:
            return registered.defaultAddress;
        case Init::NicDefaultMask:
            return registered.defaultMask;
        case Init::NicDefaultGateway:
            return registered.defaultGateway;
        default:
            return TableHost::initialText(init);
    }
}

void DeviceDrumel::insertMember(NodeRegistry& registry, uint32_t address) {
    // The registry receives the node already created by the member table in sourceNodes, not a new
    // one.
    insertNode(registry, sourceNodes.at(address));
}

}  // namespace talvo
