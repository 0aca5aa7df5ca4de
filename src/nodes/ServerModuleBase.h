#pragma once
// What the node tree needs of a server module: the demodulator predecoder hands it every
// decoded sample, and the impedance sample node copies the samples of its output holder.
// Modules belong to the device's GlobalState (its module list) and run on the device thread.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nodes/NodeKind.h"
#include "nodes/NodeWrapper.h"
#include "nodes/RecordValues.h"

namespace talvo {

class ServerModuleBase {
  public:
    virtual ~ServerModuleBase() = default;

    // Every decoded demodulator sample, with its demodulator's index, while the device's
    // any-module-active flag is set.
    virtual void pushDemodSample(const SingleDemodDeviceVorn& sample, uint64_t demodIndex) = 0;
    // On the device thread: after every decoded demodulator record while the device has enabled
    // modules, and every 10 ms.
    virtual void processSamples() {}
    virtual void periodicUpdate() {}

    // A change of an instrument node the module may follow (kind: the node's role, index and
    // index2: its instance and channel), from the node's change callback on the device thread.
    // A module ignores the kinds it has no use for.
    virtual void onChangeDouble(NodeKind_enum kind, uint64_t index, uint64_t index2, double value);
    virtual void onChangeFloat(NodeKind_enum kind, uint64_t index, uint64_t index2, float value);
    virtual void onChangeInteger(NodeKind_enum kind, uint64_t index, uint64_t index2,
                                 uint32_t value);
    virtual void onChangeBool(NodeKind_enum kind, uint64_t index, uint64_t index2, bool value);
    virtual void onChangeVector(NodeKind_enum kind, uint64_t index, uint64_t index2,
                                const VectorDeviceAll& value);

    // Paths of the device nodes the module acts on; the device wraps each and hands the map over
    // with setTargetMap once all nodes exist.
    virtual std::vector<std::string> targetPaths() { return {}; }
    using TargetMap = std::map<std::string, std::shared_ptr<NodeWrapper>>;
    const std::shared_ptr<TargetMap>& targetMap() const { return targetMap_; }
    void setTargetMap(std::shared_ptr<TargetMap> map) { targetMap_ = std::move(map); }

    // Where the module hands out its computed samples; empty until the device installs one.
    const std::shared_ptr<TargetNodeWrapper>& output() const { return output_; }
    void setOutput(std::shared_ptr<TargetNodeWrapper> output) { output_ = std::move(output); }

  private:
    std::shared_ptr<TargetNodeWrapper> output_;
    std::shared_ptr<TargetMap> targetMap_;
};

}  // namespace talvo
