/*
 * Implements the shared part of every server module: getters that report no value, a lazily filled
 * target path list, and a write queue. setTargetMap wraps each device handle in a QueuedWrite, so
 * calls made through queuedTargets only append closures to queuedWrites_ under callMutex_.
 * runQueuedWrites later takes them out and runs them without the lock. The setDeviceNode helpers,
 * requestFromDevice and deviceNodeVectorWrite look paths up among those queued handles, so they
 * also only queue. Before setTargetMap has been given a non-null map, every lookup misses and is
 * logged as unregistered.
 */
#include "nodes/ServerModuleBase.h"

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "nodes/FeatureList.h"

namespace talvo {

ServerModuleBase::ServerModuleBase(std::string deviceId, uint64_t channel,
                                   std::shared_ptr<FeatureList> features)
    : deviceId_(std::move(deviceId)), channel_(channel), features_(std::move(features)) {}

ServerModuleBase::~ServerModuleBase() = default;

std::pair<bool, double> ServerModuleBase::getDoubleParam(NodeKind_enum) {
    return {false, 0.0};
}
std::pair<bool, float> ServerModuleBase::getFloatParam(NodeKind_enum) {
    return {false, 0.0f};
}
std::pair<bool, int64_t> ServerModuleBase::getIntegerParam(NodeKind_enum) {
    return {false, 0};
}
std::pair<bool, bool> ServerModuleBase::getBoolParam(NodeKind_enum) {
    return {false, false};
}
std::pair<bool, std::string> ServerModuleBase::getStringParam(NodeKind_enum) {
    return {false, std::string()};
}

const std::vector<std::string>& ServerModuleBase::targetPaths() {
    std::lock_guard<std::recursive_mutex> lock(callMutex_);
    // The list is tested for emptiness, so a module whose collectTargetPaths yields no paths
    // collects again on every call.
    if (targetPathList.empty())
        collectTargetPaths();
    return targetPathList;
}

// A target handle that queues its calls in the module, to be sent by runQueuedWrites.
class ServerModuleBase::QueuedWrite : public NodeWrapper {
  public:
    // Each closure copies target_ (a shared_ptr), so the real handle stays alive until the write
    // runs, even if setTargetMap replaces the map first.
    QueuedWrite(ServerModuleBase& owner, std::shared_ptr<NodeWrapper> target)
        : owner_(owner), target_(std::move(target)) {}
    void setDouble(double value) override {
        queue([target = target_, value] { target->setDouble(value); });
    }
    void setInteger(int64_t value) override {
        queue([target = target_, value] { target->setInteger(value); });
    }
    void setString(const std::string& text) override {
        queue([target = target_, text] { target->setString(text); });
    }
    void setVector(const std::vector<uint8_t>& block) override {
        queue([target = target_, block] { target->setVector(block); });
    }
    void requestValue() override {
        queue([target = target_] { target->requestValue(); });
    }

  private:
    // No lock of its own: queuedWrites_ is guarded by callMutex_, which the calling module
    // operation holds.
    void queue(std::function<void()> write) { owner_.queuedWrites_.push_back(std::move(write)); }

    ServerModuleBase& owner_;  // owns this handle through its target map
    std::shared_ptr<NodeWrapper> target_;
};

void ServerModuleBase::setTargetMap(const std::shared_ptr<TargetMap>& map) {
    std::lock_guard<std::recursive_mutex> lock(callMutex_);
    targetMap_ = map;
    // Reset before the null check, so a null map leaves no handles from the previous map.
    queuedTargets_.reset();
    if (!map)
        return;
    queuedTargets_ = std::make_shared<TargetMap>();
    for (const auto& [path, target] : *map) {
        // Null handles get no wrapper, so findTarget reports their paths as not registered.
        if (target)
            (*queuedTargets_)[path] = std::make_shared<QueuedWrite>(*this, target);
    }
}

void ServerModuleBase::runQueuedWrites() {
    std::vector<std::function<void()>> writes;
    {
        std::lock_guard<std::recursive_mutex> lock(callMutex_);
        // Swapped out under the lock and run unlocked. Writes queued while these run, for example
        // by a change callback back into this module, land in the emptied member and wait for the
        // next call.
        writes.swap(queuedWrites_);
    }
    for (const std::function<void()>& write : writes) {
        try {
            write();
        } catch (const QVIOException&) {
            // Rethrowing leaves the writes after this one in the local vector, so they are dropped
            // and never sent.
            throw;
        } catch (const std::exception& e) {
            QV_LOG(error) << "A module's write to its device failed: " << e.what();
        }
    }
}

void ServerModuleBase::setOutput(std::shared_ptr<TargetNodeWrapper> output) {
    std::lock_guard<std::recursive_mutex> lock(callMutex_);
    output_ = std::move(output);
}

NodeWrapper* ServerModuleBase::findTarget(const std::string& path) const {
    if (!queuedTargets_)
        return nullptr;
    const auto it = queuedTargets_->find(path);
    return it == queuedTargets_->end() ? nullptr : it->second.get();
}

void ServerModuleBase::setDeviceNodeBool(const std::string& path, std::pair<bool, bool>& pending) {
    if (!pending.first)
        return;
    if (NodeWrapper* target = findTarget(path)) {
        // A bool goes to the device as the integer 1 or 0.
        target->setInteger(pending.second ? 1 : 0);
        QV_LOG(debug) << "setDeviceNodeBool:  path '" << path << "', value "
                      << (pending.second ? 1 : 0);
    } else {
        QV_LOG(error) << "setDeviceNodeBool: device node for path '" << path
                      << "' is not registered for setting from modules";
    }
    // Cleared on a missing path as well, so the value is not tried again on the next call.
    pending.first = false;
}

void ServerModuleBase::setDeviceNodeDouble(const std::string& path,
                                           std::pair<bool, double>& pending) {
    if (!pending.first)
        return;
    if (NodeWrapper* target = findTarget(path)) {
        target->setDouble(pending.second);
        QV_LOG(debug) << "setDeviceNodeDouble:  path '" << path << "', value " << pending.second;
    } else {
        QV_LOG(error) << "setDeviceNodeDouble: device node for path '" << path
                      << "' is not registered for setting from modules";
    }
    pending.first = false;
}

void ServerModuleBase::setDeviceNodeInt64(const std::string& path,
                                          std::pair<bool, int64_t>& pending) {
    if (!pending.first)
        return;
    if (NodeWrapper* target = findTarget(path)) {
        target->setInteger(pending.second);
        QV_LOG(debug) << "setDeviceNodeInt64:  path '" << path << "', value " << pending.second;
    } else {
        QV_LOG(error) << "setDeviceNodeInt64: device node for path '" << path
                      << "' is not registered for setting from modules";
    }
    pending.first = false;
}

void ServerModuleBase::requestFromDevice(const std::string& path) {
    if (NodeWrapper* target = findTarget(path)) {
        target->requestValue();
    } else {
        QV_LOG(error) << "requestFromDevice: device node for path '" << path
                      << "' is not registered for requesting from modules";
    }
}

void ServerModuleBase::deviceNodeVectorWrite(const std::string& path, VectorBlockCursor& cursor) {
    // A cursor that is not pending sends nothing and is not looked up.
    if (!cursor.more)
        return;
    NodeWrapper* target = findTarget(path);
    if (target == nullptr) {
        QV_LOG(error) << "deviceNodeVectorWrite: device node for path '" << path
                      << "' is not registered for setting from modules";
        return;
    }
    // One scratch buffer of the maximum block size is reused for every block. Each block is copied
    // into its own vector because the queued closure keeps that copy until runQueuedWrites.
    blockScratch_.resize(kVectorBlockMaxBytes);
    while (cursor.more) {
        const uint32_t length = cursor.writeNextBlock(blockScratch_.data());
        // A zero-length block ends the loop. The cursor is still marked finished below, so any
        // blocks left are not resumed.
        if (length == 0)
            break;
        target->setVector(
            std::vector<uint8_t>(blockScratch_.begin(), blockScratch_.begin() + length));
    }
    cursor.more = false;
}

}  // namespace talvo
