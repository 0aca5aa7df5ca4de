/*
 * Implements the platform-independent half of a device. Connecting turns the raw feature-list
 * bytes into a FeatureList through the platform's createFeatureList, then reads revisions, type,
 * options and the demodulator count from it. The feature accessors map a Feature_enum to its
 * record name through kFeatureNames and look the block up in that list, so parseFeatureList must
 * have run first. Node setup ends in cloneNodes and attachModules, which publish the device nodes
 * and module target maps into the GlobalState. Every transport access goes through ioMutex, and
 * once releaseIO empties io, later writes throw instead of reaching the connection.
 */
#include "devices/DeviceBase.h"

#include <cmath>

#include <boost/math/constants/constants.hpp>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/DeviceID.h"
#include "io/IODeviceBase.h"
#include "modules/DAQBwTc.h"
#include "nodes/DeviceTexts.h"
#include "nodes/GlobalState.h"
#include "nodes/Node.h"
#include "nodes/ServerModuleBase.h"

namespace talvo {

namespace {

// Record names by Feature_enum; id 7 has none.
const char* const kFeatureNames[DeviceBase::kFeatureCount] = {
    "OUTMUX",   "AUXADC",   "AUXADCDA", "AUXDAC",   "HFIN",     "HFADCIO",  "HFOUT",    nullptr,
    "PID",      "PID_DAT",  "MOD",      "BOX",      "BOX_DAT",  "BOX_RNG",  "EXTREF",   "PLL",
    "AWG",      "AWGTRIG",  "AWGATRIG", "AWGSWEEP", "AWGDAT",   "OUTPFA",   "OPFA_DAT", "INPFA",
    "IPFA_DAT", "LOG_DAT",  "COM_ETH",  "COM",      "XYAU",     "XYAU_DAT", "RTAU",     "RTAU_DAT",
    "OSC",      "DEMOD",    "DEMODDAT", "TRIGIN",   "TRIGOUT",  "AUXDIO",   "AUXDIODA", "AUXINCAL",
    "AUXOUTCA", "SYSMON",   "SCOPE",    "SCOPEDAT", "HFOUTCAL", "HFINCAL",  "DEBUG",    "STATUS",
    "SYSTEM",   "CALIB",    "CAL_VER",  "DEMODRNG", "PID_RNG",  "SFC",      "PROPERTY", "BIT",
    "BITDAT",   "BIT_VEC",  "FEATURES", "PRESET",   "PRESETS",  "BIST",     "CURRIN",   "FEEDBACK",
    "SCSTR",    "SCSTRDAT", "BISTCAL",  "CURRICAL", "AUXINRNG", "CNT",      "CNT_DAT",  "IMPED",
    "IMPEDVEC",
};

// An entry with no words yields 0, so a missing FW_VER record reads as revision 0. That is below
// both platform minimums in the header, so parseFeatureList throws instead of reading past an
// empty vector.
uint32_t firstRawWord(const FeatureEntry& entry) {
    return entry.words.empty() ? 0 : entry.words.front();
}

}  // namespace

// One step of a 48-bit frequency word at this clock; a 60 MHz clock gives about 2.13e-7 Hz per
// step.
double frequencyResolutionOf(double clock) {
    return clock / 281474976710656.0;  // 2^48
}

double maxFrequencyOf(double frequencyResolution) {
    // Largest positive count of a signed 48-bit word. At 2.13e-7 Hz per step this comes to about
    // 30 MHz, half of a 60 MHz clock.
    return frequencyResolution * 140737488355327.0;  // 2^47 - 1
}

double phaseResolutionOf() {
    // Pi over 2^15 splits a full turn of 2*pi into the 2^16 steps of a 16-bit phase word.
    return boost::math::constants::pi<double>() / 32768.0;
}

void snapTimeConstant(NodeBase& node, const HwTimeConstant& grid) {
    const double value = node.getDouble();
    const double snapped = grid.codeToTimeConstant(grid.timeConstantToCode(value));
    // The node is written back only when the grid moved the value, so a value already on a grid
    // point is not set again. A NaN input or result always compares unequal and is always written.
    if (snapped != value || std::isnan(value) || std::isnan(snapped))
        node.setDouble(snapped, 0);
}

DeviceBase::DeviceBase(std::shared_ptr<DeviceID> id, GlobalState* state,
                       uint32_t minFirmwareRevision)
    : deviceId(std::move(id)), globalState(state), minFirmwareRevision(minFirmwareRevision) {
    // The I/O object exists from construction on; only releaseIO empties it.
    io = deviceId->createIO();
}

DeviceBase::~DeviceBase() = default;

void DeviceBase::setSerial(uint32_t newSerial) {
    serial = newSerial;
    // The name follows the serial, e.g. 1234 gives "dev1234". The firmware error in
    // parseFeatureList prints serial, so it shows 0 unless setSerial ran first.
    name = "dev" + std::to_string(newSerial);
}

void DeviceBase::parseFeatureList(const std::vector<uint8_t>& bytes) {
    QV_LOG(status) << "Parsing FeatureList for device";
    // The platform builds featureList from the bytes; everything below reads from it, and its
    // parse errors propagate out of this call.
    createFeatureList(bytes);
    const uint32_t fw = firstRawWord(featureList->getFeature("FW_VER"));
    const uint32_t hw = firstRawWord(featureList->getFeature("VERSION"));
    // Only the low 31 bits count as the revision; the top bit is dropped before the comparison
    // with the minimum.
    firmwareRevision = fw & 0x7FFFFFFF;
    fpgaRevision = hw & 0x7FFFFFFF;
    // A throw here leaves optionWord, deviceType, the option flags and demodCount at their
    // previous values, since they are read only after this check.
    if (firmwareRevision < minFirmwareRevision) {
        QV_THROW(QVIOInternalException(
            "The revision " + std::to_string(firmwareRevision) + " of the firmware of DEV" +
            std::to_string(serial) + " is older than " + std::to_string(minFirmwareRevision) +
            ". Please use the tool 'Firmware upgrade' to update the firmware."));
    }
    optionWord = featureList->optionWord();
    const uint16_t family = deviceId->uid.family;
    deviceType = deviceTypeText(family, optionWord);
    QV_LOG(status) << "Device type: " << deviceType;
    std::string options = deviceOptionsText(family, optionWord);
    // The option text may span several lines; newlines become spaces so the log entry stays on one
    // line.
    for (char& c : options) {
        if (c == '\n')
            c = ' ';
    }
    QV_LOG(status) << "Device options: " << options;
    allOutputChannels = featureList->hasOption(0);
    impedanceOption = featureList->hasOption(15);
    const std::vector<Payload>& demod = featureList->getFeature("DEMOD").payloads;
    // A list without a DEMOD payload gives 0 demodulators and replaces the default of 6 the member
    // starts with.
    demodCount = demod.empty() ? 0 : demod.front().count;
}

void DeviceBase::cloneNodes(NodeMap& target) {
    // The platform constants reach the GlobalState before any node of this device is published.
    globalState->minFrequency = minFrequency();
    globalState->maxFrequency = maxFrequency();
    globalState->frequencyResolution = frequencyResolution();
    globalState->phaseResolution = phaseResolution();
    for (const auto& [address, node] : nodes) {
        // emplace keeps a node already stored at the address, so entries in target are never
        // replaced. The node index still receives this device's path for every node.
        target.emplace(address, node->cloneShared());
        globalState->nodeIndex.add(node->path, address, node->valueTypeCode());
    }
}

void DeviceBase::attachModules(ServerNodeHost& impl) {
    NodeRegistry registry(nodes);
    // Each list is moved into the registry, so the moved-from module node lists must not be relied
    // on afterwards.
    for (ModuleNodeList& list : moduleNodeLists)
        insertNodeBatch(registry, std::move(list));
    for (const std::shared_ptr<ServerModuleBase>& module : globalState->modules) {
        // This runs after the module nodes are in `nodes`, so module target paths may name them.
        module->setTargetMap(buildModuleTargetMap(module->targetPaths(), impl));
    }
}

std::shared_ptr<std::map<std::string, std::shared_ptr<NodeWrapper>>>
DeviceBase::buildModuleTargetMap(const std::vector<std::string>& paths, ServerNodeHost& impl) {
    auto map = std::make_shared<std::map<std::string, std::shared_ptr<NodeWrapper>>>();
    // Duplicate paths in the request collapse into one entry, and each node's path test is a set
    // lookup.
    const std::set<std::string> wanted(paths.begin(), paths.end());
    for (const auto& [address, node] : nodes) {
        if (wanted.count(node->path) == 0)
            continue;
        (*map)[node->path] =
            std::make_shared<NodeWrapperServerASIO>(node, globalState, this, &impl);
        // requestedPaths spans all modules and all calls, so a node shared by several modules is
        // read only once. Virtual nodes are recorded too, but no read is ever requested for them.
        if (requestedPaths.insert(node->path).second && (node->flags & NODEFLAG_VIRTUAL) == 0) {
            writeDevice(address, REQUEST_READ, node->valueWordCount(), {}, 0);
        }
    }
    return map;
}

std::string DeviceBase::featureId(Feature_enum id) const {
    const uint32_t n = static_cast<uint32_t>(id);
    // Id 7 and every id from 73 up throw here, so every accessor that goes through featureId
    // rejects them.
    if (n >= kFeatureCount || kFeatureNames[n] == nullptr) {
        QV_THROW(QVException("Unknown device feature (internal programming error)"));
    }
    return kFeatureNames[n];
}

const FeatureEntry& DeviceBase::getFeature(Feature_enum id) const {
    return featureList->getFeature(featureId(id));
}

uint32_t DeviceBase::instanceCount(Feature_enum id) const {
    // OUTMUX and id 7 take fixed counts instead of list lookups: 4 or 8 outputs by family, and 4
    // for id 7, which has no record name that featureId could resolve.
    if (id == OUTMUX)
        return deviceId->uid.family == kFamilyPell ? 4 : 8;
    if (id == FEATURE_7)
        return 4;
    const std::string blockName = featureId(id);
    const std::vector<Payload>& payloads = featureList->getFeature(blockName).payloads;
    // Only the first payload's count is used, and a block without payloads counts as 0.
    const uint32_t count = payloads.empty() ? 0 : payloads.front().count;
    if (count > kMaxInstanceCount) {
        QV_THROW(QVIOInternalException("Feature '" + blockName + "' reports " +
                                       std::to_string(count) + " instances, more than the " +
                                       std::to_string(kMaxInstanceCount) + " a block may have."));
    }
    return count;
}

uint32_t DeviceBase::baseAddress(Feature_enum id) const {
    return featureList->getPayload(featureId(id)).baseAddress;
}

uint32_t DeviceBase::stride(Feature_enum id) const {
    return featureList->getPayload(featureId(id)).stride;
}

uint32_t DeviceBase::instanceAddress(Feature_enum id, uint32_t index) const {
    const Payload& p = featureList->getPayload(featureId(id));
    // For example, base 0x1000, stride 0x40 and index 3 give 0x10C0. The index is used as given,
    // without comparison to instanceCount.
    return p.baseAddress + index * p.stride;  // 32-bit, wrapping
}

void DeviceBase::writeDevice(uint32_t address, RequestMode_enum mode, uint32_t count,
                             const std::vector<uint8_t>& data, uint16_t reference) {
    std::vector<uint8_t> bytes = data;  // the transport may take the buffer over
    // The write and its flush run under one lock, so no other thread's request can slip between
    // them.
    std::lock_guard<std::mutex> lock(ioMutex);
    requireIO();
    io->write(address, mode, count, bytes, reference);
    io->flushWrites();
}

void DeviceBase::flushDevice() {
    std::lock_guard<std::mutex> lock(ioMutex);
    requireIO();
    io->flushWrites();
}

std::shared_ptr<IODeviceBase> DeviceBase::getIO() {
    std::lock_guard<std::mutex> lock(ioMutex);
    return io;
}

void DeviceBase::releaseIO() {
    std::shared_ptr<IODeviceBase> released;
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        // io is emptied under the lock, so a writer already inside writeDevice finishes first, and
        // the next writer sees the empty pointer in requireIO.
        released.swap(io);
    }
    // The transport closes here, outside the lock, unless another owner keeps it.
}

void DeviceBase::requireIO() const {
    if (!io) {
        // Callers hold ioMutex, so io cannot be emptied between this check and the write that
        // follows it.
        QV_THROW(QVIOException("The connection to device " + name + " is closed."));
    }
}

}  // namespace talvo
