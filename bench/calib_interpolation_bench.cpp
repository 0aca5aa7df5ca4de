// link: talvo_modules
// Calibration interpolation runs once per impedance sample while the frequency sweeps: PCHIP and
// linear evaluation on a 1,000-point trace at random frequencies. Also counts heap allocations
// per evaluation (there should be none once the coefficients exist).
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCount.h"
#include "modules/ImpedanceCalibration.h"

namespace {

struct Trace {
    std::vector<double> grid;
    std::vector<talvo::Complex> values;
    talvo::InterpolatorComplexPchip pchip;
    std::vector<double> queries;
};

const Trace& trace() {
    static const Trace t = [] {
        Trace t;
        std::mt19937_64 random(42);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < 1000; ++i) {
            // 1 kHz to 5 MHz, log-spaced, with a smooth complex response.
            const double f = 1e3 * std::pow(5e3, i / 999.0);
            t.grid.push_back(f);
            t.values.emplace_back(1.0 / (1.0 + f * 1e-6), -f * 1e-6 / (1.0 + f * 1e-6));
        }
        t.pchip.computeCoefficients(t.grid, t.values);
        for (int i = 0; i < 4096; ++i) {
            t.queries.push_back(1e3 * std::pow(5e3, unit(random)));
        }
        return t;
    }();
    return t;
}

template <typename Evaluate>
void run(benchmark::State& state, Evaluate evaluate) {
    const Trace& t = trace();
    std::size_t i = 0;
    const uint64_t before = talvo::bench::heapAllocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluate(t, t.queries[i]));
        i = (i + 1) & 4095;
    }
    state.counters["allocs/eval"] =
        benchmark::Counter(static_cast<double>(talvo::bench::heapAllocations() - before) /
                           static_cast<double>(state.iterations()));
}

void BM_InterpolatePchip(benchmark::State& state) {
    run(state, [](const Trace& t, double x) {
        return talvo::interpolatePchip(t.pchip, t.grid, t.values, x);
    });
}
BENCHMARK(BM_InterpolatePchip);

// Baseline of the same run: linear interpolation.
void BM_InterpolateLinear(benchmark::State& state) {
    run(state,
        [](const Trace& t, double x) { return talvo::interpolateLinear(t.grid, t.values, x); });
}
BENCHMARK(BM_InterpolateLinear);

}  // namespace
