// link: talvo_modules
// sources: tests/support/SimWire.cpp
// One impedance record per call, as the device thread produces them: a voltage and a current
// demodulator sample pushed, then one processing step (MODE 0, MODEL 0, every confidence check
// on, four-terminal internal and SOL user calibration over 100-point traces). At a fixed
// frequency the calibration terms stay cached; with the frequency changing every sample they are
// interpolated again for each record. Counts heap allocations per record (none are expected).
// Each case runs twice: through the impedance module's entry points (with their call lock) and
// on the channel state's processing unit directly.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCount.h"
#include "modules/ImpedanceProcessing.h"
#include "modules/ServerModuleImpedance.h"
#include "support/ImpedanceModuleFixture.h"

namespace {

using namespace talvo;

constexpr int kGridPoints = 100;

double gridFrequency(int i) {
    return 1e3 * std::pow(5e3, i / double(kGridPoints - 1));  // 1 kHz to 5 MHz
}

CalibTraceEntry trace(double scale) {
    CalibTraceEntry t;
    t.VOLTAGERANGES = {0.01f, 0.03f, 0.1f, 0.3f, 1.0f, 3.0f};
    t.CURRENTRANGES = {1e-7f, 1e-6f, 1e-5f, 1e-4f, 1e-3f, 1e-2f};
    for (int i = 0; i < kGridPoints; ++i) {
        const double f = gridFrequency(i);
        t.FREQUENCY.push_back(f);
        t.step0.emplace_back(0.01 * scale, 1e-6 * f);
        t.step1.emplace_back(1e7 / (1 + f * 1e-4), -1e7 * f * 1e-4 / (1 + f * 1e-4));
        t.step2.emplace_back(100.0 * scale, 1e-5 * f);
        t.step9.emplace_back(0.1, 1e-6 * f);
        t.step10.emplace_back(1000.0, 1e-4 * f);
    }
    t.SHORTRL = {0.01, 0};
    t.OPENRC = {1e7, 1e-12};
    t.LOADRC = {100.0, 1e-12};
    t.LOAD2TRC = {1000.0, 1e-12};
    return t;
}

// A Pell channel measuring with both calibrations; its processing is active.
void configure(ImpedanceChannelState& s) {
    s.moduleEnabled.value = true;
    s.mode.value = 0;
    s.model.value = 0;
    s.interpolation.value = 1;
    s.internalCalibEnable.value = true;
    s.userCalibEnable.value = true;
    for (auto* enable :
         {&s.suppressionEnable, &s.openDetectEnable, &s.compensationEnable, &s.underflowEnable}) {
        enable->value = true;
    }
    s.sigOutAmplitude.value = 0.3;
    s.voltageInputRange.value = 1.0;
    s.currentInputRange.value = 0.01;
    s.currentScale = 1.0;
    ImpedanceCorrection& c = s.correction;
    c.internalCalib = CalibTraces();
    c.internalCalib.addTrace(trace(1.0));
    c.calibTraceMap.clear();
    c.indexCalibTraces(c.internalCalib);
    c.userCalib = CalibTraces();
    c.userCalib.mode = IMPCALIB_SOL;
    c.userCalib.addTrace(trace(1.1));
    selectCalibTrace(s);
}

// The processing unit on a channel state of its own.
struct UnitPath {
    UnitPath() : state(test::makeChannelState(IMPEDANCE_FAMILY_PELL)) {
        configure(*state);
        output = std::make_shared<TargetNodeWrapperImpedance>();
    }
    void push(const SingleDemodDeviceVorn& sample, uint64_t demod) {
        pushDemodSample(*state, sample, demod);
    }
    void process() { processSamples(*state, output.get()); }

    std::unique_ptr<ImpedanceChannelState> state;
    std::shared_ptr<TargetNodeWrapperImpedance> output;
};

// The module's entry points as the device thread calls them.
struct ModulePath {
    ModulePath()
        : module(std::make_shared<ServerModuleImpedance>(
              "dev1234", 0, test::impedanceFeatures(IMPEDANCE_FAMILY_PELL), "Pellon")),
          state(&module->channelState()) {
        configure(*state);
        output = std::make_shared<TargetNodeWrapperImpedance>();
        module->setOutput(output);
    }
    void push(const SingleDemodDeviceVorn& sample, uint64_t demod) {
        module->pushDemodSample(sample, demod);
    }
    void process() { module->processSamples(); }

    std::shared_ptr<ServerModuleImpedance> module;
    ImpedanceChannelState* state;
    std::shared_ptr<TargetNodeWrapperImpedance> output;
};

template <typename Path>
void run(benchmark::State& state, bool sweep) {
    Path path;
    const ImpedanceChannelState& s = *path.state;
    const std::vector<ImpedanceDeviceAll>& records = path.output->samples;
    std::vector<double> frequencies(4096, 12345.0);
    if (sweep) {
        std::mt19937_64 random(7);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (double& f : frequencies) {
            f = 1e3 * std::pow(5e3, unit(random));
        }
    }
    SingleDemodDeviceVorn v;
    v.x = 0.3;
    v.y = 0.01;
    SingleDemodDeviceVorn c;
    c.x = 2.9e-3;
    c.y = -1e-4;
    uint64_t timestamp = 1;
    path.process();  // runs the once-a-second functions
    const uint64_t before = bench::heapAllocations();
    for (auto _ : state) {
        const double f = frequencies[timestamp & 4095];
        v.timestamp = c.timestamp = ++timestamp;
        v.frequency = c.frequency = f;
        path.push(v, s.voltageDemod);
        path.push(c, s.currentDemod);
        path.process();
        benchmark::DoNotOptimize(records.data());
    }
    if (records.size() != 1 || !(records[0].flags & IMPFLAG_INTERNAL_CALIB) ||
        !(records[0].flags & IMPFLAG_USER_CALIB)) {
        state.SkipWithError("no calibrated record");
    }
    state.counters["allocs/record"] =
        benchmark::Counter(double(bench::heapAllocations() - before) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

void BM_ModuleRecordFixedFrequency(benchmark::State& state) {
    run<ModulePath>(state, false);
}
void BM_ModuleRecordFrequencyEverySample(benchmark::State& state) {
    run<ModulePath>(state, true);
}
void BM_UnitRecordFixedFrequency(benchmark::State& state) {
    run<UnitPath>(state, false);
}
void BM_UnitRecordFrequencyEverySample(benchmark::State& state) {
    run<UnitPath>(state, true);
}

BENCHMARK(BM_ModuleRecordFixedFrequency);
BENCHMARK(BM_ModuleRecordFrequencyEverySample);
BENCHMARK(BM_UnitRecordFixedFrequency);
BENCHMARK(BM_UnitRecordFrequencyEverySample);

}  // namespace
