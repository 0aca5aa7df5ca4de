/*
 * Tests the impedance server module, built by `test::makeImpedanceModule` for a device family,
 * channel, manual clock, feature counts and options. Node values arrive through the `onChange*`
 * calls. These update the module's parameter repository and channel state, and `periodicUpdate`
 * flushes changed parameters to the targets that `RecordingTargets` attaches, each write journaled
 * as "path type value". Demodulator samples go in through `pushDemodSample` and `processSamples`,
 * and the resulting impedance records land in the output wrapper. The tests cover family
 * detection, registration, first writes, node handlers, calibration correction and the flash store
 * sequence.
 */
#include "modules/ServerModuleImpedance.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "modules/ImpedanceProcessing.h"
#include "support/CalibrationFixtures.h"
#include "support/ImpedanceModuleFixture.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using test::ImpedanceCounts;
using test::LogCapture;
using test::ManualClock;
using test::RecordingTargets;

// Linear search of the repository by path; it answers the first match or null.
const SLocalParamBase* paramAt(const ServerModuleImpedance& module, const std::string& path) {
    for (const SLocalParamBase* p : module.params().params()) {
        if (p->path == path)
            return p;
    }
    return nullptr;
}

// The `dynamic_cast` yields null when the parameter at that path has another type. The test is
// then marked failed and `T{}` is returned, so the caller does not dereference null.
template <typename T>
T valueAt(const ServerModuleImpedance& module, const std::string& path) {
    const auto* p = dynamic_cast<const SLocalParam<T>*>(paramAt(module, path));
    EXPECT_NE(p, nullptr) << path;
    return p ? p->value : T{};
}

// True when every journaled write starts with the IMPS prefix, and so also for an empty journal.
bool writesOnlyImps(const std::vector<std::string>& journal) {
    for (const std::string& entry : journal) {
        if (entry.find("/DEV1234/IMPS/") != 0)
            return false;
    }
    return true;
}

// Device info

TEST(ImpedanceDeviceInfoTest, FamilyByPrefixAndCountsByTheFamilysFeatureNames) {
    // The family comes from a case-sensitive prefix of the type. "vornix", "Other" and the empty
    // string all fall back to Kesta.
    struct Case {
        const char* type;
        ImpedanceFamily family;
    } cases[] = {{"Kestan", IMPEDANCE_FAMILY_KESTA}, {"Vornuk", IMPEDANCE_FAMILY_VORN},
                 {"Pellry", IMPEDANCE_FAMILY_PELL},  {"vornix", IMPEDANCE_FAMILY_KESTA},
                 {"Other", IMPEDANCE_FAMILY_KESTA},  {"", IMPEDANCE_FAMILY_KESTA}};
    for (const Case& c : cases)
        EXPECT_EQ(impedanceFamilyOf(c.type), c.family) << c.type;

    // Captures log output so the expected warnings do not reach the console.
    LogCapture quiet;
    ImpedanceCounts counts;
    counts.demods = 8;
    counts.sigIns = 3;
    counts.oscs = 4;
    counts.currIns = 2;
    counts.ias = 5;
    // Pell features with options {0, 2}, under which both option flags below come out true.
    const auto pell = test::impedanceFeatures(IMPEDANCE_FAMILY_PELL, counts, {0, 2});
    const ImpedanceDeviceInfo p = initImpedanceDeviceInfo("Pellon", *pell);
    EXPECT_EQ(p.channelCount, 2u);
    EXPECT_EQ(p.demodCount, 8u);
    EXPECT_EQ(p.sigInCount, 3u);
    EXPECT_EQ(p.sigOutCount, 1u);
    EXPECT_EQ(p.currInCount, 2u);
    EXPECT_EQ(p.oscCount, 4u);
    EXPECT_EQ(p.outputAmplitudeCount, 4u);
    EXPECT_TRUE(p.flashStoreOption);
    EXPECT_TRUE(p.perChannelOutputOption);
    // An unknown type follows the Kesta rules: the Kesta names, no current inputs.
    const auto kesta = test::impedanceFeatures(IMPEDANCE_FAMILY_KESTA, counts);
    const ImpedanceDeviceInfo k = initImpedanceDeviceInfo("Unknown", *kesta);
    EXPECT_EQ(k.family, IMPEDANCE_FAMILY_KESTA);
    EXPECT_EQ(k.channelCount, 5u);
    EXPECT_EQ(k.demodCount, 8u);
    EXPECT_EQ(k.currInCount, 0u);
    EXPECT_EQ(k.outputAmplitudeCount, 8u);
    EXPECT_FALSE(k.flashStoreOption);
}

// Construction

TEST(ServerModuleImpedanceTest, DerivedIndicesAndFamilyDefaults) {
    // Each row gives the family, demodulator count, channel and per-channel option, and the
    // expected voltage demodulator, output amplitude index, amplitude count and default
    // OUTPUT/RANGE.
    struct Case {
        ImpedanceFamily family;
        uint32_t demods;
        uint64_t channel;
        bool perChannel;
        uint64_t voltageDemod, amplitudeIndex, amplitudeCount;
        double outputRange;
    } cases[] = {
        {IMPEDANCE_FAMILY_PELL, 8, 1, false, 5, 1, 4, 1.0},
        {IMPEDANCE_FAMILY_VORN, 7, 0, false, 3, 3, 8, 1.5},
        {IMPEDANCE_FAMILY_KESTA, 4, 1, false, 3, 6, 8, 1.0},
        {IMPEDANCE_FAMILY_VORN, 8, 2, true, 6, 2, 8, 1.5},
    };
    LogCapture quiet;
    for (const Case& c : cases) {
        ManualClock clock;
        ImpedanceCounts counts;
        counts.demods = c.demods;
        counts.ias = 4;
        // The per-channel output option is requested by passing option 0.
        auto module =
            test::makeImpedanceModule(c.family, c.channel, clock, counts,
                                      c.perChannel ? std::set<uint32_t>{0} : std::set<uint32_t>{});
        EXPECT_EQ(module->voltageDemod(), c.voltageDemod);
        // The current demodulator index always equals the channel.
        EXPECT_EQ(module->currentDemod(), c.channel);
        EXPECT_EQ(module->outputAmplitudeIndex(), c.amplitudeIndex);
        EXPECT_EQ(module->deviceInfo().outputAmplitudeCount, c.amplitudeCount);
        const std::string ch = "/DEV1234/IMPS/" + std::to_string(c.channel);
        // The defaults are registered under the module's own IMPS/<channel> paths. OUTPUT/DEMOD
        // and VOLTAGE/DEMODSELECT mirror the derived indices.
        EXPECT_EQ(valueAt<double>(*module, ch + "/OUTPUT/RANGE"), c.outputRange);
        EXPECT_EQ(valueAt<int64_t>(*module, ch + "/OUTPUT/DEMOD"),
                  static_cast<int64_t>(c.amplitudeIndex));
        EXPECT_EQ(valueAt<int64_t>(*module, ch + "/VOLTAGE/DEMODSELECT"),
                  static_cast<int64_t>(c.voltageDemod));
        EXPECT_EQ(module->moduleName(), "impedance");
        // A new module starts inactive.
        EXPECT_FALSE(module->isActive());
    }
}

// Checks the type code and initial `changed` flag of a sample of registered paths. A path flagged
// changed is written at the first `periodicUpdate`, as the next test shows.
TEST(ServerModuleImpedanceTest, RegistrationFollowsTheTable) {
    LogCapture quiet;
    ManualClock clock;
    // Channel 1 with the type "Mystery", to show that an unrecognized type uses the Kesta
    // defaults.
    auto kesta = test::makeImpedanceModule(IMPEDANCE_FAMILY_KESTA, 1, clock, {}, {}, "Mystery");
    const std::string own = "/DEV1234/IMPS/1";
    struct Row {
        std::string path;
        int type;
        bool changed;
    } rows[] = {
        {"/DEV1234/IMPS/0/ENABLE", 3, false},
        {"/DEV1234/IMPS/0/AUTO/OUTPUT", 3, true},
        {"/DEV1234/IMPS/0/AUTO/INPUTRANGE", 2, false},
        {own + "/AUTO/INPUTRANGE", 2, true},
        {own + "/CALIB/USER/ENABLE", 3, false},
        {own + "/CALIB/INTERNAL/ENABLE", 3, true},
        {own + "/CALIB/INTERNAL/INFO", 4, true},
        {own + "/DEMOD/TIMECONSTANT", 0, true},
        {own + "/FREQ", 0, true},
        {"/DEV1234/SIGOUTS/0/OFFSET", 0, false},
        {"/DEV1234/SIGOUTS/0/AMPLITUDES/6", 0, false},
        {"/DEV1234/SIGOUTS/0/ENABLES/7", 3, false},
        {"/DEV1234/SIGINS/1/AC", 3, false},
        {"/DEV1234/DEMODS/3/ADCSELECT", 2, false},
        {"/DEV1234/DEMODS/1/PHASESHIFT", 0, false},
        {"/DEV1234/OSCS/1/FREQ", 0, false},
        {"/DEV1234/ZCTRLS/0/TAMP/0/CURRENTGAIN", 2, false},
    };
    for (const Row& r : rows) {
        const SLocalParamBase* p = paramAt(*kesta, r.path);
        ASSERT_NE(p, nullptr) << r.path;
        EXPECT_EQ(p->typeCode(), r.type) << r.path;
        EXPECT_EQ(p->changed, r.changed) << r.path;
    }
    // Kesta defaults; the unknown type follows the Kesta rules.
    EXPECT_TRUE(valueAt<bool>(*kesta, own + "/VOLTAGE/INVERT"));
    EXPECT_TRUE(valueAt<bool>(*kesta, own + "/CURRENT/INVERT"));
    EXPECT_EQ(valueAt<int64_t>(*kesta, own + "/INTERPOLATION"), 1);
    EXPECT_EQ(valueAt<int64_t>(*kesta, own + "/VOLTAGE/INPUTSELECT"), 1);
    // Keys: the IMPEDANCERANGE copies of every index carry the own path; FREQ is keyed by the
    // own channel, the per-index parameters by their index.
    EXPECT_EQ(kesta->params().find(LocalParamKey(NODEKIND_IMP_IMPEDANCERANGE, 0, 0))->path,
              own + "/IMPEDANCERANGE");
    // FREQ is keyed by the own channel 1 only, so a query for index 0 finds nothing.
    EXPECT_EQ(kesta->params().find(LocalParamKey(NODEKIND_IMP_FREQ, 0, 0)), nullptr);
    EXPECT_EQ(kesta->params().find(LocalParamKey(NODEKIND_IMP_ENABLE, 0, 0))->path,
              "/DEV1234/IMPS/0/ENABLE");

    // No current inputs, no amplifier on Vorn without CURRIN.
    ImpedanceCounts none;
    none.currIns = 0;
    auto vorn = test::makeImpedanceModule(IMPEDANCE_FAMILY_VORN, 0, clock, none);
    for (const SLocalParamBase* p : vorn->params().params()) {
        EXPECT_EQ(p->path.find("CURRINS"), std::string::npos) << p->path;
        EXPECT_EQ(p->path.find("ZCTRLS"), std::string::npos) << p->path;
    }
    // No channels: no per-index parameters.
    ImpedanceCounts noChannels;
    // With `ias` at 0 there are no channels, so no IMPS/<i> parameters are registered.
    noChannels.ias = 0;
    auto empty = test::makeImpedanceModule(IMPEDANCE_FAMILY_KESTA, 0, clock, noChannels);
    EXPECT_EQ(paramAt(*empty, "/DEV1234/IMPS/0/ENABLE"), nullptr);
}

// For each family, the first update writes only the IMPS nodes whose parameters were marked at
// construction. A second update without changes writes nothing.
TEST(ServerModuleImpedanceTest, TheFirstPeriodicUpdateWritesTheDefaultsToTheImpsNodesOnly) {
    LogCapture quiet;
    for (ImpedanceFamily family :
         {IMPEDANCE_FAMILY_KESTA, IMPEDANCE_FAMILY_VORN, IMPEDANCE_FAMILY_PELL}) {
        ManualClock clock;
        auto module = test::makeImpedanceModule(family, 1, clock);
        RecordingTargets targets;
        targets.attach(*module);
        module->periodicUpdate();
        EXPECT_TRUE(writesOnlyImps(targets.journal)) << family;
        EXPECT_EQ(targets.last("/DEV1234/IMPS/0/AUTO/OUTPUT"), "integer 1");
        EXPECT_EQ(targets.last("/DEV1234/IMPS/1/AUTO/OUTPUT"), "integer 1");
        EXPECT_EQ(targets.last("/DEV1234/IMPS/1/AUTO/INPUTRANGE"), "integer 1");
        // An empty answer from `last` means no write was recorded. IMPS/0/AUTO/INPUTRANGE is not
        // marked at construction.
        EXPECT_EQ(targets.last("/DEV1234/IMPS/0/AUTO/INPUTRANGE"), "");
        EXPECT_EQ(targets.last("/DEV1234/IMPS/1/CALIB/INTERNAL/ENABLE"), "integer 1");
        EXPECT_EQ(targets.last("/DEV1234/IMPS/1/DEMOD/TIMECONSTANT"), "double 0.004743");
        // The empty user calibration info is still written, as "string " with an empty value.
        EXPECT_EQ(targets.last("/DEV1234/IMPS/1/CALIB/USER/INFO"), "string ");
        targets.clear();
        module->periodicUpdate();
        EXPECT_TRUE(targets.journal.empty());
    }
}

TEST(ServerModuleImpedanceTest, TargetPathsByFamily) {
    LogCapture quiet;
    ManualClock clock;
    const auto has = [](ServerModuleImpedance& m, const std::string& path) {
        const auto& list = m.targetPaths();
        return std::find(list.begin(), list.end(), path) != list.end();
    };
    // True if any target path lies under RAW/IMPEDANCE, leaving out RANGESTEPTRIGGER.
    const auto anyRaw = [](ServerModuleImpedance& m) {
        for (const std::string& path : m.targetPaths()) {
            if (path.find("/DEV1234/RAW/IMPEDANCE/") == 0 &&
                path != "/DEV1234/RAW/IMPEDANCE/RANGESTEPTRIGGER")
                return true;
        }
        return false;
    };
    auto kesta = test::makeImpedanceModule(IMPEDANCE_FAMILY_KESTA, 0, clock);
    auto vorn = test::makeImpedanceModule(IMPEDANCE_FAMILY_VORN, 0, clock);
    auto pell = test::makeImpedanceModule(IMPEDANCE_FAMILY_PELL, 0, clock);
    EXPECT_TRUE(has(*kesta, "/DEV1234/ZCTRLS/0/TAMP/AVAILABLE"));
    EXPECT_FALSE(anyRaw(*kesta));
    EXPECT_FALSE(has(*kesta, "/DEV1234/SIGOUTS/0/IMP50"));
    EXPECT_TRUE(anyRaw(*vorn));
    EXPECT_FALSE(has(*vorn, "/DEV1234/SIGOUTS/0/DIFF"));
    EXPECT_TRUE(has(*vorn, "/DEV1234/SIGOUTS/0/AUTORANGE"));
    EXPECT_TRUE(has(*pell, "/DEV1234/SIGOUTS/0/DIFF"));
    EXPECT_TRUE(has(*pell, "/DEV1234/RAW/SIGINS/1/RANGESTEP/MINRANGE"));
    EXPECT_TRUE(has(*pell, "/DEV1234/SIGOUTS/0/ENABLES/7"));
    EXPECT_TRUE(has(*pell, "/DEV1234/IMPS/0/CALIB/INTERNAL/DATA"));
    EXPECT_TRUE(has(*pell, "/DEV1234/OSCS/1/FREQ"));
    // The repository's paths come first, in registration order.
    EXPECT_EQ(pell->targetPaths().front(), "/DEV1234/IMPS/0/ENABLE");
}

// The getters answer false as the first element together with the module's current value.
TEST(ServerModuleImpedanceTest, GettersAnswerTheModulesValues) {
    LogCapture quiet;
    ManualClock clock;
    auto module = test::makeImpedanceModule(IMPEDANCE_FAMILY_PELL, 1, clock);
    EXPECT_EQ(module->getIntegerParam(NODEKIND_IMP_VOLTAGE_DEMODSELECT),
              (std::pair<bool, int64_t>{false, 3}));
    EXPECT_EQ(module->getIntegerParam(NODEKIND_IMP_AUTO_INPUTRANGE),
              (std::pair<bool, int64_t>{false, 1}));
    EXPECT_EQ(module->getIntegerParam(NODEKIND_IMP_DEMOD_ORDER),
              (std::pair<bool, int64_t>{false, 8}));
    // The same kind is answered by each getter on its own: 0 when asked as an integer and 60.0
    // when asked as a double.
    EXPECT_EQ(module->getIntegerParam(NODEKIND_IMP_OMEGASUPPRESSION),
              (std::pair<bool, int64_t>{false, 0}));
    EXPECT_EQ(module->getDoubleParam(NODEKIND_IMP_OMEGASUPPRESSION),
              (std::pair<bool, double>{false, 60.0}));
    EXPECT_EQ(module->getBoolParam(NODEKIND_IMP_CALIB_INTERNAL_ENABLE),
              (std::pair<bool, bool>{false, true}));
    EXPECT_EQ(module->getBoolParam(NODEKIND_IMP_MODE), (std::pair<bool, bool>{false, false}));
    EXPECT_EQ(module->getStringParam(NODEKIND_IMP_CALIB_USER_INFO),
              (std::pair<bool, std::string>{false, ""}));
}

// Node changes

struct ActiveModule : ::testing::Test {
    // Builds the module, attaches the recorder and flushes the construction defaults with one
    // update. It then clears the journal, so each test sees only its own writes.
    void make(ImpedanceFamily family, uint64_t channel = 0, std::set<uint32_t> options = {},
              const std::string& type = std::string()) {
        module = test::makeImpedanceModule(family, channel, clock, {}, std::move(options), type);
        targets.attach(*module);
        module->periodicUpdate();
        targets.clear();
    }
    void enable(bool on = true) {
        // Sets ENABLE on the module's own channel, the way a client would.
        module->onChangeBool(NODEKIND_IMP_ENABLE, module->getChannel(), 0, on);
    }
    void update() { module->periodicUpdate(); }
    LogCapture log;
    ManualClock clock;
    std::shared_ptr<ServerModuleImpedance> module;
    RecordingTargets targets;
};

TEST_F(ActiveModule, IntegersArriveUnsignedAndUnknownRolesAreIgnored) {
    make(IMPEDANCE_FAMILY_VORN);
    // An unsigned 32-bit maximum arrives as a positive int64 and is echoed unchanged.
    EXPECT_EQ(module->onChangeInteger(NODEKIND_IMP_MODEL, 0, 0, 4294967295),
              (std::pair<bool, int64_t>{true, 4294967295}));
    // Demodulator 9 plays no role in this module, so the value is echoed with false.
    EXPECT_EQ(module->onChangeDouble(NODEKIND_DEMODS_FREQ, 9, 0, 5.0),
              (std::pair<bool, double>{false, 5.0}));
    EXPECT_EQ(module->onChangeFloat(NODEKIND_IMP_CONFIDENCE_SUPPRESSION_RATIO, 0, 0, 4.0f),
              (std::pair<bool, float>{true, 4.0f}));
    // The log carries the new ratio and its reciprocal, 1/4 = 0.25.
    EXPECT_TRUE(log.contains("Suppression ratio change 4, 0.25"));
}

TEST_F(ActiveModule, InputExtremesUpdateTheMirrorAndTheOverloadByte) {
    make(IMPEDANCE_FAMILY_PELL);
    enable();
    ImpedanceChannelState& s = module->channelState();
    // Voltage input 0 (the voltage demodulator's ADCSELECT), current input 0 is ADCSELECT 1.
    module->onChangeFloat(NODEKIND_SIGINS_MAX, 0, 0, 0.99f);
    EXPECT_TRUE(s.voltageInputMax.first);
    EXPECT_EQ(s.inputOverloadFlags[0], 1);
    module->onChangeFloat(NODEKIND_SIGINS_MAX, 0, 0, 0.99f);
    // The same value again is no change, so the pending flag drops, but the overload flag stays
    // set.
    EXPECT_FALSE(s.voltageInputMax.first);
    EXPECT_EQ(s.inputOverloadFlags[0], 1);
    module->onChangeDouble(NODEKIND_SIGINS_MIN, 0, 0, -0.1);
    module->onChangeDouble(NODEKIND_SIGINS_MAX, 0, 0, 0.1);
    // Extremes of ±0.1 clear the overload flag of the voltage input.
    EXPECT_EQ(s.inputOverloadFlags[0], 0);
    EXPECT_EQ(s.currentDemodAdcSelect.value, 1);
    module->onChangeDouble(NODEKIND_SIGINS_MIN, 0, 0, -0.985);  // input 0 + 1 is ADCSELECT 1...
    EXPECT_EQ(s.inputOverloadFlags[1], 0);  // ...but input 0 is the voltage input
    // On Pell the current input extremes come from CURRINS, and 0.99 sets overload flag 1.
    module->onChangeDouble(NODEKIND_CURRINS_MAX, 0, 0, 0.99);
    EXPECT_EQ(s.inputOverloadFlags[1], 1);
}

TEST_F(ActiveModule, SignalInput50OhmReports) {
    make(IMPEDANCE_FAMILY_VORN);
    enable();
    update();
    targets.clear();
    ImpedanceChannelState& s = module->channelState();
    // Input 7 does not exist: logged, nothing thrown.
    EXPECT_EQ(module->onChangeBool(NODEKIND_SIGINS_IMP50, 7, 0, true),
              (std::pair<bool, bool>{false, false}));
    // The bad index answers (false, false) and is logged with the device's signal input count.
    EXPECT_TRUE(log.contains("signal input 7 reported beyond the 2 signal inputs"));
    // The current input (1 on Vorn) reports 50 ohm: applied again, so false is written back.
    module->onChangeBool(NODEKIND_SIGINS_IMP50, 1, 0, true);
    // The pending pair holds (write pending, value), here a write of false.
    EXPECT_TRUE(s.pendingSigIn50Ohm[1].first);
    EXPECT_FALSE(s.pendingSigIn50Ohm[1].second);
    update();
    EXPECT_EQ(targets.last("/DEV1234/SIGINS/1/IMP50"), "integer 0");
}

// Which SIGOUTS settings an active module writes after enabling depends on the family.
// SIGINS/0/IMP50 is written by every family.
TEST_F(ActiveModule, WritesByFamily) {
    struct Case {
        ImpedanceFamily family;
        bool autorange, imp50, diff;
    } cases[] = {{IMPEDANCE_FAMILY_KESTA, false, false, false},
                 {IMPEDANCE_FAMILY_VORN, true, true, false},
                 {IMPEDANCE_FAMILY_PELL, true, true, true}};
    for (const Case& c : cases) {
        make(c.family);
        enable();
        update();
        // True when any write to that path was journaled.
        const auto wrote = [&](const char* path) { return !targets.calls(path).empty(); };
        EXPECT_EQ(wrote("/DEV1234/SIGOUTS/0/AUTORANGE"), c.autorange) << c.family;
        EXPECT_EQ(wrote("/DEV1234/SIGOUTS/0/IMP50"), c.imp50) << c.family;
        EXPECT_EQ(wrote("/DEV1234/SIGOUTS/0/DIFF"), c.diff) << c.family;
        EXPECT_TRUE(wrote("/DEV1234/SIGINS/0/IMP50")) << c.family;
    }
}

TEST_F(ActiveModule, AnInactivePellModuleWritesItsDeviceEnableAndFlashBlocks) {
    make(IMPEDANCE_FAMILY_PELL);
    // Sets the device-wide enable while no channel is enabled.
    module->onChangeBool(NODEKIND_IMP_GLOBAL_ENABLE, 0, 0, true);
    update();
    EXPECT_EQ(targets.last("/DEV1234/RAW/IMPEDANCE/ENABLE"), "integer 1");
    EXPECT_EQ(targets.last("/DEV1234/RAW/IMPEDANCE/MEAS4P"), "integer 1");
    EXPECT_EQ(targets.last("/DEV1234/RAW/SIGINS/0/RANGESTEP/MINRANGE"), "double 0.01");
    EXPECT_EQ(targets.last("/DEV1234/RAW/CURRINS/0/RANGESTEP/MINRANGE"), "double 1e-07");
    // SIGINS/0/IMP50 belongs to the active-channel settings, so it is not written here.
    EXPECT_TRUE(targets.calls("/DEV1234/SIGINS/0/IMP50").empty());  // inactive
    module->onChangeBool(NODEKIND_IMP_GLOBAL_ENABLE, 0, 0, false);
    update();
    EXPECT_EQ(targets.last("/DEV1234/RAW/IMPEDANCE/ENABLE"), "integer 0");
    // Disabling writes ENABLE 0 and switches the current input's minimum range from 1e-07 to
    // 1e-09.
    EXPECT_EQ(targets.last("/DEV1234/RAW/CURRINS/0/RANGESTEP/MINRANGE"), "double 1e-09");
    EXPECT_TRUE(log.contains("Global disable of impedance"));
}

// These handlers mirror a node: a value is reported as changed only when it differs from the one
// already held.
TEST_F(ActiveModule, MirrorPairsOfTheImpedanceControlNodes) {
    make(IMPEDANCE_FAMILY_PELL);
    EXPECT_EQ(module->onChangeBool(NODEKIND_RAW_IMPEDANCE_CALIB_ERROR, 0, 0, true),
              (std::pair<bool, bool>{true, true}));
    EXPECT_EQ(module->onChangeBool(NODEKIND_RAW_IMPEDANCE_CALIB_ERROR, 0, 0, true),
              (std::pair<bool, bool>{false, true}));
    // SIGINS/s/DIFF of the voltage input: mirror of the pending DIFF write.
    EXPECT_EQ(module->onChangeInteger(NODEKIND_SIGINS_DIFF, 0, 0, 1),
              (std::pair<bool, int64_t>{false, 1}));
    EXPECT_EQ(module->onChangeInteger(NODEKIND_SIGINS_DIFF, 0, 0, 0),
              (std::pair<bool, int64_t>{true, 0}));
    // Input 5 is not the voltage input. The offered 1 is dropped, and the pair answers false and
    // 0.
    EXPECT_EQ(module->onChangeInteger(NODEKIND_SIGINS_DIFF, 5, 0, 1),
              (std::pair<bool, int64_t>{false, 0}));
}

// Handlers

TEST_F(ActiveModule, AutoInputRangeIsOneValuePerDevice) {
    // Two modules of the same device are built directly, without `make`, and only the first is
    // attached.
    ManualClock clock1;
    auto first = test::makeImpedanceModule(IMPEDANCE_FAMILY_VORN, 0, clock1);
    auto second = test::makeImpedanceModule(IMPEDANCE_FAMILY_VORN, 1, clock1);
    RecordingTargets t;
    t.attach(*first);
    first->periodicUpdate();
    t.clear();
    // The index given is 1, yet each module takes the value as its single device-wide setting. The
    // first one writes it to its own IMPS/0 path.
    for (auto& m : {first, second})
        m->onChangeInteger(NODEKIND_IMP_AUTO_INPUTRANGE, 1, 0, 0);
    EXPECT_EQ(first->getIntegerParam(NODEKIND_IMP_AUTO_INPUTRANGE).second, 0);
    EXPECT_EQ(second->getIntegerParam(NODEKIND_IMP_AUTO_INPUTRANGE).second, 0);
    first->periodicUpdate();
    EXPECT_EQ(t.last("/DEV1234/IMPS/0/AUTO/INPUTRANGE"), "integer 0");
}

TEST_F(ActiveModule, UserCalibrationNeedsTheInternalOne) {
    make(IMPEDANCE_FAMILY_VORN);
    // With the internal calibration off, the client's user enable is refused and written back as
    // 0.
    module->onChangeBool(NODEKIND_IMP_CALIB_INTERNAL_ENABLE, 0, 0, false);
    module->onChangeBool(NODEKIND_IMP_CALIB_USER_ENABLE, 0, 0, true);
    update();
    EXPECT_EQ(targets.last("/DEV1234/IMPS/0/CALIB/USER/ENABLE"), "integer 0");
    // USER/STORE only resets itself.
    targets.clear();
    module->onChangeBool(NODEKIND_IMP_CALIB_USER_STORE, 0, 0, true);
    update();
    // Storing the user calibration writes nothing but the reset of STORE to 0.
    EXPECT_EQ(targets.journal,
              std::vector<std::string>{"/DEV1234/IMPS/0/CALIB/USER/STORE integer 0"});
}

TEST_F(ActiveModule, ApplicationPresets) {
    make(IMPEDANCE_FAMILY_VORN);
    enable();
    ImpedanceChannelState& s = module->channelState();
    module->onChangeDouble(NODEKIND_IMP_FREQ, 0, 0, 500.0);
    // Application 0 keeps a non-zero frequency (500), but replaces a frequency of 0 with 1000.
    module->onChangeInteger(NODEKIND_IMP_APPLICATION, 0, 0, 0);
    EXPECT_EQ(s.frequency.value, 500.0);
    module->onChangeDouble(NODEKIND_IMP_FREQ, 0, 0, 0.0);
    module->onChangeInteger(NODEKIND_IMP_APPLICATION, 0, 0, 0);
    EXPECT_EQ(s.frequency.value, 1000.0);
    // Application 1 sets the frequency to 0, turns bias on, and sets the output amplitude to 0
    // with AUTO/OUTPUT off.
    module->onChangeInteger(NODEKIND_IMP_APPLICATION, 0, 0, 1);
    EXPECT_EQ(s.frequency.value, 0.0);
    EXPECT_TRUE(s.biasEnable.value);
    EXPECT_EQ(module->getDoubleParam(NODEKIND_IMP_OUTPUT_AMPLITUDE).second, 0.0);
    EXPECT_FALSE(module->getBoolParam(NODEKIND_IMP_AUTO_OUTPUT).second);
    // An unknown application is logged and leaves the state of application 1 in place.
    module->onChangeInteger(NODEKIND_IMP_APPLICATION, 0, 0, 2);
    EXPECT_TRUE(log.contains("Unknown impedance application mode."));
    EXPECT_TRUE(s.biasEnable.value);
}

TEST_F(ActiveModule, ImpedanceRangeSetsBothInputRanges) {
    make(IMPEDANCE_FAMILY_PELL);
    enable();
    ImpedanceChannelState& s = module->channelState();
    // AUTO/INPUTRANGE 2, then amplitude 0.3 on amplitude index 1, then impedance range 2. Both
    // input ranges are derived from that amplitude.
    module->onChangeInteger(NODEKIND_IMP_AUTO_INPUTRANGE, 0, 0, 2);
    module->onChangeDouble(NODEKIND_SIGOUTS_AMPLITUDES, 0, 1, 0.3);
    module->onChangeInteger(NODEKIND_IMP_IMPEDANCERANGE, 0, 0, 2);
    // 0.3 / 1100 gives about 2.727e-4 A. The voltage range is 1.2 × 0.3 × 10000 / 10100, about
    // 0.3564.
    EXPECT_NEAR(s.currentInputRange.value, 0.3 / (1000.0 + 100.0), 1e-15);
    EXPECT_NEAR(s.voltageInputRange.value, 1.2 * 0.3 * 10000.0 / 10100.0, 1e-15);
    update();
    // The expected text is formatted with a default `ostringstream`, so it matches the recorder's
    // rendering of the same double.
    EXPECT_EQ(
        targets.last("/DEV1234/CURRINS/0/RANGE"), "double " + [] {
            std::ostringstream t;
            t << 0.3 / 1100.0;
            return t.str();
        }());
}

TEST_F(ActiveModule, BiasSavesAndRestoresTheOutputOffset) {
    make(IMPEDANCE_FAMILY_VORN);
    enable();
    // The offset reported by the instrument, which the bias saves.
    module->onChangeDouble(NODEKIND_SIGOUTS_OFFSET, 0, 0, 0.1);  // the instrument's offset
    module->onChangeFloat(NODEKIND_IMP_BIAS_VALUE, 0, 0, 0.5f);
    module->onChangeBool(NODEKIND_IMP_BIAS_ENABLE, 0, 0, true);
    update();
    // Bias on writes the 0.5 bias value as the output offset. Bias off restores the saved 0.1.
    EXPECT_EQ(targets.last("/DEV1234/SIGOUTS/0/OFFSET"), "double 0.5");
    module->onChangeBool(NODEKIND_IMP_BIAS_ENABLE, 0, 0, false);
    update();
    EXPECT_EQ(targets.last("/DEV1234/SIGOUTS/0/OFFSET"), "double 0.1");
}

TEST_F(ActiveModule, APellryEnablesItsFirstChannelOnce) {
    // On a Pellry, the instrument's impedance enable activates channel 0, logs it and writes
    // IMPS/0/ENABLE 1.
    make(IMPEDANCE_FAMILY_PELL, 0, {}, "Pellry");
    module->onChangeBool(NODEKIND_RAW_IMPEDANCE_ENABLE, 0, 0, true);
    EXPECT_TRUE(module->isActive());
    EXPECT_TRUE(log.contains("Impedance enabled on device"));
    update();
    EXPECT_EQ(targets.last("/DEV1234/IMPS/0/ENABLE"), "integer 1");
    // Once a client touched ENABLE, the instrument's enable changes nothing.
    enable(false);
    module->onChangeBool(NODEKIND_RAW_IMPEDANCE_ENABLE, 0, 0, false);
    module->onChangeBool(NODEKIND_RAW_IMPEDANCE_ENABLE, 0, 0, true);
    EXPECT_FALSE(module->isActive());
    // A Pellon does not enable itself.
    make(IMPEDANCE_FAMILY_PELL, 0, {}, "Pellon");
    module->onChangeBool(NODEKIND_RAW_IMPEDANCE_ENABLE, 0, 0, true);
    EXPECT_FALSE(module->isActive());
}

// For both CURRENT/INVERT settings: voltage gain 10, current gain 100 and the current input at 50
// ohm give a gain of 500. The current scale is its reciprocal, 1/500 = 0.002, negated when
// inverted.
TEST_F(ActiveModule, KestaTransimpedanceGain) {
    for (bool invert : {false, true}) {
        make(IMPEDANCE_FAMILY_KESTA);
        enable();
        module->onChangeBool(NODEKIND_IMP_CURRENT_INVERT, 0, 0, invert);
        module->onChangeInteger(NODEKIND_ZCTRL_TAMP_VOLTAGEGAIN, 0, 0, 10);
        // Sets the pending 50-ohm pair directly, without going through a node change.
        module->channelState().pendingSigIn50Ohm[0] = {true, true};  // current input at 50 ohm
        module->onChangeInteger(NODEKIND_ZCTRL_TAMP_CURRENTGAIN, 0, 0, 100);
        const ImpedanceChannelState& s = module->channelState();
        EXPECT_EQ(s.transimpedanceGain, 500.0f);
        EXPECT_DOUBLE_EQ(s.currentScale, invert ? -0.002 : 0.002);
        EXPECT_TRUE(log.contains("TA change, new TA gain: 500"));
    }
}

// For every family, out-of-range integers, NaN and infinities, a bad input index, and samples on
// four demodulators are only logged. None of them throws through a handler, an update or the
// processing.
TEST_F(ActiveModule, BadClientValuesAreLoggedNeverThrown) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (ImpedanceFamily family :
         {IMPEDANCE_FAMILY_KESTA, IMPEDANCE_FAMILY_VORN, IMPEDANCE_FAMILY_PELL}) {
        make(family);
        enable();
        const std::pair<NodeKind_enum, int64_t> integers[] = {
            {NODEKIND_IMP_CURRENT_INPUTSELECT, 9},
            {NODEKIND_IMP_VOLTAGE_INPUTSELECT, 9},
            {NODEKIND_IMP_DEMOD_ORDER, 0},
            {NODEKIND_IMP_DEMOD_ORDER, 9},
            {NODEKIND_IMP_MODE, 7},
            {NODEKIND_IMP_MODEL, 12},
            {NODEKIND_IMP_APPLICATION, 5},
            {NODEKIND_IMP_AUTO_INPUTRANGE, 4},
            {NODEKIND_IMP_DEMOD_OSCSELECT, 40},
            {NODEKIND_SIGINS_DIFF, 4000},
        };
        // An update follows each bad integer so that its effects are flushed as well.
        for (const auto& [kind, value] : integers) {
            EXPECT_NO_THROW(module->onChangeInteger(kind, 0, 0, value)) << kind;
            EXPECT_NO_THROW(update()) << kind;
        }
        for (double value : {nan, inf, -inf}) {
            EXPECT_NO_THROW(module->onChangeDouble(NODEKIND_IMP_FREQ, 0, 0, value));
            EXPECT_NO_THROW(
                module->onChangeFloat(NODEKIND_IMP_CURRENT_RANGE, 0, 0, static_cast<float>(value)));
            EXPECT_NO_THROW(
                module->onChangeFloat(NODEKIND_SIGINS_RANGE, 0, 0, static_cast<float>(value)));
            EXPECT_NO_THROW(
                module->onChangeFloat(NODEKIND_IMP_MAXBANDWIDTH, 0, 0, static_cast<float>(value)));
        }
        EXPECT_NO_THROW(module->onChangeBool(NODEKIND_SIGINS_IMP50, 99, 0, true));
        SingleDemodDeviceVorn sample;
        sample.x = 1.0;
        for (uint64_t d = 0; d < 4; ++d)
            EXPECT_NO_THROW(module->pushDemodSample(sample, d));
        EXPECT_NO_THROW(module->processSamples());
        EXPECT_NO_THROW(update());
    }
    // AUTO/INPUTRANGE 4 is among the values that are logged.
    EXPECT_TRUE(log.contains("Unsupported input range mode."));
}

// Calibration terms follow every setting

// One internal trace whose ranges lie above any the module selects, with four-terminal (SHORT,
// LOAD) and two-terminal (SHORT2PT, LOAD2PT) data that differ, on a grid where PCHIP and the
// straight line part between the points; no OPEN data (the open model).
CalibTraces everyRangeCalibration() {
    // Quiet NaN fills step1, so that step holds no usable value at any grid point.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CalibTraceEntry t;
    t.VOLTAGERANGES = {1000.0f};
    t.CURRENTRANGES = {1000.0f};
    t.FREQUENCY = {1000.0, 2000.0, 5000.0, 10000.0};
    t.step0 = {{0.5, 0.01}, {0.6, 0.05}, {0.9, 0.2}, {1.5, 0.6}};
    t.step1.assign(4, Complex(nan, 0.0));
    t.step2 = {{98, 2}, {97, 4}, {99, 9}, {104, 20}};
    t.step9 = {{2, 0.1}, {2.2, 0.3}, {2.8, 0.9}, {4, 2}};
    t.step10 = {{1100, 30}, {1080, 60}, {1150, 140}, {1300, 300}};
    t.OPENRC = {1e7, 1e-12};
    t.LOADRC = {100.0, 1e-12};
    t.LOAD2TRC = {1000.0, 2e-12};
    CalibTraces calib;
    calib.mode = IMPCALIB_INTERNAL;
    calib.DEVICE = "dev1234";  // an internal calibration names its device
    // The trace must be accepted, or the module under test would have no calibration to apply.
    EXPECT_TRUE(calib.addTrace(t));
    return calib;
}

// A Vorn module of channel 0 with that internal calibration (switched on or off), automatic
// bandwidth and input ranges off, in the given MODE and INTERPOLATION, enabled.
struct CalibratedModule {
    // The output wrapper and recorder are attached before the upload. The settings follow, and the
    // channel is enabled last.
    CalibratedModule(int64_t mode, int64_t interpolation, bool internalCalib = true,
                     const CalibTraces& calibration = everyRangeCalibration()) {
        module = test::makeImpedanceModule(IMPEDANCE_FAMILY_VORN, 0, clock);
        // This wrapper collects the impedance records in its `samples`.
        module->setOutput(std::make_shared<TargetNodeWrapperImpedance>());
        targets.attach(*module);
        upload(calibration);
        module->onChangeBool(NODEKIND_IMP_CALIB_INTERNAL_ENABLE, 0, 0, internalCalib);
        module->onChangeBool(NODEKIND_IMP_AUTO_BW, 0, 0, false);
        module->onChangeInteger(NODEKIND_IMP_AUTO_INPUTRANGE, 0, 0, 0);
        module->onChangeInteger(NODEKIND_IMP_MODE, 0, 0, mode);
        module->onChangeInteger(NODEKIND_IMP_INTERPOLATION, 0, 0, interpolation);
        enable(true);
    }
    void enable(bool on) { module->onChangeBool(NODEKIND_IMP_ENABLE, 0, 0, on); }
    // A client's upload of the internal calibration.
    void upload(const CalibTraces& calibration) {
        std::vector<uint8_t> json;
        calibration.writeCalibTraceJSON(json);
        // An upload answers true when the JSON was parsed.
        EXPECT_TRUE(module->onChangeVector(NODEKIND_IMP_CALIB_INTERNAL_DATA, 0, 0, json));
    }
    // One voltage and one current sample at f through the processing (MODE 1 takes the
    // current alone): the record made of them.
    ImpedanceDeviceAll measure(double f) {
        SingleDemodDeviceVorn v;
        // A new timestamp for each call, so each pair is taken as a new sample.
        v.timestamp = ++timestamp;
        v.frequency = f;
        v.x = 0.3;
        v.y = 0.05;
        SingleDemodDeviceVorn c = v;
        c.x = 2e-3;
        c.y = -5e-4;
        // The voltage sample goes to the voltage demodulator and the current sample to the current
        // demodulator. Each measure expects exactly one record in the output after processing.
        module->pushDemodSample(v, module->voltageDemod());
        module->pushDemodSample(c, module->currentDemod());
        module->processSamples();
        const auto& samples = dynamic_cast<TargetNodeWrapperImpedance&>(*module->output()).samples;
        EXPECT_EQ(samples.size(), 1u);
        return samples.empty() ? ImpedanceDeviceAll{} : samples.back();
    }

    ManualClock clock;
    RecordingTargets targets;
    std::shared_ptr<ServerModuleImpedance> module;
    uint64_t timestamp = 0;
};

Complex impedanceOf(const ImpedanceDeviceAll& record) {
    return {record.realZ, record.imagZ};
}

constexpr double kTwoPi = 2.0 * 3.141592653589793;

TEST(ImpedanceCalibrationTermsTest, AModeChangedWhileDisabledGetsTheTermsOfItsOwnForm) {
    LogCapture quiet;
    // MODE 0 with linear interpolation. The record is flagged as internally calibrated.
    CalibratedModule switched(0, 0);
    const ImpedanceDeviceAll fourTerminal = switched.measure(1000.0);
    EXPECT_TRUE(fourTerminal.flags & IMPFLAG_INTERNAL_CALIB);
    switched.enable(false);
    // MODE is switched to 1 while disabled; re-enabling must still apply the MODE 1 terms.
    switched.module->onChangeInteger(NODEKIND_IMP_MODE, 0, 0, 1);
    switched.enable(true);
    const ImpedanceDeviceAll twoTerminal = switched.measure(1000.0);
    EXPECT_TRUE(twoTerminal.flags & IMPFLAG_INTERNAL_CALIB);

    // A module that was always in MODE 1 gives the same.
    CalibratedModule always(1, 0);
    // Exact equality: the switched module computes the same terms as one built in MODE 1.
    EXPECT_EQ(impedanceOf(always.measure(1000.0)), impedanceOf(twoTerminal));

    // And that is the two-terminal correction of the uncorrected value: at the first grid point
    // Ms and Ml are the first SHORT2PT and LOAD2PT values, Kl the load 1000 ohm || 2 pF.
    CalibratedModule uncorrected(1, 0, false);
    const ImpedanceDeviceAll raw = uncorrected.measure(1000.0);
    EXPECT_FALSE(raw.flags & IMPFLAG_INTERNAL_CALIB);
    const Complex ms(2, 0.1);
    const Complex ml(1100, 30);
    // Here ωRC = 2π × 1000 × 1000 × 2e-12 ≈ 1.257e-5, so Kl ≈ 1000 − 0.0126j.
    const Complex kl = 1000.0 / Complex(1.0, kTwoPi * 1000.0 * 1000.0 * 2e-12);
    // Open-free two-terminal correction: Kl · (Zraw − Ms) / (Ml − Ms).
    const Complex expected = kl * (impedanceOf(raw) - ms) / (ml - ms);
    // The tolerance is relative, 1e-9 of |expected|.
    EXPECT_NEAR(twoTerminal.realZ, expected.real(), 1e-9 * std::abs(expected));
    EXPECT_NEAR(twoTerminal.imagZ, expected.imag(), 1e-9 * std::abs(expected));
}

// 3000 Hz lies between the grid points 2000 and 5000, where PCHIP and linear interpolation differ
// by more than 0.1 %. Switching INTERPOLATION while enabled must take effect at once, in both
// modes.
TEST(ImpedanceCalibrationTermsTest, InterpolationTakesEffectAtAFixedFrequency) {
    LogCapture quiet;
    for (int64_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        CalibratedModule switched(mode, 0);
        const Complex linear = impedanceOf(switched.measure(3000.0));
        switched.module->onChangeInteger(NODEKIND_IMP_INTERPOLATION, 0, 0, 1);
        const Complex pchip = impedanceOf(switched.measure(3000.0));

        CalibratedModule always(mode, 1);
        EXPECT_EQ(impedanceOf(always.measure(3000.0)), pchip);
        EXPECT_GT(std::abs(pchip - linear), 1e-3 * std::abs(linear));
        switched.module->onChangeInteger(NODEKIND_IMP_INTERPOLATION, 0, 0, 0);
        // Switching back reproduces the linear value exactly.
        EXPECT_EQ(impedanceOf(switched.measure(3000.0)), linear);
    }
}

TEST(ImpedanceCalibrationTermsTest, AnUploadedCalibrationIsAppliedWithItsOwnTraceForTheRanges) {
    LogCapture quiet;
    // The new calibration holds a trace for small ranges first; the ranges in use are now
    // covered by its second trace, with other data than the old calibration's only trace.
    CalibTraces next = everyRangeCalibration();
    // A copy of the trace limited to tiny ranges, which the ranges in use do not reach.
    CalibTraceEntry small = next.traces.front();
    small.VOLTAGERANGES = {1e-3f};
    small.CURRENTRANGES = {1e-9f};
    CalibTraceEntry every = next.traces.front();
    // The second trace differs from the old one only in its doubled step10 values.
    for (Complex& value : every.step10)
        value *= 2.0;
    next.traces.clear();
    ASSERT_TRUE(next.addTrace(small));
    ASSERT_TRUE(next.addTrace(every));

    // The upload must be applied whether it arrives while enabled or while disabled.
    for (bool activeDuringUpload : {true, false}) {
        SCOPED_TRACE(activeDuringUpload);
        CalibratedModule replaced(1, 0);
        const Complex old = impedanceOf(replaced.measure(1000.0));
        replaced.enable(activeDuringUpload);
        replaced.upload(next);
        replaced.enable(true);
        const ImpedanceDeviceAll now = replaced.measure(1000.0);
        EXPECT_TRUE(now.flags & IMPFLAG_INTERNAL_CALIB);

        CalibratedModule always(1, 0, true, next);
        // The replaced calibration gives exactly what a module built with `next` gives, and not
        // the old value.
        EXPECT_EQ(impedanceOf(always.measure(1000.0)), impedanceOf(now));
        EXPECT_NE(old, impedanceOf(now));
    }
}

// Calibration storage

TEST_F(ActiveModule, UploadsThroughTheDataNodes) {
    // `make` flushes the defaults first, so VALID and INFO below come only from the upload.
    make(IMPEDANCE_FAMILY_VORN);
    std::vector<uint8_t> json;
    test::goldenCalibration().writeCalibTraceJSON(json);
    // A valid user upload answers true. VALID is then written as 1 and INFO starts with the
    // trace's mode text.
    EXPECT_TRUE(module->onChangeVector(NODEKIND_IMP_CALIB_USER_DATA, 0, 0, json));
    update();
    EXPECT_EQ(targets.last("/DEV1234/IMPS/0/CALIB/USER/VALID"), "integer 1");
    EXPECT_EQ(targets.last("/DEV1234/IMPS/0/CALIB/USER/INFO").rfind("string Mode: SOL", 0), 0u);
    EXPECT_EQ(module->channelState().correction.userCalib.traces.size(), 1u);
    // A lone "{" fails to parse. The upload answers false, INTERNAL/VALID is written as 0 and the
    // parse error is logged.
    EXPECT_FALSE(module->onChangeVector(NODEKIND_IMP_CALIB_INTERNAL_DATA, 0, 0, {'{'}));
    update();
    EXPECT_EQ(targets.last("/DEV1234/IMPS/0/CALIB/INTERNAL/VALID"), "integer 0");
    EXPECT_TRUE(log.contains("Error parsing JSON calibration data: "));
}

TEST_F(ActiveModule, APellStoreRunsTheFlashStepsOnce) {
    // A Pell module with option 2, which this test needs for the flash store.
    make(IMPEDANCE_FAMILY_PELL, 0, {2});
    std::vector<uint8_t> json;
    test::goldenCalibration().writeCalibTraceJSON(json);
    ASSERT_TRUE(module->onChangeVector(NODEKIND_IMP_CALIB_INTERNAL_DATA, 0, 0, json));
    // The instrument is ready: both flash buffers are read once.
    module->onChangeBool(NODEKIND_RAW_IMPEDANCE_CALIB_BUSY, 0, 0, false);
    update();
    EXPECT_EQ(targets.calls("/DEV1234/RAW/IMPEDANCE/CALIB/INTERNAL/DATA"),
              std::vector<std::string>{"request"});
    EXPECT_EQ(targets.calls("/DEV1234/RAW/IMPEDANCE/CALIB/USER/DATA"),
              std::vector<std::string>{"request"});
    targets.clear();

    module->onChangeBool(NODEKIND_IMP_CALIB_INTERNAL_STORE, 0, 0, true);
    update();  // both blobs leave
    EXPECT_FALSE(targets.calls("/DEV1234/RAW/IMPEDANCE/CALIB/INTERNAL/DATA").empty());
    EXPECT_FALSE(targets.calls("/DEV1234/RAW/IMPEDANCE/CALIB/USER/DATA").empty());
    update();  // still waiting for the lengths
    // The store waits for both reported lengths; a length of 0 is accepted for the user buffer.
    module->onChangeInteger(NODEKIND_RAW_IMPEDANCE_CALIB_INTERNAL_LENGTH, 0, 0, 664);
    module->onChangeInteger(NODEKIND_RAW_IMPEDANCE_CALIB_USER_LENGTH, 0, 0, 0);
    update();  // commit
    update();  // busy
    // Busy rising and then falling ends the write.
    module->onChangeBool(NODEKIND_RAW_IMPEDANCE_CALIB_BUSY, 0, 0, true);
    update();
    module->onChangeBool(NODEKIND_RAW_IMPEDANCE_CALIB_BUSY, 0, 0, false);
    update();  // written: STORE back to 0
    // The store command was written once, and the client's STORE was reset to 0.
    EXPECT_EQ(targets.calls("/DEV1234/RAW/IMPEDANCE/CALIB/STORE"),
              std::vector<std::string>{"integer 1"});
    EXPECT_EQ(targets.last("/DEV1234/IMPS/0/CALIB/INTERNAL/STORE"), "integer 0");
    // The flash control ends idle, and its state change is logged.
    EXPECT_EQ(module->calibStorage().flashControl().state, FLASH_STATE_IDLE);
    EXPECT_TRUE(
        log.contains("FlashState switching from FLASH_STATE_BUSY_WRITE to FLASH_STATE_IDLE"));
}

}  // namespace
}  // namespace talvo
