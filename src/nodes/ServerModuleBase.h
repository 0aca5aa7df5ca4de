#pragma once
// A server module: measurement logic that runs beside one connected instrument on its data and
// that clients see as nodes of that instrument. The device creates its modules at connect and
// keeps them in its GlobalState's module list; a module is told of node changes by role
// (NodeKind_enum) through its change operations, receives demodulator samples, runs a processing
// step and a 10 ms periodic step on the device thread, and writes nodes only through the
// NodeWrapper handles of its target map. Computed samples leave through its output holder.
//
// Threads: the change operations run on whatever thread changes the bound node (a client session
// for module nodes, the device thread for instrument nodes and for the module's own writes); the
// sample, processing and periodic operations run on the device thread. A concrete module takes
// callMutex() around every operation called from outside (recursive: one operation of a module
// may call another). Writes through the target map are queued while the module holds its lock
// and sent by runQueuedWrites once it has let go, so a module never holds its lock while the
// device takes its node or I/O locks or while another module's change callback runs; a write
// to one of the module's own nodes comes back into it as a change after that.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nodes/NodeKind.h"
#include "nodes/NodeWrapper.h"
#include "nodes/RecordValues.h"
#include "nodes/VectorTransfer.h"

namespace talvo {

class FeatureList;

// Values module code shares: NaN stands for a value that is not available.
constexpr double kModuleInfinity = std::numeric_limits<double>::infinity();
constexpr double kModuleNaN = std::numeric_limits<double>::quiet_NaN();

class ServerModuleBase {
  public:
    using TargetMap = std::map<std::string, std::shared_ptr<NodeWrapper>>;

    ServerModuleBase(std::string deviceId = std::string(), uint64_t channel = 0,
                     std::shared_ptr<FeatureList> features = nullptr);
    virtual ~ServerModuleBase();
    ServerModuleBase(const ServerModuleBase&) = delete;
    ServerModuleBase& operator=(const ServerModuleBase&) = delete;

    // Rebuilds the target path list from scratch (run by targetPaths when the list is empty).
    virtual void collectTargetPaths() = 0;
    virtual const std::string& moduleName() const = 0;
    // The module's own enable state.
    virtual bool isActive() = 0;

    // A change of a bound node: kind is its role, index and index2 its instance and channel.
    // Each answers {whether the module's stored value changed, the value it holds afterwards}.
    virtual std::pair<bool, double> onChangeDouble(NodeKind_enum kind, uint64_t index,
                                                   uint64_t index2, double value) = 0;
    virtual std::pair<bool, float> onChangeFloat(NodeKind_enum kind, uint64_t index,
                                                 uint64_t index2, float value) = 0;
    virtual std::pair<bool, int64_t> onChangeInteger(NodeKind_enum kind, uint64_t index,
                                                     uint64_t index2, int64_t value) = 0;
    virtual std::pair<bool, bool> onChangeBool(NodeKind_enum kind, uint64_t index, uint64_t index2,
                                               bool value) = 0;
    virtual std::pair<bool, std::string> onChangeString(NodeKind_enum kind, uint64_t index,
                                                        uint64_t index2,
                                                        const std::string& value) = 0;
    virtual bool onChangeVector(NodeKind_enum kind, uint64_t index, uint64_t index2,
                                const std::vector<uint8_t>& data) = 0;

    // Current parameter values by role; {false, zero} for roles a module does not serve.
    virtual std::pair<bool, double> getDoubleParam(NodeKind_enum kind);
    virtual std::pair<bool, float> getFloatParam(NodeKind_enum kind);
    virtual std::pair<bool, int64_t> getIntegerParam(NodeKind_enum kind);
    virtual std::pair<bool, bool> getBoolParam(NodeKind_enum kind);
    virtual std::pair<bool, std::string> getStringParam(NodeKind_enum kind);

    // Every decoded demodulator sample with its demodulator's index, while the device's
    // any-module-active flag is set.
    virtual void pushDemodSample(const SingleDemodDeviceVorn& sample, uint64_t demodIndex) = 0;
    // After every demodulator data block, while the any-module-active flag is set.
    virtual void processSamples() = 0;
    // Every 10 ms of the device thread, whatever the flag.
    virtual void periodicUpdate() = 0;

    // The node paths the module reads or writes; collected once, on first use.
    const std::vector<std::string>& targetPaths();

    // Handles of the target paths that exist on the device, built by the device.
    const std::shared_ptr<TargetMap>& targetMap() const { return targetMap_; }
    void setTargetMap(const std::shared_ptr<TargetMap>& map);

    // Sends the writes queued through the target map, in order, without the module's lock. Run
    // by the concrete module at the end of every operation that writes. An I/O failure
    // propagates (it ends the instrument's connection); any other failure of a write is logged
    // and that write skipped.
    void runQueuedWrites();

    // Where the module hands out its computed samples; empty until the device installs one.
    const std::shared_ptr<TargetNodeWrapper>& output() const { return output_; }
    void setOutput(std::shared_ptr<TargetNodeWrapper> output);

    const std::string& getDeviceId() const { return deviceId_; }
    uint64_t getChannel() const { return channel_; }
    const std::shared_ptr<FeatureList>& getFeatures() const { return features_; }

    // Serialises every call into this module (see the thread note above).
    std::recursive_mutex& callMutex() const { return callMutex_; }

    // Node access. Each looks the full path up in the target map (exact match); a missing path
    // is logged at error and changes nothing. The scalar setters act only when pending.first is
    // set and clear it afterwards, so a failed write is not retried.
    void setDeviceNodeBool(const std::string& path, std::pair<bool, bool>& pending);
    void setDeviceNodeDouble(const std::string& path, std::pair<bool, double>& pending);
    void setDeviceNodeInt64(const std::string& path, std::pair<bool, int64_t>& pending);
    // Asks the device for the node's value, which arrives later as a node change.
    void requestFromDevice(const std::string& path);
    // Sends every remaining block of a pending cursor; a missing path keeps it pending.
    void deviceNodeVectorWrite(const std::string& path, VectorBlockCursor& cursor);

  protected:
    // The target map as the module's own code writes through it: the same paths, with handles
    // that queue their calls for runQueuedWrites.
    const std::shared_ptr<TargetMap>& queuedTargets() const { return queuedTargets_; }

    std::vector<std::string> targetPathList;  // filled by collectTargetPaths

  private:
    class QueuedWrite;
    NodeWrapper* findTarget(const std::string& path) const;

    std::string deviceId_;  // device name, for example dev1234
    uint64_t channel_;
    std::shared_ptr<FeatureList> features_;
    std::shared_ptr<TargetNodeWrapper> output_;
    std::shared_ptr<TargetMap> targetMap_;
    std::shared_ptr<TargetMap> queuedTargets_;
    std::vector<uint8_t> blockScratch_;                // one vector block, reused
    std::vector<std::function<void()>> queuedWrites_;  // guarded by callMutex_
    mutable std::recursive_mutex callMutex_;
};

}  // namespace talvo
