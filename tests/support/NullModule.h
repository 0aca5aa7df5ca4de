/*
 * Derives from ServerModuleBase with its constructors inherited, and gives each virtual shown here
 * a body that returns false, the value it was given, or nothing, so that a test module overrides
 * only the calls it records.
 */
#pragma once
// A server module that takes every call and does nothing, as the base of test modules that
// record only what a test looks at.
#include <string>

#include "nodes/ServerModuleBase.h"

namespace talvo::test {

class NullModule : public ServerModuleBase {
  public:
    using ServerModuleBase::ServerModuleBase;

    void collectTargetPaths() override {}
    // A function-local static, built once on first use, so the returned reference stays valid
    // after the call returns.
    const std::string& moduleName() const override {
        static const std::string name = "null";
        return name;
    }
    // Always false; no state stands behind it.
    bool isActive() override { return false; }
    // Each onChange variant passes back the value it got, paired with false, and ignores the kind
    // and both ids.
    std::pair<bool, double> onChangeDouble(NodeKind_enum, uint64_t, uint64_t, double v) override {
        return {false, v};
    }
    std::pair<bool, float> onChangeFloat(NodeKind_enum, uint64_t, uint64_t, float v) override {
        return {false, v};
    }
    std::pair<bool, int64_t> onChangeInteger(NodeKind_enum, uint64_t, uint64_t,
                                             int64_t v) override {
        return {false, v};
    }
    std::pair<bool, bool> onChangeBool(NodeKind_enum, uint64_t, uint64_t, bool v) override {
        return {false, v};
    }
    std::pair<bool, std::string> onChangeString(NodeKind_enum, uint64_t, uint64_t,
                                                const std::string& v) override {
        return {false, v};
    }
    bool onChangeVector(NodeKind_enum, uint64_t, uint64_t, const std::vector<uint8_t>&) override {
        return false;
    }
    void pushDemodSample(const SingleDemodDeviceVorn&, uint64_t) override {}
    void processSamples() override {}
    void periodicUpdate() override {}
};

}  // namespace talvo::test
