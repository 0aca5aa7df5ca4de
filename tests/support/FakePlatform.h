#pragma once
// Doubles for the platform device models: an identity whose I/O object is scripted, a
// recording Drumel system link, a server module that records the node changes it hears, the
// least device implementation side, and the reference feature lists of the node-table tests.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/DeviceBase.h"
#include "devices/DrumelSystemLink.h"
#include "io/DeviceID.h"
#include "io/IODeviceBase.h"
#include "nodes/ServerModuleBase.h"
#include "support/NullModule.h"
#include "support/ScriptedIODevice.h"
#include "support/SimWire.h"

namespace talvo::test {

// An identity of the given interface bit and family.
class TestDeviceID : public DeviceID {
  public:
    TestDeviceID(uint16_t interfaceBit, uint16_t family, uint32_t serial)
        : DeviceID(DeviceUID{interfaceBit, family, serial}, family) {
        info.serial = serial;
    }
    // A scripted instrument of this identity's serial, kept for the test.
    std::shared_ptr<IODeviceBase> createIO() override {
        io = std::make_shared<ScriptedIODevice>(info.serial);
        return io;
    }
    void logDescription() override {}

    std::shared_ptr<ScriptedIODevice> io;
};

class RecordingDrumelLink : public DrumelSystemLink {
  public:
    bool readConfiguration() override {
        ++polls;
        const bool result = fresh;
        fresh = false;
        return result;
    }
    NicSettings settings() const override { return stored; }
    void setDefaultAddress(const std::string& text) override { calls.push_back("address " + text); }
    void setDefaultMask(const std::string& text) override { calls.push_back("mask " + text); }
    void setDefaultGateway(const std::string& text) override { calls.push_back("gateway " + text); }
    void setStatic(uint32_t value) override { calls.push_back("static " + std::to_string(value)); }
    void program() override { calls.push_back("program"); }
    void requestCleanup(uint32_t value) override {
        calls.push_back("cleanup " + std::to_string(value));
    }
    void requestFanPwm(uint32_t value) override { calls.push_back("pwm " + std::to_string(value)); }
    void requestReboot(uint32_t value) override {
        calls.push_back("reboot " + std::to_string(value));
    }

    // Makes the next poll report `settings` as new.
    void arrive(const NicSettings& settings) {
        stored = settings;
        fresh = true;
    }

    NicSettings stored;
    bool fresh = false;
    int polls = 0;
    std::vector<std::string> calls;
};

struct ModuleCall {
    std::string member;  // Double, Float, Integer, Bool, Vector
    int32_t kind;
    uint64_t index;
    uint64_t index2;
    double value;
};

class RecordingModule : public NullModule {
  public:
    std::pair<bool, double> onChangeDouble(NodeKind_enum k, uint64_t i, uint64_t j,
                                           double v) override {
        calls.push_back({"Double", k, i, j, v});
        return {false, v};
    }
    std::pair<bool, float> onChangeFloat(NodeKind_enum k, uint64_t i, uint64_t j,
                                         float v) override {
        calls.push_back({"Float", k, i, j, v});
        return {false, v};
    }
    std::pair<bool, int64_t> onChangeInteger(NodeKind_enum k, uint64_t i, uint64_t j,
                                             int64_t v) override {
        calls.push_back({"Integer", k, i, j, static_cast<double>(v)});
        return {false, v};
    }
    std::pair<bool, bool> onChangeBool(NodeKind_enum k, uint64_t i, uint64_t j, bool v) override {
        calls.push_back({"Bool", k, i, j, v ? 1.0 : 0.0});
        return {false, v};
    }
    std::pair<bool, std::string> onChangeString(NodeKind_enum k, uint64_t i, uint64_t j,
                                                const std::string& v) override {
        calls.push_back({"String", k, i, j, 0.0});
        return {false, v};
    }
    bool onChangeVector(NodeKind_enum k, uint64_t i, uint64_t j,
                        const std::vector<uint8_t>& v) override {
        calls.push_back({"Vector", k, i, j, static_cast<double>(v.size())});
        return false;
    }
    void collectTargetPaths() override { targetPathList = paths; }

    std::vector<std::string> paths;
    std::vector<ModuleCall> calls;
};

// The device implementation side of server-held nodes; records what reaches it. Paths are
// looked up in `lookupMap` when one is set.
class RecordingNodeHost : public ServerNodeHost {
  public:
    std::shared_ptr<NodeBase> lookupNode(const std::string& path) override;
    void setNodeDouble(const std::shared_ptr<NodeBase>& node, double value) override;
    void setNodeString(const std::shared_ptr<NodeBase>& node, const std::string& text) override;
    void recordChange(uint32_t address, uint32_t, std::shared_ptr<NodeBase>, uint32_t) override {
        changes.push_back(address);
    }
    std::vector<uint32_t> changes;
    const NodeMap* lookupMap = nullptr;
};

// A feature list with the revisions and options given and, for every register block the
// node tables know, `count` instances (0: none of the guarded blocks, only those every
// instrument must have). Block b lies at 0x10000 * (b + 1) with stride 0x400; SCOPEDAT carries
// `scopeVersion`.
std::vector<SimFeatureRecord> referenceFeatures(uint32_t count, uint32_t firmware,
                                                uint64_t optionWord = 0, uint16_t scopeVersion = 0);
// Replaces (or adds) the record of that name.
void setFeature(std::vector<SimFeatureRecord>& records, const SimFeatureRecord& record);
void removeFeature(std::vector<SimFeatureRecord>& records, const std::string& name);

// One line per node of the map, in node-number order: number, path, address, value type,
// flags, index, initial value, and what its change callback does when run on a copy of the
// node (module calls, link calls, a new value).
std::string dumpNodes(const DeviceBase& device, const NodeMap& nodes, RecordingModule& module,
                      RecordingDrumelLink* link);

}  // namespace talvo::test
