// link: talvo_modules
// sources: tests/support/SimWire.cpp
// The impedance module per record: one voltage and one current sample handed in with
// pushDemodSample, then processSamples over a block of pairs. MODE 0, MODEL 0, every confidence
// check on, the four-terminal internal correction and a SOL user calibration. Reported per
// record at a fixed frequency (the interpolated terms cached) and with the frequency changing
// every sample (interpolated afresh each time); the allocation counter shows heap allocations
// per record in steady state.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCount.h"
#include "modules/ServerModuleImpedance.h"
#include "support/CalibrationFixtures.h"
#include "support/ImpedanceModuleFixture.h"

namespace {

using namespace talvo;

// An internal calibration whose one trace covers every range pair of the module.
CalibTraces internalCalibration() {
    CalibTraces calib = test::goldenCalibration();
    calib.mode = IMPCALIB_INTERNAL;
    CalibTraceEntry trace = calib.traces.front();
    trace.VOLTAGERANGES = {100.0f};
    trace.CURRENTRANGES = {100.0f};
    trace.step9 = trace.step0;
    trace.step10 = trace.step2;
    calib.traces.clear();
    calib.addTrace(trace);
    return calib;
}

std::shared_ptr<ServerModuleImpedance> makeModule(test::ManualClock& clock) {
    auto module = test::makeImpedanceModule(IMPEDANCE_FAMILY_PELL, 0, clock);
    module->setOutput(std::make_shared<TargetNodeWrapperImpedance>());
    std::vector<uint8_t> json;
    internalCalibration().writeCalibTraceJSON(json);
    module->onChangeVector(NODEKIND_IMP_CALIB_INTERNAL_DATA, 0, 0, json);
    test::goldenCalibration().writeCalibTraceJSON(json);
    module->onChangeVector(NODEKIND_IMP_CALIB_USER_DATA, 0, 0, json);
    module->onChangeBool(NODEKIND_IMP_ENABLE, 0, 0, true);
    module->onChangeBool(NODEKIND_IMP_CALIB_USER_ENABLE, 0, 0, true);
    // No automatic step during the measurement.
    module->onChangeBool(NODEKIND_IMP_AUTO_BW, 0, 0, false);
    module->onChangeInteger(NODEKIND_IMP_AUTO_INPUTRANGE, 0, 0, 0);
    return module;
}

void BM_ImpedanceRecord(benchmark::State& bench) {
    const bool sweep = bench.range(0) != 0;
    constexpr int kPairsPerBlock = 100;
    test::ManualClock clock;
    auto module = makeModule(clock);
    const auto* output = static_cast<TargetNodeWrapperImpedance*>(module->output().get());
    SingleDemodDeviceVorn voltage;
    voltage.x = 0.3;
    voltage.y = 0.01;
    voltage.frequency = 5000.0;
    SingleDemodDeviceVorn current = voltage;
    current.x = 0.002;
    current.y = -0.0001;
    const uint64_t vd = module->voltageDemod();
    const uint64_t cd = module->currentDemod();

    auto block = [&] {
        for (int i = 0; i < kPairsPerBlock; ++i) {
            voltage.timestamp += 4000;
            current.timestamp = voltage.timestamp;
            if (sweep) {
                voltage.frequency = voltage.frequency < 90000.0 ? voltage.frequency + 7.0 : 2000.0;
                current.frequency = voltage.frequency;
            }
            module->pushDemodSample(voltage, vd);
            module->pushDemodSample(current, cd);
        }
        module->processSamples();
    };
    block();
    block();
    const uint64_t allocationsBefore = talvo::bench::heapAllocations();
    uint64_t records = 0;
    for (auto _ : bench) {
        block();
        records += output->samples.size();
        benchmark::DoNotOptimize(output->samples.data());
    }
    const uint64_t allocations = talvo::bench::heapAllocations() - allocationsBefore;
    bench.SetItemsProcessed(static_cast<int64_t>(records));
    bench.counters["ns_per_record"] = benchmark::Counter(
        static_cast<double>(records), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    bench.counters["allocs_per_record"] =
        records ? static_cast<double>(allocations) / static_cast<double>(records) : 0.0;
    bench.counters["internal_applied"] =
        output->samples.empty() ? 0.0 : (output->samples.back().flags & 0x3);
}
BENCHMARK(BM_ImpedanceRecord)->Arg(0)->Arg(1)->ArgName("sweep");

}  // namespace
