/*
 * Unit tests for input ranging and bandwidth on an impedance channel. initRanges builds the
 * per-family voltage and current tables that setVoltageRange and setCurrentRange index into. These
 * setters derive the scales, the transimpedance gain and any Kesta time-stamp gate request. A
 * Kesta timeline drives processSamples with a manual clock to check autorange confirmation windows
 * and thresholds. The remaining tests cover current50Ohm, the Pell minimum current range,
 * autoBandwidth and readInputRanges.
 */
#include "modules/ImpedanceRanging.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "modules/DAQBwTc.h"
#include "modules/ImpedanceProcessing.h"
#include "support/ExpectThrow.h"
#include "support/ImpedanceChannelFixture.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using test::makeChannelState;

constexpr int64_t kSecond = 1000000000;

// Each case lists the voltage nominals, which also serve as input ranges, and the current nominals
// with their input ranges, per family.
TEST(ImpedanceRanges, TablesPerFamily) {
    struct Case {
        ImpedanceFamily family;
        std::vector<float> voltage;
        std::vector<float> currentNominal;
        std::vector<float> currentInput;
    };
    const Case cases[] = {
        {IMPEDANCE_FAMILY_KESTA,
         {0.05f, 0.3f, 1.0f, 1.5f},
         {1e-5f, 1e-4f, 1e-3f, 1e-2f},
         {0.1f, 0.1f, 1.0f, 1.0f}},
        {IMPEDANCE_FAMILY_VORN,
         {0.01f, 0.05f, 0.1f, 0.5f, 1.0f, 1.5f},
         {0.002f, 0.02f},
         {0.1f, 1.0f}},
        {IMPEDANCE_FAMILY_PELL,
         {0.01f, 0.03f, 0.1f, 0.3f, 1.0f, 3.0f},
         {1e-7f, 1e-6f, 1e-5f, 1e-4f, 1e-3f, 1e-2f},
         {1e-7f, 1e-6f, 1e-5f, 1e-4f, 1e-3f, 1e-2f}},
    };
    for (const Case& k : cases) {
        int handlerRuns = 0;
        auto s = makeChannelState(k.family);
        // initRanges applies the ranges through the first AUTO/INPUTRANGE handler, so one run of
        // that handler is expected per call.
        s->autoInputRanges[0]->handler = [&] { ++handlerRuns; };
        initRanges(*s);
        EXPECT_EQ(1, handlerRuns) << "the own AUTO/INPUTRANGE handler applies the ranges";
        ASSERT_EQ(k.voltage.size(), s->voltageRanges.size());
        ASSERT_EQ(k.currentNominal.size(), s->currentRanges.size());
        for (std::size_t i = 0; i < k.voltage.size(); ++i) {
            EXPECT_EQ(k.voltage[i], s->voltageRanges[i].nominal);
            EXPECT_EQ(k.voltage[i], s->voltageRanges[i].inputRange);
        }
        for (std::size_t i = 0; i < k.currentNominal.size(); ++i) {
            EXPECT_EQ(k.currentNominal[i], s->currentRanges[i].nominal);
            EXPECT_EQ(k.currentInput[i], s->currentRanges[i].inputRange);
            EXPECT_EQ(0.0, s->currentRanges[i].tampOffset);
        }
        // After init, both indices point at the last and largest entry.
        EXPECT_EQ(k.voltage.size() - 1, s->voltageRangeIndex);
        EXPECT_EQ(k.currentNominal.size() - 1, s->currentRangeIndex);
    }
    auto kesta = makeChannelState(IMPEDANCE_FAMILY_KESTA);
    // The table stores floats: 0.3f widened to double is 0.30000001192092896, so comparisons
    // against doubles must widen the same float.
    EXPECT_EQ(0.30000001192092896, static_cast<double>(kesta->voltageRanges[1].inputRange));
    EXPECT_EQ(10.0f, kesta->currentRanges[0].tampVoltageGain);
    EXPECT_EQ(100.0f, kesta->currentRanges[3].tampCurrentGain);

    // A family value outside the three known ones makes initRanges throw rather than leave empty
    // tables.
    kesta->family = static_cast<ImpedanceFamily>(7);
    test::expectThrowText<QVException>([&] { initRanges(*kesta); },
                                       "Unsupported device for range set.");
}

TEST(ImpedanceRanges, VoltageRangeAppliesEntryScaleAndKestaGate) {
    for (auto family : {IMPEDANCE_FAMILY_KESTA, IMPEDANCE_FAMILY_VORN}) {
        auto s = makeChannelState(family);
        int rangeWrites = 0;
        s->voltageInputRange.handler = [&] { ++rangeWrites; };
        // A gate delay of 0.2 already pending is raised to 0.5 on Kesta and left unchanged on
        // Vorn, since Vorn requests no gate.
        s->tsGateDelay = 0.2;
        EXPECT_TRUE(setVoltageRange(*s, 1));
        EXPECT_EQ(static_cast<double>(s->voltageRanges[1].inputRange), s->voltageInputRange.value);
        EXPECT_EQ(1, rangeWrites);
        EXPECT_TRUE(setVoltageRange(*s, 1));
        EXPECT_EQ(1, rangeWrites) << "stored only when it changes";
        const bool kesta = family == IMPEDANCE_FAMILY_KESTA;
        EXPECT_EQ(kesta ? -1.0 : 1.0, s->voltageScale);
        EXPECT_EQ(kesta, s->tsGateRequested);
        EXPECT_EQ(kesta ? 0.5 : 0.2, s->tsGateDelay);
    }
}

TEST(ImpedanceRanges, InactiveModuleOnlyKeepsScales) {
    // The second argument makes the channel inactive. The setters still return true and update
    // scales, but write no input ranges and request no gate.
    auto s = makeChannelState(IMPEDANCE_FAMILY_KESTA, false);
    s->voltageInvert.value = false;
    s->tampCurrentGain.value = 0;
    s->tampVoltageGain.value = 0;
    EXPECT_TRUE(setVoltageRange(*s, 0));
    EXPECT_TRUE(setCurrentRange(*s, 0));
    EXPECT_EQ(0.0, s->voltageInputRange.value);
    EXPECT_EQ(0.0, s->currentInputRange.value);
    EXPECT_FALSE(s->tsGateRequested);
    EXPECT_EQ(1.0, s->voltageScale);
    // Both amplifier gains still 0: 1/g in floating point, inverted, never a trap.
    EXPECT_EQ(-std::numeric_limits<double>::infinity(), s->currentScale);
    EXPECT_EQ(0.0f, s->transimpedanceGain);
}

TEST(ImpedanceRanges, KestaCurrentRangeGateDelays) {
    struct Case {
        const char* name;
        int64_t currentGain;
        int64_t voltageGain;
        double offset;
        double earlierDelay;
        double delay;
    };
    // Entry 0: 1e-5 A, input 0.1, current gain 1000, voltage gain 10, offset 0.
    const Case cases[] = {
        {"nothing changes", 1000, 10, 0.0, 0.0, 0.5},
        {"current gain", 100, 10, 0.0, 0.0, 1.5},
        {"voltage gain", 1000, 1, 0.0, 0.0, 1.5},
        {"offset", 1000, 10, 1e-6, 0.0, 1.5},
        {"offset within 1e-7", 1000, 10, 5e-8, 0.0, 0.5},
        {"all three", 100, 1, 1e-6, 0.0, 3.5},
        {"a longer request stays", 1000, 10, 0.0, 2.0, 2.0},
    };
    // The baseline delay is 0.5 s, and each changed amplifier setting (current gain, voltage gain,
    // or an offset differing by more than 1e-7) adds 1 s, giving 1.5 or 3.5. An earlier longer
    // delay of 2.0 is kept. After the call the entry's settings hold: gains 1000 and 10, so scale
    // -1/(1000 x 10) and transimpedance 10000.
    for (const Case& k : cases) {
        auto s = makeChannelState(IMPEDANCE_FAMILY_KESTA);
        s->tampCurrentGain.value = k.currentGain;
        s->tampVoltageGain.value = k.voltageGain;
        s->tampOffset.value = k.offset;
        s->tsGateDelay = k.earlierDelay;
        EXPECT_TRUE(setCurrentRange(*s, 0)) << k.name;
        EXPECT_TRUE(s->tsGateRequested) << k.name;
        EXPECT_EQ(k.delay, s->tsGateDelay) << k.name;
        EXPECT_EQ(1000, s->tampCurrentGain.value) << k.name;
        EXPECT_EQ(10, s->tampVoltageGain.value) << k.name;
        EXPECT_EQ(k.offset > 1e-7 ? 0.0 : k.offset, s->tampOffset.value) << k.name;
        EXPECT_EQ(-1.0 / 10000.0, s->currentScale) << k.name;
        EXPECT_EQ(10000.0f, s->transimpedanceGain) << k.name;
        EXPECT_EQ(0.1f, static_cast<float>(s->currentInputRange.value)) << k.name;
    }
}

TEST(ImpedanceRanges, CurrentScalePerFamilyAndFiftyOhm) {
    auto kesta = makeChannelState(IMPEDANCE_FAMILY_KESTA);
    kesta->currentInvert.value = false;
    kesta->pendingSigIn50Ohm[0].second = true;  // ADCSELECT 0 carries the current
    // Entry 3 has current gain 100. With 50 ohm on the current input the gain becomes 50 and the
    // scale 2/100, positive because inversion is off.
    setCurrentRange(*kesta, 3);
    EXPECT_EQ(2.0 / 100.0, kesta->currentScale);
    EXPECT_EQ(50.0f, kesta->transimpedanceGain);

    auto vorn = makeChannelState(IMPEDANCE_FAMILY_VORN);
    vorn->currentInvert.value = true;
    // Vorn uses the nominal 0.02 directly, negated by inversion, and never requests a gate.
    setCurrentRange(*vorn, 0);
    EXPECT_EQ(-0.02, vorn->currentScale);
    EXPECT_FALSE(vorn->tsGateRequested);
    auto pell = makeChannelState(IMPEDANCE_FAMILY_PELL);
    setCurrentRange(*pell, 2);
    // Pell's scale stays 1 whatever the entry, and its input range is the table float 1e-5f
    // widened.
    EXPECT_EQ(1.0, pell->currentScale);
    EXPECT_EQ(static_cast<double>(1e-5f), pell->currentInputRange.value);
}

TEST(ImpedanceRanges, IndexBeyondTheTableIsLogged) {
    auto s = makeChannelState(IMPEDANCE_FAMILY_PELL);
    test::LogCapture log;
    EXPECT_FALSE(setVoltageRange(*s, 6));
    EXPECT_FALSE(setCurrentRange(*s, 99));
    // Pell has 6 voltage entries, so index 6 is already past the end. Both failures return false,
    // log once each and write no range.
    EXPECT_EQ(2u, log.count("range table."));
    EXPECT_EQ(0.0, s->voltageInputRange.value);
}

TEST(ImpedanceRanges, Current50OhmByFamily) {
    auto pell = makeChannelState(IMPEDANCE_FAMILY_PELL);
    pell->currentDemodAdcSelect.value = 2;
    // Pell maps ADC select n to pendingCurrIn50Ohm[n - 1], while Kesta maps select n to
    // pendingSigIn50Ohm[n].
    EXPECT_EQ(&pell->pendingCurrIn50Ohm[1], current50Ohm(*pell));
    auto kesta = makeChannelState(IMPEDANCE_FAMILY_KESTA);
    kesta->currentDemodAdcSelect.value = 1;
    EXPECT_EQ(&kesta->pendingSigIn50Ohm[1], current50Ohm(*kesta));

    test::LogCapture log;
    pell->currentDemodAdcSelect.value = 0;
    EXPECT_EQ(nullptr, current50Ohm(*pell));
    EXPECT_TRUE(log.contains("AdcSelect of current input must not be zero for Pell."));
    // Values past 2, negative values and the int64 minimum all give null without overflowing the
    // index arithmetic.
    for (int64_t bad : {int64_t{3}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
        pell->currentDemodAdcSelect.value = bad;
        kesta->currentDemodAdcSelect.value = bad;
        EXPECT_EQ(nullptr, current50Ohm(*pell)) << bad;
        EXPECT_EQ(nullptr, current50Ohm(*kesta)) << bad;
    }
    // A Pell current range step with ADCSELECT 0 still applies its scale.
    pell->currentDemodAdcSelect.value = 0;
    // A null 50 ohm entry only skips the 50 ohm adjustment; the range step still succeeds.
    EXPECT_TRUE(setCurrentRange(*pell, 1));
}

// One check of the Kesta autorange timeline: the readings at a time and what follows.
struct Tick {
    double seconds;
    double current;
    double voltage;
    // Expected state after the check: both range indices and whether the current step is pending,
    // as read from overload entry 3.
    uint64_t currentIndex;
    uint64_t voltageIndex;
    bool currentPending;
    const char* log;  // expected status line, or nullptr
};

// Ticks are seconds after a start of 10 s, converted to clock nanoseconds. Each tick sets the
// readings and runs one processSamples with no samples, so only the automatic block acts.
void runTimeline(const std::vector<Tick>& ticks, uint64_t startVoltageIndex = 3) {
    test::ManualClock clock;
    auto s = makeChannelState(IMPEDANCE_FAMILY_KESTA);
    s->clock = clock.function();
    // Bandwidth adjustment is off so that it neither logs nor touches the state checked here.
    s->autoBandwidthEnable.value = false;
    s->voltageRangeIndex = startVoltageIndex;
    TargetNodeWrapperImpedance output;
    const int64_t start = 10 * kSecond;
    for (const Tick& t : ticks) {
        clock.now = start + static_cast<int64_t>(t.seconds * 1e9);
        s->currentInputMax.second = t.current;
        // The minimum is half the maximum, so the current maximum decides the reading, while for
        // voltage the larger magnitude comes from the minimum.
        s->currentInputMin.second = -t.current / 2;
        s->voltageInputMax.second = t.voltage / 2;
        s->voltageInputMin.second = -t.voltage;  // the minimum's magnitude counts too
        test::LogCapture log;
        processSamples(*s, &output);
        EXPECT_EQ(t.currentIndex, s->currentRangeIndex) << "t = " << t.seconds;
        EXPECT_EQ(t.voltageIndex, s->voltageRangeIndex) << "t = " << t.seconds;
        EXPECT_EQ(t.currentPending, s->inputOverloadFlags[3] != 0) << "t = " << t.seconds;
        if (t.log) {
            EXPECT_TRUE(log.contains(t.log)) << "t = " << t.seconds;
        } else {
            // Without an expected line, a tick must log no range change at all.
            EXPECT_FALSE(log.contains("Range change needed.")) << "t = " << t.seconds;
        }
    }
}

TEST(ImpedanceAutorange, KestaStepDownNeedsTwoSecondsOfConfirmation) {
    // 0.03 on range 3, nominal 1e-2, starts a pending under-range. The step to entry 2 happens
    // only at the first check past two seconds. The 0.8 overload at 3.2 s then steps back up to 3
    // at once.
    runTimeline({
        {0.0, 0.03, 0.3, 3, 3, true, nullptr},
        {0.5, 0.03, 0.3, 3, 3, true, nullptr},  // not yet a second: nothing runs
        {1.0, 0.03, 0.3, 3, 3, true, nullptr},  // the next check is due after, not at, 1 s
        {1.01, 0.03, 0.3, 3, 3, true, nullptr},
        {2.1, 0.03, 0.3, 2, 3, false, "Under current 0.03A. Range change needed. Found 0.001A."},
        // Over range right after a step: held for 0.5 s, then one step up.
        {3.2, 0.8, 0.3, 3, 3, false, "Over current 0.8A. Range change needed. Found 0.01A."},
    });
}

TEST(ImpedanceAutorange, KestaReadingInRangeRestartsTheWindow) {
    // An in-range reading at 1.01 clears the pending flag. The under-range seen at 2.1 opens a new
    // two-second window, so the step comes at 4.3 and not at 3.2.
    runTimeline({
        {0.0, 0.03, 0.3, 3, 3, true, nullptr},
        {1.01, 0.3, 0.3, 3, 3, false, nullptr},
        {2.1, 0.03, 0.3, 3, 3, true, nullptr},
        {3.2, 0.03, 0.3, 3, 3, true, nullptr},  // the new window ends at 4.1
        {4.3, 0.03, 0.3, 2, 3, false, "Under current 0.03A."},
    });
}

TEST(ImpedanceAutorange, KestaThresholdsAndTheLastRange) {
    // Starting on voltage entry 2 (1.0 V), a reading of 0.6 exceeds half of it and steps to entry
    // 3. On the top current entry 0.75 causes no step, since no higher entry exists.
    runTimeline(
        {
            // Voltage 0.6 steps up (limit 0.5), current 0.6 does not (limit 0.7).
            {0.0, 0.6, 0.6, 3, 3, false, "Over voltage 0.6V. Range change needed. Found 1.5V."},
            // 0.75 of full scale on the last range: no step, the pending flag cleared.
            {1.01, 0.03, 0.3, 3, 3, true, nullptr},
            {2.02, 0.75, 0.3, 3, 3, false, nullptr},
        },
        2);
}

TEST(ImpedanceAutorange, NothingUnlessActiveAndAutomatic) {
    for (bool active : {false, true}) {
        auto s = makeChannelState(IMPEDANCE_FAMILY_KESTA, active);
        // The inactive channel has automatic ranging on and the active one has it off, so each
        // case checks one of the two required conditions. Readings of 0.9 would otherwise step.
        s->autoInputRanges[0]->value = active ? 0 : 1;
        s->currentInputMax.second = 0.9;
        s->voltageInputMax.second = 0.9;
        checkCurrentRange(*s, kSecond);
        checkVoltageRange(*s, kSecond);
        EXPECT_EQ(3u, s->currentRangeIndex);
        EXPECT_EQ(3u, s->voltageRangeIndex);
    }
}

TEST(ImpedanceRanges, PellMinimumCurrentRangeAtItsBoundaries) {
    struct Case {
        double f;
        int64_t mode;
        double range;
        const char* text;
    };
    // Every boundary frequency itself falls to the lower side: 1e6 and 50000 are not above their
    // limits, and 2000 gives 100 nA. Mode 1 lifts the range at 1e6 and above 50 kHz to 100 uA,
    // where mode 0 at 1e6 gives 10 uA.
    const Case cases[] = {
        {1000000.5, 0, 0.001, "to 1mA due to a frequency of 1e+06Hz."},
        {1000000, 1, 1e-4, "to 100uA due to a frequency of 1e+06Hz."},
        {1000000, 0, 1e-5, "to 10uA due to a frequency of 1e+06Hz."},
        {50000.5, 1, 1e-4, "to 100uA"},
        {50000, 1, 1e-5, "to 10uA"},
        {2000.5, 0, 1e-5, "to 10uA"},
        {2000, 1, 1e-7, "to 100nA due to a frequency of 2000Hz."},
        {0, 0, 1e-7, "to 100nA"},
    };
    for (const Case& k : cases) {
        auto s = makeChannelState(IMPEDANCE_FAMILY_PELL);
        s->currentMinRange.value = 5.0;
        s->frequency.value = k.f;
        s->mode.value = k.mode;
        test::LogCapture log;
        updateCurrentMinRange(*s);
        EXPECT_EQ(k.range, s->currentMinRange.value) << k.f;
        EXPECT_TRUE(log.contains(std::string("Set the supported current min range ") + k.text))
            << k.f;
        updateCurrentMinRange(*s);
        // The second call finds the range already set and logs nothing, so the count stays 1.
        EXPECT_EQ(1u, log.count("Set the supported current min range")) << "logged on change only";
    }
    // Only on Pell, with automatic ranges, while active.
    auto vorn = makeChannelState(IMPEDANCE_FAMILY_VORN);
    auto manual = makeChannelState(IMPEDANCE_FAMILY_PELL);
    manual->autoInputRanges[0]->value = 0;
    auto inactive = makeChannelState(IMPEDANCE_FAMILY_PELL, false);
    // Vorn, manual ranging and an inactive Pell each leave the minimum at its initial 0.
    for (auto* s : {vorn.get(), manual.get(), inactive.get()}) {
        updateCurrentMinRange(*s);
        EXPECT_EQ(0.0, s->currentMinRange.value);
    }
}

TEST(ImpedanceBandwidth, VornDefaultsWriteTheShorterTimeConstant) {
    auto s = makeChannelState(IMPEDANCE_FAMILY_VORN);
    int writes = 0;
    s->timeConstant.handler = [&] { ++writes; };
    test::LogCapture log;
    EXPECT_TRUE(autoBandwidth(*s));
    // d = 1/sqrt(10^0.75 - 1) = 0.46507, NEBW 153.03 Hz above the 100 Hz limit: bw = 100 Hz.
    EXPECT_NEAR(0.00047880973785075127, s->timeConstant.value, 1e-15);
    EXPECT_EQ(1, writes);
    EXPECT_TRUE(log.contains("Changed timeconstant from 0.004743 to 0.00047881"));
    // The same register code: nothing written, also for a time constant a little off.
    s->timeConstant.value *= 1.0001;
    EXPECT_TRUE(autoBandwidth(*s));
    EXPECT_EQ(1, writes);
    EXPECT_TRUE(HwTimeConstant(DEVICE_FAMILY_VORN).sameCode(s->timeConstant.value, 0.00047881));
}

TEST(ImpedanceBandwidth, LimitsAndSuppression) {
    // The expected time constant is the 3 dB factor of the order-8 filter divided by 2 pi times
    // the bandwidth.
    const double f3 = DemodulatorFilter(8).factor3dB();
    struct Case {
        const char* name;
        double f;
        double suppression;
        double maxBandwidth;
        double bandwidth;
    };
    // At 0 Hz, and with zero or negative suppression, the computed NEBW is out of reach and the
    // bandwidth limit is used. A limit of 1000 lets the NEBW of 153.03 Hz through unchanged.
    const Case cases[] = {
        {"frequency 0 takes the limit", 0.0, 60.0, 5.0, 5.0},
        {"no suppression: d = 1e9", 1000.0, 0.0, 100.0, 100.0},
        {"negative suppression: d = 1e9", 1000.0, -3.0, 100.0, 100.0},
        {"NEBW below the limit", 1000.0, 60.0, 1000.0, 153.02632839058904},
        {"NaN limit", 1000.0, 60.0, std::nan(""), std::nan("")},
    };
    for (const Case& k : cases) {
        auto s = makeChannelState(IMPEDANCE_FAMILY_PELL);
        s->frequency.value = k.f;
        s->omegaSuppression.value = k.suppression;
        s->maxBandwidth.value = k.maxBandwidth;
        s->timeConstant.value = 10.0;
        autoBandwidth(*s);
        const double expected = f3 / (k.bandwidth * 2 * 3.141592653589793);
        // A NaN limit makes the time constant NaN, and autoBandwidth keeps the earlier 10.0
        // instead of storing it.
        if (std::isnan(expected)) {
            EXPECT_EQ(10.0, s->timeConstant.value) << k.name << ": a NaN is never stored";
        } else {
            EXPECT_NEAR(expected, s->timeConstant.value, 1e-12 * expected) << k.name;
        }
    }
    auto off = makeChannelState(IMPEDANCE_FAMILY_PELL);
    off->autoBandwidthEnable.value = false;
    autoBandwidth(*off);
    EXPECT_EQ(0.004743, off->timeConstant.value);
}

TEST(ImpedanceBandwidth, FailuresAreLoggedNotThrown) {
    auto s = makeChannelState(IMPEDANCE_FAMILY_VORN);
    test::LogCapture log;
    // Orders 0 and 9 fall outside the valid filter orders, and -1 is also rejected. Each returns
    // false and logs, and none throws.
    for (int64_t order : {int64_t{0}, int64_t{9}, int64_t{-1}}) {
        s->order.value = order;
        EXPECT_FALSE(autoBandwidth(*s));
    }
    EXPECT_EQ(3u, log.count("Illegal order for demodulator."));
    s->order.value = 8;
    // Order 8 is valid, so only the unknown family fails here, again leaving the default time
    // constant.
    s->family = static_cast<ImpedanceFamily>(5);
    EXPECT_FALSE(autoBandwidth(*s));
    EXPECT_TRUE(log.contains("Unknown device family."));
    EXPECT_EQ(0.004743, s->timeConstant.value);
}

TEST(ImpedanceRanges, ReadInputRangesFollowsTheSelectedInputs) {
    auto s = makeChannelState(IMPEDANCE_FAMILY_VORN);
    // With the fixture's selects, current reads entry 1 of the current inputs and voltage entry 0
    // of the signal inputs. Entry 1 of the signal inputs is never read.
    s->currInRanges[1]->value = 0.002;
    s->sigInRanges[0]->value = 0.3;
    s->sigInRanges[1]->value = 3.0;
    readInputRanges(*s);
    EXPECT_EQ(0.002, s->currentInputRange.value);
    EXPECT_EQ(0.3, s->voltageInputRange.value);
    EXPECT_EQ(0.01, s->currentRange.value) << "automatic ranges leave CURRENT/RANGE";

    // With automatic ranging off, the current range is copied into CURRENT/RANGE. Mode 1 skips
    // voltage entirely, so neither the voltage input range nor the voltage range changes.
    s->autoInputRanges[0]->value = 0;
    s->mode.value = 1;
    s->currInRanges[1]->value = 0.02;
    readInputRanges(*s);
    EXPECT_EQ(0.02, s->currentInputRange.value);
    EXPECT_EQ(0.02, s->currentRange.value);
    EXPECT_EQ(0.3, s->voltageInputRange.value) << "MODE 1 measures no voltage";
    EXPECT_EQ(1.0, s->voltageRange.value);

    // Without current inputs the current comes from a signal input.
    auto kesta = makeChannelState(IMPEDANCE_FAMILY_KESTA);
    kesta->sigInRanges[0]->value = 0.1;
    readInputRanges(*kesta);
    EXPECT_EQ(0.1, kesta->currentInputRange.value);
    EXPECT_EQ(1.0, kesta->voltageInputRange.value);

    test::LogCapture log;
    // Both selects are invalid. Each logs one line mentioning input, and the earlier ranges stay
    // in place.
    kesta->currentInputSelect.value = 7;
    kesta->voltageInputSelect.value = -1;
    kesta->sigInRanges[1]->value = 0.05;
    readInputRanges(*kesta);
    EXPECT_EQ(2u, log.count("input"));
    EXPECT_EQ(0.1, kesta->currentInputRange.value);
    EXPECT_EQ(1.0, kesta->voltageInputRange.value);
}

}  // namespace
}  // namespace talvo
