#pragma once
// Impedance modules outside a device: a feature list with chosen counts and options, a target
// map of recording wrappers over every path a module names (with one journal of all writes in
// order), and the clock the module reads.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "modules/ServerModuleImpedance.h"
#include "nodes/FeatureList.h"
#include "support/ImpedanceChannelFixture.h"
#include "support/RecordingNodeWrapper.h"
#include "support/SimWire.h"

namespace talvo::test {

// A feature list whose options are the given option numbers.
class OptionFeatureList : public FeatureList {
  public:
    OptionFeatureList(const std::vector<uint8_t>& bytes, std::set<uint32_t> options)
        : FeatureList(bytes.data(), bytes.size()), options_(std::move(options)) {}
    bool hasOption(uint32_t option) const override { return options_.count(option) != 0; }

  private:
    std::set<uint32_t> options_;
};

struct ImpedanceCounts {
    uint32_t demods = 4;
    uint32_t sigIns = 2;
    uint32_t sigOuts = 1;
    uint32_t currIns = 1;  // ignored on Kesta
    uint32_t oscs = 2;
    uint32_t ias = 2;  // Kesta channel count
};

// The records a module reads, under the family's feature names.
inline std::shared_ptr<FeatureList> impedanceFeatures(ImpedanceFamily family,
                                                      const ImpedanceCounts& c = {},
                                                      std::set<uint32_t> options = {}) {
    const bool kesta = family == IMPEDANCE_FAMILY_KESTA;
    std::vector<SimFeatureRecord> records = {
        simFeaturePayload(kesta ? "DEMODS" : "DEMOD", 0x1000, 0x100, c.demods),
        simFeaturePayload(kesta ? "SIGINPUT" : "HFIN", 0x2000, 0x100, c.sigIns),
        simFeaturePayload(kesta ? "SIGOUTPU" : "HFOUT", 0x3000, 0x100, c.sigOuts),
        simFeaturePayload(kesta ? "OSCS" : "OSC", 0x4000, 0x100, c.oscs),
    };
    if (kesta) {
        records.push_back(simFeaturePayload("IAS", 0x5000, 0x100, c.ias));
    } else {
        records.push_back(simFeaturePayload("CURRIN", 0x6000, 0x100, c.currIns));
    }
    return std::make_shared<OptionFeatureList>(simEncodeFeatureList(records), std::move(options));
}

inline const char* familyTypeText(ImpedanceFamily family) {
    switch (family) {
        case IMPEDANCE_FAMILY_KESTA:
            return "Kestan";
        case IMPEDANCE_FAMILY_VORN:
            return "Vornix";
        case IMPEDANCE_FAMILY_PELL:
            return "Pellon";
    }
    return "";
}

// A recording wrapper for every target path of a module, installed as its target map.
struct RecordingTargets {
    std::vector<std::string> journal;
    std::map<std::string, std::shared_ptr<RecordingNodeWrapper>> wrappers;

    void attach(ServerModuleBase& module, const std::vector<std::string>& skip = {}) {
        auto map = std::make_shared<ServerModuleBase::TargetMap>();
        for (const std::string& path : module.targetPaths()) {
            if (std::find(skip.begin(), skip.end(), path) != skip.end())
                continue;
            auto& wrapper = wrappers[path];
            if (!wrapper) {
                wrapper = std::make_shared<RecordingNodeWrapper>();
                wrapper->path = path;
                wrapper->journal = &journal;
            }
            (*map)[path] = wrapper;
        }
        module.setTargetMap(map);
    }
    // The calls made on one path ("" when it has no wrapper).
    std::vector<std::string> calls(const std::string& path) const {
        const auto it = wrappers.find(path);
        return it == wrappers.end() ? std::vector<std::string>{} : it->second->calls;
    }
    // The last value written to a path, as its call text ("" when none).
    std::string last(const std::string& path) const {
        const std::vector<std::string> list = calls(path);
        return list.empty() ? std::string() : list.back();
    }
    void clear() {
        journal.clear();
        for (auto& entry : wrappers) {
            entry.second->calls.clear();
            entry.second->vectors.clear();
        }
    }
};

// A module of channel `channel` on device dev1234 with the manual clock.
inline std::shared_ptr<ServerModuleImpedance> makeImpedanceModule(
    ImpedanceFamily family, uint64_t channel, ManualClock& clock, const ImpedanceCounts& c = {},
    std::set<uint32_t> options = {}, const std::string& type = std::string()) {
    return std::make_shared<ServerModuleImpedance>(
        "dev1234", channel, impedanceFeatures(family, c, std::move(options)),
        type.empty() ? familyTypeText(family) : type, clock.function());
}

}  // namespace talvo::test
