// The device side of the impedance modules: one module and one block of /IMPS/n/... nodes per
// impedance channel, and the forwarders that hand node changes to the modules.
#include <algorithm>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>

#include "devices/DeviceBase.h"
#include "foundation/QVLogger.h"
#include "modules/ImpedanceDeviceInfo.h"
#include "modules/ServerModuleImpedance.h"
#include "nodes/GlobalState.h"
#include "nodes/Node.h"
#include "nodes/NodePathTemplate.h"
#include "nodes/NodeRegistry.h"
#include "nodes/ServerModuleBase.h"

namespace talvo {

namespace {

using Forwarder = DeviceBase::ImpsForwarder;

// The IMPS nodes of one channel, in registration order: path below /$device$/IMPS/$channel$/,
// offset in the channel's 512-byte address block, value type, flags, initial value, forwarder
// and the role the module hears. The list index of a row is its IMPS node list.
struct ImpsRow {
    const char* path;
    // Added to the channel's block start. Offsets rise with the rows but leave gaps, for example
    // 0xB0, 0xB4 and 0xE8.
    uint32_t offset;
    DeviceBase::ImpsType type;
    uint32_t flags;
    // Used only by the u32, f32 and frequency types; text, vector and sample nodes start empty.
    double initial;
    // Picks who hears a change: the own forwarders reach this channel's module, the all forwarders
    // reach every module in the GlobalState, and none reaches no one.
    Forwarder forwarder;
    NodeKind_enum kind;
};

// Every IMPS node is virtual. The other sets add read-only, no-setting, or read-only streaming
// (used by SAMPLE).
constexpr uint32_t kVirtual = NODEFLAG_VIRTUAL;
constexpr uint32_t kReadOnly = NODEFLAG_VIRTUAL | NODEFLAG_READONLY;
constexpr uint32_t kNoSetting = NODEFLAG_VIRTUAL | NODEFLAG_NOSETTING;
constexpr uint32_t kSample = NODEFLAG_VIRTUAL | NODEFLAG_READONLY | NODEFLAG_STREAM;

using T = DeviceBase::ImpsType;
using F = Forwarder;

// Row order defines the role index, so inserting or reordering rows changes which moduleNodeLists
// entry holds which path. Each forwarder is paired with a matching type (bool and integer with
// u32, float with f32, double with frequency, string with text, vector with vector), and the
// newestOf casts rely on that pairing.
const ImpsRow kImpsRows[] = {
    {"ENABLE", 0x00, T::u32, kVirtual, 0, F::enable, NODEKIND_IMP_ENABLE},
    {"MODE", 0x04, T::u32, kVirtual, 0, F::ownInteger, NODEKIND_IMP_MODE},
    {"MODEL", 0x08, T::u32, kVirtual, 0, F::ownInteger, NODEKIND_IMP_MODEL},
    {"FILTER", 0x0C, T::u32, kVirtual, 0, F::ownInteger, NODEKIND_IMP_FILTER},
    {"APPLICATION", 0x10, T::u32, kVirtual, 0, F::ownInteger, NODEKIND_IMP_APPLICATION},
    {"VOLTAGE/DEMODSELECT", 0x14, T::u32, kReadOnly, 0, F::ownInteger,
     NODEKIND_IMP_VOLTAGE_DEMODSELECT},
    {"CURRENT/DEMODSELECT", 0x18, T::u32, kReadOnly, 0, F::ownInteger,
     NODEKIND_IMP_CURRENT_DEMODSELECT},
    {"DEMOD/OSCSELECT", 0x1C, T::u32, kVirtual, 0, F::ownInteger, NODEKIND_IMP_DEMOD_OSCSELECT},
    {"DEMOD/HARMONIC", 0x20, T::u32, kVirtual, 0, F::ownInteger, NODEKIND_IMP_DEMOD_HARMONIC},
    {"VOLTAGE/INPUTSELECT", 0x24, T::u32, kVirtual, 0, F::ownInteger,
     NODEKIND_IMP_VOLTAGE_INPUTSELECT},
    {"CURRENT/INPUTSELECT", 0x28, T::u32, kVirtual, 0, F::ownInteger,
     NODEKIND_IMP_CURRENT_INPUTSELECT},
    {"VOLTAGE/INVERT", 0x2C, T::u32, kVirtual, 0, F::ownBool, NODEKIND_IMP_VOLTAGE_INVERT},
    {"CURRENT/INVERT", 0x30, T::u32, kVirtual, 0, F::ownBool, NODEKIND_IMP_CURRENT_INVERT},
    {"OUTPUT/SELECT", 0x34, T::u32, kReadOnly, 0, F::ownInteger, NODEKIND_IMP_OUTPUT_SELECT},
    {"DEMOD/ORDER", 0x38, T::u32, kVirtual, 3, F::ownInteger, NODEKIND_IMP_DEMOD_ORDER},
    {"DEMOD/TIMECONSTANT", 0x3C, T::f32, kVirtual, 0.0008, F::ownFloat,
     NODEKIND_IMP_DEMOD_TIMECONSTANT},
    {"DEMOD/SINC", 0x40, T::u32, kVirtual, 0, F::ownBool, NODEKIND_IMP_DEMOD_SINC},
    {"DEMOD/RATE", 0x44, T::f32, kVirtual, 0, F::ownFloat, NODEKIND_IMP_DEMOD_RATE},
    {"INTERPOLATION", 0x48, T::u32, kVirtual, 0, F::ownInteger, NODEKIND_IMP_INTERPOLATION},
    {"OUTPUT/DEMOD", 0x4C, T::u32, kReadOnly, 0, F::ownInteger, NODEKIND_IMP_OUTPUT_DEMOD},
    {"FREQ", 0x50, T::frequency, kVirtual, 0, F::allDouble, NODEKIND_IMP_FREQ},
    {"CONFIDENCE/SUPPRESSION/RATIO", 0x54, T::f32, kVirtual, 100, F::ownFloat,
     NODEKIND_IMP_CONFIDENCE_SUPPRESSION_RATIO},
    {"CONFIDENCE/SUPPRESSION/ENABLE", 0x58, T::u32, kVirtual, 0, F::ownBool,
     NODEKIND_IMP_CONFIDENCE_SUPPRESSION_ENABLE},
    {"CONFIDENCE/OPENDETECT/RATIO", 0x5C, T::f32, kVirtual, 50, F::ownFloat,
     NODEKIND_IMP_CONFIDENCE_OPENDETECT_RATIO},
    {"CONFIDENCE/OPENDETECT/ENABLE", 0x60, T::u32, kVirtual, 0, F::ownBool,
     NODEKIND_IMP_CONFIDENCE_OPENDETECT_ENABLE},
    {"CONFIDENCE/COMPENSATION/RATIO", 0x64, T::f32, kVirtual, 100, F::ownFloat,
     NODEKIND_IMP_CONFIDENCE_COMPENSATION_RATIO},
    {"CONFIDENCE/COMPENSATION/ENABLE", 0x68, T::u32, kVirtual, 0, F::ownBool,
     NODEKIND_IMP_CONFIDENCE_COMPENSATION_ENABLE},
    {"CONFIDENCE/UNDERFLOW/RATIO", 0x6C, T::f32, kVirtual, 10000, F::ownFloat,
     NODEKIND_IMP_CONFIDENCE_UNDERFLOW_RATIO},
    {"CONFIDENCE/UNDERFLOW/ENABLE", 0x70, T::u32, kVirtual, 0, F::ownBool,
     NODEKIND_IMP_CONFIDENCE_UNDERFLOW_ENABLE},
    {"BIAS/ENABLE", 0x74, T::u32, kVirtual, 0, F::ownBool, NODEKIND_IMP_BIAS_ENABLE},
    {"BIAS/VALUE", 0x78, T::f32, kVirtual, 0, F::ownFloat, NODEKIND_IMP_BIAS_VALUE},
    {"CALIB/USER/ENABLE", 0x7C, T::u32, kVirtual, 0, F::ownBool, NODEKIND_IMP_CALIB_USER_ENABLE},
    {"CALIB/USER/STORE", 0x80, T::u32, kNoSetting, 0, F::ownBool, NODEKIND_IMP_CALIB_USER_STORE},
    {"CALIB/USER/DATA", 0x84, T::vector, kNoSetting, 0, F::ownVector, NODEKIND_IMP_CALIB_USER_DATA},
    {"CALIB/USER/ACTIVE", 0x88, T::u32, kReadOnly, 0, F::ownBool, NODEKIND_IMP_CALIB_USER_ACTIVE},
    {"CALIB/USER/VALID", 0x8C, T::u32, kReadOnly, 0, F::ownBool, NODEKIND_IMP_CALIB_USER_VALID},
    {"CALIB/USER/INFO", 0x90, T::text, kReadOnly, 0, F::ownString, NODEKIND_IMP_CALIB_USER_INFO},
    {"CALIB/INTERNAL/ENABLE", 0x94, T::u32, kVirtual, 0, F::ownBool,
     NODEKIND_IMP_CALIB_INTERNAL_ENABLE},
    {"CALIB/INTERNAL/STORE", 0x98, T::u32, kNoSetting, 0, F::ownBool,
     NODEKIND_IMP_CALIB_INTERNAL_STORE},
    {"CALIB/INTERNAL/DATA", 0x9C, T::vector, kNoSetting, 0, F::ownVector,
     NODEKIND_IMP_CALIB_INTERNAL_DATA},
    {"CALIB/INTERNAL/ACTIVE", 0xA0, T::u32, kReadOnly, 0, F::ownBool,
     NODEKIND_IMP_CALIB_INTERNAL_ACTIVE},
    {"CALIB/INTERNAL/VALID", 0xA4, T::u32, kReadOnly, 0, F::ownBool,
     NODEKIND_IMP_CALIB_INTERNAL_VALID},
    {"CALIB/INTERNAL/INFO", 0xA8, T::text, kReadOnly, 0, F::ownString,
     NODEKIND_IMP_CALIB_INTERNAL_INFO},
    {"CALIB/CABLELENGTH", 0xAC, T::u32, kVirtual, 0, F::ownInteger, NODEKIND_IMP_CALIB_CABLELENGTH},
    {"AUTO/OUTPUT", 0xB8, T::u32, kVirtual, 0, F::allBool, NODEKIND_IMP_AUTO_OUTPUT},
    {"AUTO/SUPPRESS", 0xBC, T::u32, kNoSetting, 0, F::ownBool, NODEKIND_IMP_AUTO_SUPPRESS},
    {"AUTO/INPUTRANGE", 0xC0, T::u32, kVirtual, 0, F::allInteger, NODEKIND_IMP_AUTO_INPUTRANGE},
    {"OUTPUT/AMPLITUDE", 0xC4, T::f32, kVirtual, 0, F::ownFloat, NODEKIND_IMP_OUTPUT_AMPLITUDE},
    {"OUTPUT/RANGE", 0xC8, T::f32, kVirtual, 0, F::ownFloat, NODEKIND_IMP_OUTPUT_RANGE},
    {"OUTPUT/ON", 0xCC, T::u32, kVirtual, 0, F::ownBool, NODEKIND_IMP_OUTPUT_ON},
    {"CURRENT/RANGE", 0xD8, T::f32, kVirtual, 0, F::ownFloat, NODEKIND_IMP_CURRENT_RANGE},
    {"VOLTAGE/RANGE", 0xDC, T::f32, kVirtual, 0, F::ownFloat, NODEKIND_IMP_VOLTAGE_RANGE},
    {"IMPEDANCERANGE", 0xE0, T::u32, kVirtual, 0, F::allInteger, NODEKIND_IMP_IMPEDANCERANGE},
    {"AC", 0xE4, T::u32, kVirtual, 0, F::allBool, NODEKIND_IMP_AC},
    {"AUTO/BW", 0xEC, T::u32, kVirtual, 0, F::ownBool, NODEKIND_IMP_AUTO_BW},
    {"MAXBANDWIDTH", 0xF0, T::f32, kVirtual, 0, F::ownFloat, NODEKIND_IMP_MAXBANDWIDTH},
    {"OMEGASUPPRESSION", 0xF4, T::f32, kVirtual, 0, F::ownFloat, NODEKIND_IMP_OMEGASUPPRESSION},
    {"SAMPLE", 0xF8, T::sample, kSample, 0, F::none, NODEKIND_NONE},
};
// Adding a row without changing kModuleNodeRoles, or the reverse, fails to compile.
static_assert(sizeof(kImpsRows) / sizeof(kImpsRows[0]) == DeviceBase::kModuleNodeRoles,
              "one IMPS node list per row");

// An unchecked downcast: the node's value type must be V, which the row table guarantees through
// its forwarder and type pairs.
template <class V>
const V& newestOf(NodeBase& node) {
    return static_cast<const Node<V>&>(node).newest();
}

// Writes the debug line after an own-module forwarder; index is the channel.
void logOwnChange(const char* forwarder, const NodeBase& node, uint64_t index, uint64_t index2,
                  const std::string& value) {
    QV_LOG(debug) << forwarder << ": node=" << node.path << ", index=" << index
                  << ", index2=" << index2 << ", val=" << value;
}

}  // namespace

// Out-of-class definitions of the static constexpr members, needed when they are odr-used before
// C++17.
constexpr uint32_t DeviceBase::kImpsBaseAddress;
constexpr uint32_t DeviceBase::kImpsChannelStride;

void DeviceBase::setupImpedance() {
    // Without the impedance option, no module, IMPS node or forwarder is created.
    if (!impedanceOption)
        return;
    // Modules are appended after any already in the shared list, and the all-module forwarders
    // walk this same list.
    std::vector<std::shared_ptr<ServerModuleBase>>& modules = globalState->modules;
    // $device$ expands to the upper-cased device name; $channel$ is set per channel below.
    NodePathTemplate paths("device", boost::algorithm::to_upper_copy(name));
    // The IMPS nodes go into sourceNodes, not nodes.
    NodeRegistry registry(sourceNodes);
    // A module exists only for channels below both limits: the demodulator pairs and the
    // channels the family has (its per-channel parameters have channelCount entries).
    const uint64_t channelCount = initImpedanceDeviceInfo(deviceType, *featureList).channelCount;
    // Worked example: 8 demodulators and a family with 2 channels give min(4, 2) = 2 modules. 3
    // demodulators give min(1, 2) = 1, and fewer than 2 give none.
    const uint64_t channels = std::min<uint64_t>(demodCount / 2, channelCount);
    for (uint64_t n = 0; n < channels; ++n) {
        auto module = std::make_shared<ServerModuleImpedance>(name, n, featureList, deviceType);
        module->setOutput(std::make_shared<TargetNodeWrapperImpedance>());
        modules.push_back(module);
        paths.setParameter("channel", n);
        // Channel n's block starts n strides above kImpsBaseAddress, so channel 2's FREQ row sits
        // at kImpsBaseAddress + 2 * kImpsChannelStride + 0x50.
        const uint32_t block = kImpsBaseAddress + static_cast<uint32_t>(n) * kImpsChannelStride;
        for (std::size_t role = 0; role < kModuleNodeRoles; ++role) {
            const ImpsRow& row = kImpsRows[role];
            const std::string path =
                paths.expand(std::string("/$device$/IMPS/$channel$/") + row.path);
            // Sample addresses are indexed by position in globalState->modules. Resizing to the
            // list size after the push_back makes back() this module's slot, and the slots of
            // other modules stay 0.
            if (row.type == ImpsType::sample) {
                moduleSampleAddresses.resize(modules.size(), 0);
                moduleSampleAddresses.back() = block + row.offset;
            }
            // Appends channel n's node to its role's list, so within each list the channels follow
            // in creation order.
            moduleNodeLists[role].push_back(registerImpsNode(
                registry, path, block + row.offset, static_cast<uint32_t>(n), row.type, row.flags,
                row.initial, impsCallback(row.forwarder, module, row.kind, n)));
        }
    }
}

// Maps the row type to a node class. For u32 and f32 the initial double is truncated or narrowed;
// DEMOD/TIMECONSTANT's 0.0008 becomes the nearest float.
std::shared_ptr<NodeBase> DeviceBase::registerImpsNode(NodeRegistry& registry,
                                                       const std::string& path, uint32_t address,
                                                       uint32_t index, ImpsType type,
                                                       uint32_t flags, double initial,
                                                       NodeBase::ChangeCallback callback) {
    switch (type) {
        case ImpsType::u32:
            return addNode<uint32DeviceAll>(registry, path, address, index,
                                            uint32DeviceAll{0, static_cast<uint32_t>(initial)},
                                            flags, std::move(callback));
        case ImpsType::f32:
            return addNode<floatDeviceAll>(registry, path, address, index,
                                           floatDeviceAll{0, static_cast<float>(initial)}, flags,
                                           std::move(callback));
        case ImpsType::frequency:
            return addNode<FreqNodeDeviceVorn>(registry, path, address, index,
                                               FreqNodeDeviceVorn{0, initial}, flags,
                                               std::move(callback));
        case ImpsType::text:
            return addNode<StringDeviceAll>(registry, path, address, index, StringDeviceAll{},
                                            flags, std::move(callback));
        case ImpsType::vector:
            return addNode<VectorDeviceAll>(registry, path, address, index, VectorDeviceAll{},
                                            flags, std::move(callback));
        case ImpsType::sample:
            // The SAMPLE node takes neither an initial value nor the callback; its row's forwarder
            // is none anyway.
            return addNode<ImpedanceDeviceAll>(registry, path, address, index, flags);
    }
    // Reached only for a type value outside the enumerators.
    return nullptr;
}

// Builds the node callback that hands a change to the module or modules its forwarder names.
NodeBase::ChangeCallback DeviceBase::impsCallback(ImpsForwarder forwarder,
                                                  const std::shared_ptr<ServerModuleBase>& module,
                                                  NodeKind_enum kind, uint64_t n) {
    // The module holds wrappers of its own nodes in its target map: a node's callback keeps only
    // a weak reference, or module and nodes would keep each other alive.
    const std::weak_ptr<ServerModuleBase> weak = module;
    using Own = void (*)(NodeBase&, const std::shared_ptr<ServerModuleBase>&, NodeKind_enum,
                         uint64_t, uint64_t);
    // Wraps an own-module forwarder with index2 fixed at 0. If the module is gone when the node
    // changes, the change is dropped.
    const auto own = [weak, kind, n](Own forward) -> NodeBase::ChangeCallback {
        return [weak, kind, n, forward](NodeBase& node) {
            if (const std::shared_ptr<ServerModuleBase> target = weak.lock())
                forward(node, target, kind, n, 0);
        };
    };
    switch (forwarder) {
        case ImpsForwarder::none:
            return nullptr;
        case ImpsForwarder::enable:
            // Enable also captures the device, because it notifies every module and updates the
            // device-wide active flag.
            return [this, weak, n](NodeBase& node) {
                if (const std::shared_ptr<ServerModuleBase> target = weak.lock())
                    onChangeModEnable(node, target, n);
            };
        case ImpsForwarder::ownBool:
            return own(&DeviceBase::onChangeModBool);
        case ImpsForwarder::ownFloat:
            return own(&DeviceBase::onChangeModFloat);
        case ImpsForwarder::ownInteger:
            return own(&DeviceBase::onChangeModInteger);
        case ImpsForwarder::ownString:
            return own(&DeviceBase::onChangeModString);
        case ImpsForwarder::ownVector:
            return own(&DeviceBase::onChangeModVector);
        case ImpsForwarder::allDouble:
            // The all-module forwarders capture only the device. They reach the modules listed in
            // globalState->modules at the time of the change, including modules added later.
            return [this, kind, n](NodeBase& node) { notifyModulesDouble(node, kind, n); };
        case ImpsForwarder::allBool:
            return [this, kind, n](NodeBase& node) { notifyModulesBool(node, kind, n, 0); };
        case ImpsForwarder::allInteger:
            return [this, kind, n](NodeBase& node) { notifyModulesInteger(node, kind, n, 0); };
    }
    return nullptr;
}

// Own-module forwarders

void DeviceBase::onChangeModBool(NodeBase& node, const std::shared_ptr<ServerModuleBase>& module,
                                 NodeKind_enum kind, uint64_t index, uint64_t index2) {
    // Any nonzero register value counts as true.
    const uint32_t value = newestOf<uint32DeviceAll>(node).value;
    module->onChangeBool(kind, index, index2, value != 0);
    logOwnChange("onChangeModBool", node, index, index2, std::to_string(value));
}

void DeviceBase::onChangeModFloat(NodeBase& node, const std::shared_ptr<ServerModuleBase>& module,
                                  NodeKind_enum kind, uint64_t index, uint64_t index2) {
    const float value = newestOf<floatDeviceAll>(node).value;
    module->onChangeFloat(kind, index, index2, value);
    std::ostringstream text;
    text << value;
    logOwnChange("onChangeModFloat", node, index, index2, text.str());
}

void DeviceBase::onChangeModInteger(NodeBase& node, const std::shared_ptr<ServerModuleBase>& module,
                                    NodeKind_enum kind, uint64_t index, uint64_t index2) {
    const uint32_t value = newestOf<uint32DeviceAll>(node).value;
    // The unsigned value is widened to int64_t, so no value turns negative.
    module->onChangeInteger(kind, index, index2, static_cast<int64_t>(value));
    logOwnChange("onChangeModInteger", node, index, index2, std::to_string(value));
}

void DeviceBase::onChangeModString(NodeBase& node, const std::shared_ptr<ServerModuleBase>& module,
                                   NodeKind_enum kind, uint64_t index, uint64_t index2) {
    const std::string value = newestOf<StringDeviceAll>(node).value;
    module->onChangeString(kind, index, index2, value);
    logOwnChange("onChangeModString", node, index, index2, value);
}

void DeviceBase::onChangeModVector(NodeBase& node, const std::shared_ptr<ServerModuleBase>& module,
                                   NodeKind_enum kind, uint64_t index, uint64_t index2) {
    const VectorDeviceAll& value = newestOf<VectorDeviceAll>(node);
    // The log shows the element count and element type instead of the data.
    module->onChangeVector(kind, index, index2, value.data);
    logOwnChange("onChangeModVector", node, index, index2,
                 std::to_string(value.data.size()) + "x " + std::to_string(value.elementType));
}

// Channel n's enable is broadcast to every module, then the device-wide active flag is recomputed
// from all modules.
void DeviceBase::onChangeModEnable(NodeBase& node, const std::shared_ptr<ServerModuleBase>& module,
                                   uint64_t index) {
    notifyModulesBool(node, NODEKIND_IMP_ENABLE, index, 0);
    const std::vector<std::shared_ptr<ServerModuleBase>>& modules = globalState->modules;
    // Null entries are skipped. The flag is computed after the broadcast, so the modules have
    // already seen this enable change.
    const bool any = std::any_of(modules.begin(), modules.end(),
                                 [](const auto& m) { return m && m->isActive(); });
    // Only a change of the global flag is reported, and only to this channel's module. For
    // example, enabling the first channel while none was active sends GLOBAL_ENABLE true once.
    if (any != globalState->modulesActive.load()) {
        module->onChangeBool(NODEKIND_IMP_GLOBAL_ENABLE, 0, 0, any);
    }
    // Stored unconditionally, so the flag always holds the last computed value.
    globalState->modulesActive.store(any);
}

// All-module forwarders

void DeviceBase::notifyModulesDouble(NodeBase& node, NodeKind_enum kind, uint64_t index) {
    // Returns before reading the node when no module exists.
    if (globalState->modules.empty())
        return;
    // Reads the frequency field of the frequency node; in the table only the FREQ row forwards
    // through here.
    const double frequency = newestOf<FreqNodeDeviceVorn>(node).frequency;
    for (const auto& module : globalState->modules)
        module->onChangeDouble(kind, index, 0, frequency);
}

void DeviceBase::notifyModulesFloat(NodeBase& node, NodeKind_enum kind, uint64_t index,
                                    uint64_t index2) {
    const float value = newestOf<floatDeviceAll>(node).value;
    for (const auto& module : globalState->modules)
        module->onChangeFloat(kind, index, index2, value);
}

void DeviceBase::notifyModulesInteger(NodeBase& node, NodeKind_enum kind, uint64_t index,
                                      uint64_t index2) {
    // The node's unsigned 32-bit value, widened without sign extension.
    const int64_t value = newestOf<uint32DeviceAll>(node).value;
    for (const auto& module : globalState->modules)
        module->onChangeInteger(kind, index, index2, value);
}

void DeviceBase::notifyModulesBool(NodeBase& node, NodeKind_enum kind, uint64_t index,
                                   uint64_t index2) {
    // Nonzero means true, as in onChangeModBool.
    const bool value = newestOf<uint32DeviceAll>(node).value != 0;
    for (const auto& module : globalState->modules)
        module->onChangeBool(kind, index, index2, value);
}

void DeviceBase::notifyModulesVector(NodeBase& node, NodeKind_enum kind, uint64_t index,
                                     uint64_t index2) {
    const VectorDeviceAll& value = newestOf<VectorDeviceAll>(node);
    for (const auto& module : globalState->modules)
        module->onChangeVector(kind, index, index2, value.data);
}

}  // namespace talvo
