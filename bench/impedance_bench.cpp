// link: talvo_modules
// sources: tests/support/empty.cpp
// One impedance record per call, as the device thread produces them: a voltage and a current
// demodulator sample pushed, then one processing step (MODE 0, MODEL 0, every confidence check
// on, four-terminal internal and SOL user calibration over 100-point traces). At a fixed
// frequency the calibration terms stay cached; with the frequency changing every sample they are
// interpolated again for each record. Counts heap allocations per record (none are expected).
// The units are driven directly, without the module class around them.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCount.h"
#include "modules/ImpedanceProcessing.h"
#include "support/ImpedanceChannelFixture.h"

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

std::unique_ptr<ImpedanceChannelState> channel() {
    auto s = test::makeChannelState(IMPEDANCE_FAMILY_PELL);
    s->mode.value = 0;
    s->model.value = 0;
    s->interpolation.value = 1;
    s->sigOutAmplitude.value = 0.3;
    s->voltageInputRange.value = 1.0;
    s->currentInputRange.value = 0.01;
    s->currentScale = 1.0;
    s->userCalibEnable.value = true;
    ImpedanceCorrection& c = s->correction;
    c.internalCalib.addTrace(trace(1.0));
    c.indexCalibTraces(c.internalCalib);
    c.userCalib.mode = IMPCALIB_SOL;
    c.userCalib.addTrace(trace(1.1));
    selectCalibTrace(*s);
    return s;
}

void run(benchmark::State& state, bool sweep) {
    auto s = channel();
    TargetNodeWrapperImpedance output;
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
    processSamples(*s, &output);  // runs the once-a-second functions and sizes the output
    const uint64_t before = bench::heapAllocations();
    for (auto _ : state) {
        const double f = frequencies[timestamp & 4095];
        v.timestamp = c.timestamp = ++timestamp;
        v.frequency = c.frequency = f;
        pushDemodSample(*s, v, s->voltageDemod);
        pushDemodSample(*s, c, s->currentDemod);
        processSamples(*s, &output);
        benchmark::DoNotOptimize(output.samples.data());
    }
    if (output.samples.size() != 1 || !(output.samples[0].flags & IMPFLAG_INTERNAL_CALIB) ||
        !(output.samples[0].flags & IMPFLAG_USER_CALIB)) {
        state.SkipWithError("no calibrated record");
    }
    state.counters["allocs/record"] =
        benchmark::Counter(double(bench::heapAllocations() - before) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

void BM_ImpedanceRecordFixedFrequency(benchmark::State& state) {
    run(state, false);
}
void BM_ImpedanceRecordFrequencyEverySample(benchmark::State& state) {
    run(state, true);
}

BENCHMARK(BM_ImpedanceRecordFixedFrequency);
BENCHMARK(BM_ImpedanceRecordFrequencyEverySample);

}  // namespace
