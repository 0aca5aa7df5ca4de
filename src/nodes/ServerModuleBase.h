#pragma once
// What the node tree needs of a server module: the demodulator predecoder hands it every
// decoded sample, and the impedance sample node copies the samples of its output holder.
// Modules belong to the device's GlobalState (its module list) and run on the device thread.
#include <cstdint>
#include <memory>
#include <utility>

#include "nodes/NodeWrapper.h"
#include "nodes/RecordValues.h"

namespace talvo {

class ServerModuleBase {
  public:
    virtual ~ServerModuleBase() = default;

    // Every decoded demodulator sample, with its demodulator's index, while the device's
    // any-module-active flag is set.
    virtual void pushDemodSample(const SingleDemodDeviceVorn& sample, uint64_t demodIndex) = 0;

    // Where the module hands out its computed samples; empty until the device installs one.
    const std::shared_ptr<TargetNodeWrapper>& output() const { return output_; }
    void setOutput(std::shared_ptr<TargetNodeWrapper> output) { output_ = std::move(output); }

  private:
    std::shared_ptr<TargetNodeWrapper> output_;
};

}  // namespace talvo
