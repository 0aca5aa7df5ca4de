/*
 * Implements the bodies of the platform doubles: a node host that looks paths up in a borrowed
 * node map and records each address it changes, helpers that build and edit reference feature
 * lists, and dumpNodes, which renders a node map as text. dumpNodes probes each node's change
 * callback on a clone, so the nodes in the map keep their values while the RecordingModule and the
 * optional RecordingDrumelLink collect what the callback triggers. Their call lists are cleared
 * for each node with a callback, so after a dump they hold only the calls of the last such node.
 */
#include "support/FakePlatform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <boost/core/demangle.hpp>

#include "foundation/QVException.h"
#include "nodes/GlobalState.h"
#include "nodes/Node.h"
#include "nodes/TextValues.h"

namespace talvo::test {

std::shared_ptr<NodeBase> RecordingNodeHost::lookupNode(const std::string& path) {
    // Matches each node's stored path exactly, not the map key, by a linear scan; with no
    // lookupMap set, every lookup throws QVNotFoundException.
    if (lookupMap != nullptr) {
        for (const auto& entry : *lookupMap) {
            if (entry.second->path == path)
                return entry.second;
        }
    }
    QV_THROW(QVNotFoundException("The path " + path + " does not exist."));
}

void RecordingNodeHost::setNodeDouble(const std::shared_ptr<NodeBase>& node, double value) {
    // The value is set, then the node's own callback runs, and only then is the address recorded,
    // so a callback that throws leaves changes untouched.
    node->setDouble(value, 0);
    node->runChangeCallback();
    changes.push_back(node->address);
}

void RecordingNodeHost::setNodeString(const std::shared_ptr<NodeBase>& node,
                                      const std::string& text) {
    node->setString(text, 0);
    node->runChangeCallback();
    changes.push_back(node->address);
}

std::vector<SimFeatureRecord> referenceFeatures(uint32_t count, uint32_t firmware,
                                                uint64_t optionWord, uint16_t scopeVersion) {
    // The identity records come first; DEV_SFC carries the option word as low then high 32 bits,
    // e.g. 0x0000000200000001 gives {1, 2}.
    std::vector<SimFeatureRecord> records = {
        simFeatureWords("DEVICEID", {2044}),
        simFeatureWords("FW_VER", {firmware}),
        simFeatureWords("VERSION", {37167}),
        simFeatureWords("DEV_SFC", {static_cast<uint32_t>(optionWord),
                                    static_cast<uint32_t>(optionWord >> 32)}),
    };
    // Blocks every instrument must have; the others only with `count` instances.
    const std::vector<DeviceBase::Feature_enum> required = {
        DeviceBase::FEATURES, DeviceBase::STATUS, DeviceBase::DEMODDAT, DeviceBase::COM,
        DeviceBase::SFC};
    for (uint32_t id = 0; id < DeviceBase::kFeatureCount; ++id) {
        // FEATURE_7 is skipped; its slot in names is empty.
        if (id == DeviceBase::FEATURE_7)
            continue;
        const auto feature = static_cast<DeviceBase::Feature_enum>(id);
        const bool needed = std::find(required.begin(), required.end(), feature) != required.end();
        // With count 0 only the required blocks are added, each with one instance.
        if (count == 0 && !needed)
            continue;
        // names is indexed directly by feature id, so its entries follow the enum's numbering and
        // it needs an entry for every id below kFeatureCount.
        static const char* const names[] = {
            "OUTMUX",   "AUXADC",   "AUXADCDA", "AUXDAC",   "HFIN",     "HFADCIO",  "HFOUT",
            "",         "PID",      "PID_DAT",  "MOD",      "BOX",      "BOX_DAT",  "BOX_RNG",
            "EXTREF",   "PLL",      "AWG",      "AWGTRIG",  "AWGATRIG", "AWGSWEEP", "AWGDAT",
            "OUTPFA",   "OPFA_DAT", "INPFA",    "IPFA_DAT", "LOG_DAT",  "COM_ETH",  "COM",
            "XYAU",     "XYAU_DAT", "RTAU",     "RTAU_DAT", "OSC",      "DEMOD",    "DEMODDAT",
            "TRIGIN",   "TRIGOUT",  "AUXDIO",   "AUXDIODA", "AUXINCAL", "AUXOUTCA", "SYSMON",
            "SCOPE",    "SCOPEDAT", "HFOUTCAL", "HFINCAL",  "DEBUG",    "STATUS",   "SYSTEM",
            "CALIB",    "CAL_VER",  "DEMODRNG", "PID_RNG",  "SFC",      "PROPERTY", "BIT",
            "BITDAT",   "BIT_VEC",  "FEATURES", "PRESET",   "PRESETS",  "BIST",     "CURRIN",
            "FEEDBACK", "SCSTR",    "SCSTRDAT", "BISTCAL",  "CURRICAL", "AUXINRNG", "CNT",
            "CNT_DAT",  "IMPED",    "IMPEDVEC"};
        // Block id lies at 0x10000 * (id + 1), e.g. id 2 at 0x30000; only SCOPEDAT gets
        // scopeVersion, every other block version 0.
        records.push_back(simFeaturePayload(names[id], 0x10000 * (id + 1), 0x400,
                                            count == 0 ? 1 : count,
                                            id == DeviceBase::SCOPEDAT ? scopeVersion : 0));
    }
    return records;
}

void setFeature(std::vector<SimFeatureRecord>& records, const SimFeatureRecord& record) {
    // Removing by name first leaves one record of that name; the new record goes to the end, so
    // the list order changes.
    removeFeature(records, record.name);
    records.push_back(record);
}

void removeFeature(std::vector<SimFeatureRecord>& records, const std::string& name) {
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const SimFeatureRecord& r) { return r.name == name; }),
                  records.end());
}

namespace {

std::string typeName(const NodeBase& node) {
    // The demangled name is cut to its template argument and then to its last name segment, e.g.
    // talvo::Node<talvo::doubleDeviceAll> becomes doubleDeviceAll; the cut drops the final
    // character as the closing '>'.
    std::string name = boost::core::demangle(typeid(node).name());
    const std::size_t open = name.find('<');
    if (open != std::string::npos)
        name = name.substr(open + 1, name.size() - open - 2);
    const std::size_t colon = name.rfind("::");
    if (colon != std::string::npos)
        name = name.substr(colon + 2);
    return name;
}

template <class T>
bool textOf(const NodeBase& node, std::string& out) {
    // The dynamic_cast picks out text-valued node types; any other type makes textOf return false
    // so valueText falls back to the number.
    const auto* typed = dynamic_cast<const Node<T>*>(&node);
    if (typed == nullptr)
        return false;
    out = "\"" + typed->newest().value + "\"";
    return true;
}

std::string valueText(const NodeBase& node) {
    std::string text;
    if (textOf<StringDeviceAll>(node, text) || textOf<Ip4DeviceAll>(node, text) ||
        textOf<MacDeviceAll>(node, text) || textOf<OptionDeviceVorn>(node, text) ||
        textOf<OptionDevicePellon>(node, text) || textOf<SweepNodeDeviceAll>(node, text)) {
        return text;
    }
    const double value = node.getDouble();
    if (std::isnan(value))
        return "-";
    char buffer[32];
    // %.17g prints enough significant digits for a double to round-trip, so dumps compare exactly;
    // NaN prints as a dash instead.
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

std::string callbackText(const NodeBase& node, RecordingModule& module, RecordingDrumelLink* link) {
    if (!node.changeCallback)
        return "-";
    // The callback runs on a clone so the mapped node keeps its initial value; IP nodes get a text
    // value and every other node 1000.0.
    std::shared_ptr<NodeBase> copy = node.cloneShared();
    // A value that every request callback acts on.
    std::string textBefore;
    if (textOf<Ip4DeviceAll>(*copy, textBefore)) {
        copy->setString("10.1.2.3", 0);
    } else {
        copy->setDouble(1000.0, 0);
    }
    const std::string before = valueText(*copy);
    // Both recorders are cleared so the line lists only what this callback did.
    module.calls.clear();
    if (link != nullptr)
        link->calls.clear();
    copy->runChangeCallback();
    std::ostringstream out;
    for (const ModuleCall& call : module.calls) {
        out << call.member << ' ' << call.kind << " (" << call.index << ", " << call.index2 << ") ";
    }
    if (link != nullptr) {
        for (const std::string& call : link->calls)
            out << "link " << call << ' ';
    }
    const std::string after = valueText(*copy);
    // A new value is reported only when the callback changed the clone's text, e.g. a callback
    // that clamps 1000 to 100 adds "sets 100".
    if (after != before)
        out << "sets " << after << ' ';
    std::string text = out.str();
    // Drops the space each entry leaves at its end; an empty result reads "none", which differs
    // from "-" for a node without a callback.
    if (!text.empty())
        text.pop_back();
    return text.empty() ? "none" : text;
}

}  // namespace

std::string dumpNodes(const DeviceBase&, const NodeMap& nodes, RecordingModule& module,
                      RecordingDrumelLink* link) {
    std::vector<const NodeBase*> ordered;
    for (const auto& entry : nodes)
        ordered.push_back(entry.second.get());
    // stable_sort keeps the map's iteration order among nodes of equal number.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const NodeBase* a, const NodeBase* b) { return a->number < b->number; });
    std::ostringstream out;
    for (const NodeBase* node : ordered) {
        char address[16];
        char flags[16];
        std::snprintf(address, sizeof address, "0x%08X", node->address);
        std::snprintf(flags, sizeof flags, "0x%X", node->flags);
        out << node->number << ' ' << node->path << ' ' << address << ' ' << typeName(*node) << ' '
            << flags << ' ' << node->index << ' ' << valueText(*node) << ' '
            << callbackText(*node, module, link) << '\n';
    }
    return out.str();
}

}  // namespace talvo::test
