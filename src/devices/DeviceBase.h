#pragma once
// The model of one connected instrument as its platform sees it: identity and I/O object,
// the parsed feature list with the accessors of its register blocks, what the list tells of the
// instrument (serial, type, options, revisions, demodulator count), the device's node maps and
// the numeric constants of its platform. One per device thread, which builds it with
// createDevice and keeps it for its whole life.
//
// Threads: everything runs on the device thread except writeDevice and flushDevice, which any
// thread calls (under ioMutex). The node maps, module node lists and feature list are complete
// before the device is marked connected and only read afterwards.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nodes/FeatureList.h"
#include "nodes/NodeKind.h"
#include "nodes/NodeRegistry.h"
#include "nodes/NodeWrapper.h"
#include "nodes/Seq.h"

namespace talvo {

class DeviceID;
class HwTimeConstant;
class IODeviceBase;
class ServerModuleBase;
struct GlobalState;

// Minimum firmware revisions of the two platforms.
constexpr uint32_t kMinFirmwareRevisionSelvane = 38128;
constexpr uint32_t kMinFirmwareRevisionDrumel = 30309;
// Revisions of the bitstream and firmware images built into the program for Pell instruments.
constexpr uint32_t kEmbeddedBitstreamRevisionPell = 37167;
constexpr uint32_t kEmbeddedFirmwareRevisionPell = 38326;
// Most instances a register block may report; a larger count is a corrupt list.
constexpr uint32_t kMaxInstanceCount = 1024;
// Most nodes one node table may register; nested blocks (generator triggers, scope streams)
// multiply their counts, so the per-block limit alone does not bound a tree.
constexpr uint32_t kMaxTableNodes = 100000;

class DeviceBase : public DeviceWriter {
  public:
    // Register blocks of the feature list that the node tables use; featureId gives the
    // record name. Id 7 has no name.
    enum Feature_enum : uint32_t {
        OUTMUX = 0,
        AUXADC,
        AUXADCDA,
        AUXDAC,
        HFIN,
        HFADCIO,
        HFOUT,
        FEATURE_7,
        PID,
        PID_DAT,
        MOD = 10,
        BOX,
        BOX_DAT,
        BOX_RNG,
        EXTREF,
        PLL,
        AWG,
        AWGTRIG,
        AWGATRIG,
        AWGSWEEP,
        AWGDAT = 20,
        OUTPFA,
        OPFA_DAT,
        INPFA,
        IPFA_DAT,
        LOG_DAT,
        COM_ETH,
        COM,
        XYAU,
        XYAU_DAT,
        RTAU = 30,
        RTAU_DAT,
        OSC,
        DEMOD,
        DEMODDAT,
        TRIGIN,
        TRIGOUT,
        AUXDIO,
        AUXDIODA,
        AUXINCAL,
        AUXOUTCA = 40,
        SYSMON,
        SCOPE,
        SCOPEDAT,
        HFOUTCAL,
        HFINCAL,
        DEBUG,
        STATUS,
        SYSTEM,
        CALIB,
        CAL_VER = 50,
        DEMODRNG,
        PID_RNG,
        SFC,
        PROPERTY,
        BIT,
        BITDAT,
        BIT_VEC,
        FEATURES,
        PRESET,
        PRESETS = 60,
        BIST,
        CURRIN,
        FEEDBACK,
        SCSTR,
        SCSTRDAT,
        BISTCAL,
        CURRICAL,
        AUXINRNG,
        CNT,
        CNT_DAT = 70,
        IMPED,
        IMPEDVEC,
    };
    static constexpr uint32_t kFeatureCount = 73;
    static constexpr std::size_t kModuleNodeRoles = 58;
    using ModuleNodeList = std::vector<std::shared_ptr<NodeBase>>;

    // Takes the identity and makes its I/O object (an exception of createIO leaves no object).
    DeviceBase(std::shared_ptr<DeviceID> id, GlobalState* state, uint32_t minFirmwareRevision);
    ~DeviceBase() override;
    DeviceBase(const DeviceBase&) = delete;
    DeviceBase& operator=(const DeviceBase&) = delete;

    // Platform operations.
    virtual void createFeatureList(const std::vector<uint8_t>& bytes) = 0;
    // Builds the node tree from the platform's table; `impl` is the owning device
    // implementation, which serves the server-held nodes of the module wrappers.
    virtual void registerNodes(ServerNodeHost& impl) = 0;
    // Periodic work, with the newest device time stamp (once per statistics interval).
    virtual void refresh(uint64_t timestamp) = 0;
    virtual double clockBase() const = 0;
    virtual double minFrequency() const = 0;
    virtual double maxFrequency() const = 0;
    virtual double frequencyResolution() const = 0;
    virtual double phaseResolution() const = 0;

    // Connect: parses the list, checks the firmware revision and reads type, options and the
    // demodulator count. Parse errors and a firmware older than the platform's minimum throw
    // QVIOInternalException.
    void parseFeatureList(const std::vector<uint8_t>& bytes);
    // Copies the platform constants into the GlobalState, then a shared copy of every node into
    // `target` (an address already there keeps its node) and into the state's node index.
    void cloneNodes(NodeMap& target);
    // Adds the module node lists to `nodes` and hands every module its target map.
    void attachModules(ServerNodeHost& impl);
    // One impedance module and its /IMPS/n/... nodes (in sourceNodes and the module node lists)
    // per impedance channel, when the impedanceOption flag is set.
    void setupImpedance();

    // Feature accessors. featureId throws QVException for id 7 and ids above 72; the address
    // accessors throw what FeatureList::getPayload throws; instanceCount throws
    // QVIOInternalException naming the block for a count above kMaxInstanceCount.
    std::string featureId(Feature_enum id) const;
    const FeatureEntry& getFeature(Feature_enum id) const;
    uint32_t instanceCount(Feature_enum id) const;
    uint32_t baseAddress(Feature_enum id) const;
    uint32_t stride(Feature_enum id) const;
    uint32_t instanceAddress(Feature_enum id, uint32_t index) const;

    // Change callbacks bound by the node tables and the IMPS nodes: pass the node's value to
    // every server module (integers widened without sign extension).
    void notifyModulesDouble(NodeBase& node, NodeKind_enum kind, uint64_t index);
    void notifyModulesFloat(NodeBase& node, NodeKind_enum kind, uint64_t index, uint64_t index2);
    void notifyModulesInteger(NodeBase& node, NodeKind_enum kind, uint64_t index, uint64_t index2);
    void notifyModulesBool(NodeBase& node, NodeKind_enum kind, uint64_t index, uint64_t index2);
    void notifyModulesVector(NodeBase& node, NodeKind_enum kind, uint64_t index, uint64_t index2);

    // Change callbacks of the IMPS nodes bound to the channel's own module; each logs the change
    // at debug level.
    static void onChangeModBool(NodeBase& node, const std::shared_ptr<ServerModuleBase>& module,
                                NodeKind_enum kind, uint64_t index, uint64_t index2);
    static void onChangeModFloat(NodeBase& node, const std::shared_ptr<ServerModuleBase>& module,
                                 NodeKind_enum kind, uint64_t index, uint64_t index2);
    static void onChangeModInteger(NodeBase& node, const std::shared_ptr<ServerModuleBase>& module,
                                   NodeKind_enum kind, uint64_t index, uint64_t index2);
    static void onChangeModString(NodeBase& node, const std::shared_ptr<ServerModuleBase>& module,
                                  NodeKind_enum kind, uint64_t index, uint64_t index2);
    static void onChangeModVector(NodeBase& node, const std::shared_ptr<ServerModuleBase>& module,
                                  NodeKind_enum kind, uint64_t index, uint64_t index2);
    // ENABLE of channel `index`: every module hears it, then the module of that channel hears a
    // change of the any-module-active state, which the device keeps for its data loop.
    void onChangeModEnable(NodeBase& node, const std::shared_ptr<ServerModuleBase>& module,
                           uint64_t index);

    // The IMPS nodes: channel n's block starts at kImpsBaseAddress + n * kImpsChannelStride.
    static constexpr uint32_t kImpsBaseAddress = 0xF0100000;
    static constexpr uint32_t kImpsChannelStride = 0x200;
    enum class ImpsType : uint8_t { u32, f32, frequency, text, vector, sample };
    enum class ImpsForwarder : uint8_t {
        none,
        enable,
        ownBool,
        ownFloat,
        ownInteger,
        ownString,
        ownVector,
        allDouble,
        allBool,
        allInteger,
    };

    // I/O: one request then a flush, under the I/O mutex; transport errors propagate, and a
    // released I/O object gives QVIOException.
    void writeDevice(uint32_t address, RequestMode_enum mode, uint32_t count,
                     const std::vector<uint8_t>& data, uint16_t reference) override;
    void flushDevice();
    // The I/O object (empty once released); taken under the I/O mutex.
    std::shared_ptr<IODeviceBase> getIO();
    // Guards every use of the I/O object by the device's threads; writes and their flush are
    // made together under it.
    std::mutex& getIOMutex() { return ioMutex; }
    // Drops the I/O object under the I/O mutex, so that no writer is inside it meanwhile; later
    // writes throw QVIOException.
    void releaseIO();

    void setSerial(uint32_t serial);
    const std::string& getDeviceName() const { return name; }
    uint32_t getSerial() const { return serial; }
    std::string getDeviceType() const { return deviceType; }
    uint32_t getFpgaRevision() const { return fpgaRevision; }
    uint32_t getFirmwareRevision() const { return firmwareRevision; }
    bool getAllOutputChannels() const { return allOutputChannels; }
    bool getImpedanceOption() const { return impedanceOption; }
    uint64_t getOptionFlags() const { return optionWord; }
    uint64_t getDemodCount() const { return demodCount; }
    const std::shared_ptr<DeviceID>& getDeviceID() const { return deviceId; }
    const std::shared_ptr<FeatureList>& getFeatureList() const { return featureList; }
    GlobalState* getGlobalState() const { return globalState; }

    // The node maps (see the thread note above).
    NodeMap sourceNodes;  // nodes whose values the server itself produces
    NodeMap nodes;        // every node of the device; one per address
    std::array<ModuleNodeList, kModuleNodeRoles> moduleNodeLists;
    // Address of the SAMPLE node of the module at each position of the module list; the data
    // loop fills it from that module's output holder.
    std::vector<uint32_t> moduleSampleAddresses;

  protected:
    // Throws QVIOException once the I/O object is released; called under ioMutex.
    void requireIO() const;

    std::shared_ptr<NodeBase> registerImpsNode(NodeRegistry& registry, const std::string& path,
                                               uint32_t address, uint32_t index, ImpsType type,
                                               uint32_t flags, double initial,
                                               NodeBase::ChangeCallback callback);
    NodeBase::ChangeCallback impsCallback(ImpsForwarder forwarder,
                                          const std::shared_ptr<ServerModuleBase>& module,
                                          NodeKind_enum kind, uint64_t n);

    // A module target map over the device nodes at `paths`; asks the instrument once for
    // every device node not asked for before.
    std::shared_ptr<std::map<std::string, std::shared_ptr<NodeWrapper>>> buildModuleTargetMap(
        const std::vector<std::string>& paths, ServerNodeHost& impl);

    std::shared_ptr<DeviceID> deviceId;
    std::shared_ptr<IODeviceBase> io;
    std::mutex ioMutex;
    GlobalState* globalState;  // not owned
    std::shared_ptr<FeatureList> featureList;
    bool allOutputChannels = false;
    bool impedanceOption = false;
    uint32_t serial = 0;
    std::string name;
    std::string deviceType;
    uint64_t demodCount = 6;
    uint64_t optionWord = 0;
    uint32_t fpgaRevision = 0;
    uint32_t firmwareRevision = 0;
    uint32_t minFirmwareRevision;
    std::set<std::string> requestedPaths;
};

// The constants every platform derives from its clock: one step of a 48-bit frequency word,
// 2^47 - 1 such steps, one step of a 16-bit phase word.
double frequencyResolutionOf(double clock);
double maxFrequencyOf(double frequencyResolution);
double phaseResolutionOf();

// Change callback of /RAW/PROPERTIES/TIMECONSTANT: the node's value becomes the nearest time
// constant of the grid (time stamp 0) unless it already is one.
void snapTimeConstant(NodeBase& node, const HwTimeConstant& grid);

}  // namespace talvo
