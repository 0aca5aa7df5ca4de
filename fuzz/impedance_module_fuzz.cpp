// link: talvo_test_support talvo_modules
// The impedance module takes client settings, calibration uploads (JSON from clients, blobs from
// the instrument's flash) and the instrument's demodulator samples. One real module runs a
// sequence of those operations, with its periodic update and processing steps in between.
// Checked: no exception leaves the module; every record follows the samples it was made of
// (time stamps strictly increasing over the run, each that of a sample still queued: a voltage
// and current pair, or the current alone in MODE 1; frequency and demodulator word taken over;
// every usable sample processed); the calibration trace indexes stay within the calibration.
//
// Input: byte 0 family (Kesta, Vorn, Pell), byte 1 bit 0 channel, bit 1 the flash-store option;
// then operations, each a code byte and its operands:
//   0 setting:     u8 kind, u8 index, u8 index2, u8 type (bool, integer, double, float, text),
//                  value (a number: u8 choice, raw 8 bytes when the choice is 255; text: u8
//                  length and bytes)
//   1 calibration: u8 slot (bit 0 user, bit 1 a flash blob instead of JSON), u16 length, bytes
//   2 samples:     u8 which (bit 0 voltage, bit 1 current), u8 time-stamp step, u8 frequency
//                  choice (raw 8 bytes when 255), then for the voltage and the current sample
//                  u8 x choice, u8 y choice, u8 demodulator word
//   3 processing step
//   4 periodic update after u8 x 10 ms
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "modules/ImpedanceProcessing.h"
#include "modules/ServerModuleImpedance.h"
#include "nodes/NodeKind.h"
#include "support/ImpedanceModuleFixture.h"

namespace {

using namespace talvo;

constexpr std::size_t kMaxOperations = 200;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Values a setting or a sample takes: the usual ones, edges and faults.
constexpr double kNumbers[] = {0.0, 1.0,   -1.0,   2.0,   3.0,  4.0,   5.0,   7.0,   8.0,
                               0.5, 0.3,   0.01,   1e-3,  1e-6, 1e-9,  10.0,  100.0, 1000.0,
                               1e6, -0.25, 1e-300, 1e300, kNaN, kInf,  -kInf, 255.0, 65536.0,
                               4e9, -4e9,  9e18,   -9e18, 2e-3, -5e-4, 0.05,  60.0,  0.95};
// Sample frequencies: on the grid points of the seed calibrations (1, 10, 100 kHz and 2 and
// 5 kHz), between them, outside the grid, DC and faults.
constexpr double kFrequencies[] = {1000.0, 10000.0, 100000.0, 2000.0, 5000.0, 3000.0,
                                   5500.0, 1500.0,  50000.0,  500.0,  10.0,   1e6,
                                   2e5,    0.0,     -1000.0,  kNaN,   kInf,   1e-3};

class Reader {
  public:
    Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return size_ == 0; }
    uint8_t byte() {
        if (size_ == 0)
            return 0;
        --size_;
        return *data_++;
    }
    std::vector<uint8_t> bytes(std::size_t n) {
        n = std::min(n, size_);
        std::vector<uint8_t> out(data_, data_ + n);
        data_ += n;
        size_ -= n;
        return out;
    }
    template <typename T>
    T raw() {
        T value{};
        const std::vector<uint8_t> b = bytes(sizeof(T));
        if (!b.empty())
            std::memcpy(&value, b.data(), b.size());
        return value;
    }
    template <std::size_t N>
    double choice(const double (&table)[N]) {
        const uint8_t c = byte();
        return c == 255 ? raw<double>() : table[c % N];
    }

  private:
    const uint8_t* data_;
    std::size_t size_;
};

std::vector<NodeKind_enum> allKinds() {
    std::vector<NodeKind_enum> kinds;
    for (int k = NODEKIND_NONE; k <= NODEKIND_DEMODS_PHASESHIFT; ++k)
        kinds.push_back(static_cast<NodeKind_enum>(k));
    return kinds;
}

uint64_t indexOf(uint8_t b) {
    if (b < 240)
        return b % 10;
    return b == 255 ? ~uint64_t{0} : uint64_t{1} << (b - 240);
}

// One queued sample of each demodulator, by time stamp.
struct Queued {
    bool voltage = false;
    bool current = false;
    SingleDemodDeviceVorn v, c;
};

struct Run {
    explicit Run(Reader& in) {
        const uint8_t family = in.byte() % 3;
        const uint8_t flags = in.byte();
        std::set<uint32_t> options;
        if (flags & 2)
            options.insert(2);
        module = test::makeImpedanceModule(static_cast<ImpedanceFamily>(family), flags & 1, clock,
                                           {}, options);
        module->setOutput(std::make_shared<TargetNodeWrapperImpedance>());
        targets.attach(*module);
    }

    void setting(Reader& in) {
        static const std::vector<NodeKind_enum> kinds = allKinds();
        const NodeKind_enum kind = kinds[in.byte() % kinds.size()];
        const uint64_t index = indexOf(in.byte());
        const uint64_t index2 = indexOf(in.byte());
        const uint8_t type = in.byte() % 5;
        if (type == 4) {
            const std::vector<uint8_t> text = in.bytes(in.byte());
            module->onChangeString(kind, index, index2, std::string(text.begin(), text.end()));
            return;
        }
        const double value = in.choice(kNumbers);
        switch (type) {
            case 0:
                module->onChangeBool(kind, index, index2, value != 0.0);
                break;
            case 1: {
                // As a client's integer arrives: any 64-bit value.
                const int64_t integer = std::isfinite(value) && std::abs(value) < 9.2e18
                                            ? static_cast<int64_t>(value)
                                            : static_cast<int64_t>(in.raw<uint64_t>());
                module->onChangeInteger(kind, index, index2, integer);
                break;
            }
            case 2:
                module->onChangeDouble(kind, index, index2, value);
                break;
            default:
                module->onChangeFloat(kind, index, index2, static_cast<float>(value));
                break;
        }
    }

    void calibration(Reader& in) {
        const uint8_t slot = in.byte();
        const std::size_t length = in.raw<uint16_t>();
        const std::vector<uint8_t> bytes = in.bytes(length);
        const bool user = slot & 1;
        const NodeKind_enum kind =
            slot & 2 ? (user ? NODEKIND_RAW_IMPEDANCE_CALIB_USER_DATA
                             : NODEKIND_RAW_IMPEDANCE_CALIB_INTERNAL_DATA)
                     : (user ? NODEKIND_IMP_CALIB_USER_DATA : NODEKIND_IMP_CALIB_INTERNAL_DATA);
        module->onChangeVector(kind, 0, 0, bytes);
    }

    void samples(Reader& in) {
        const uint8_t which = in.byte();
        timestamp += 1 + in.byte();
        SingleDemodDeviceVorn sample;
        sample.timestamp = timestamp;
        sample.frequency = in.choice(kFrequencies);
        Queued& q = sent[timestamp];
        for (int d = 0; d < 2; ++d) {
            sample.x = in.choice(kNumbers);
            sample.y = in.choice(kNumbers);
            sample.statusB = in.byte();
            if ((which & (1 << d)) == 0)
                continue;
            // The two demodulators of the channel; they are one when a setting made them so.
            const uint64_t demod = d == 0 ? module->voltageDemod() : module->currentDemod();
            (d == 0 ? q.voltage : q.current) = true;
            (d == 0 ? q.v : q.c) = sample;
            module->pushDemodSample(sample, demod);
        }
    }

    void process() {
        ImpedanceChannelState& s = module->channelState();
        const bool currentOnly = s.mode.value == 1;
        const bool enabled = s.moduleEnabled.value;
        // What is queued before the step: the records are made of these.
        std::vector<uint64_t> usable;
        for (const SingleDemodDeviceVorn& c : s.currentSamples) {
            const bool paired = std::any_of(
                s.voltageSamples.begin(), s.voltageSamples.end(),
                [&](const SingleDemodDeviceVorn& v) { return v.timestamp == c.timestamp; });
            if (currentOnly || paired)
                usable.push_back(c.timestamp);
        }
        // A time-stamp gate opens on a request: one already made, or one the automatic
        // functions (due once a second) make.
        const bool gateMayOpen = s.tsGateRequested || s.nextRangeCheckTime < clock.now;
        module->processSamples();
        const auto& records = dynamic_cast<TargetNodeWrapperImpedance&>(*module->output()).samples;
        if (!enabled) {
            check(records.empty());
            return;
        }
        std::vector<uint64_t> stamps;
        for (const ImpedanceDeviceAll& r : records) {
            check(r.timestamp > lastRecord);
            lastRecord = r.timestamp;
            stamps.push_back(r.timestamp);
            check(std::find(usable.begin(), usable.end(), r.timestamp) != usable.end());
            const Queued& q = sent.at(r.timestamp);
            const SingleDemodDeviceVorn& from = currentOnly ? q.c : q.v;
            check(sameNumber(r.frequency, from.frequency));
            check(r.statusB == from.statusB);
        }
        // Unless a time-stamp gate may have opened in this step, every usable sample at or after
        // the gate's end gives its record, and no other does.
        if (!gateMayOpen) {
            std::vector<uint64_t> expected;
            for (uint64_t t : usable) {
                if (t >= s.tsGateUntil)
                    expected.push_back(t);
            }
            check(stamps == expected);
        }
        check(s.currentSamples.empty() || (!currentOnly && s.voltageSamples.empty()));
    }

    void periodic(Reader& in) {
        clock.now += static_cast<int64_t>(in.byte()) * 10'000'000;
        module->periodicUpdate();
        targets.clear();
    }

    // The index names traces of the calibration it was built from; an active module's
    // selection names a trace of the calibration in place (an inactive one selects anew when it
    // is switched on).
    void checkCalibrationIndexes() {
        const ImpedanceChannelState& s = module->channelState();
        const ImpedanceCorrection& c = s.correction;
        for (const auto& entry : c.calibTraceMap)
            check(entry.second.internalIndex < c.internalCalib.traces.size());
        if (s.moduleEnabled.value && c.selectedCalibTrace.key.internal)
            check(c.selectedCalibTrace.ref.internalIndex < c.internalCalib.traces.size());
    }

    static bool sameNumber(double a, double b) {
        return a == b || (std::isnan(a) && std::isnan(b));
    }
    static void check(bool holds) {
        if (!holds)
            std::abort();
    }

    test::ManualClock clock;
    test::RecordingTargets targets;
    std::shared_ptr<ServerModuleImpedance> module;
    uint64_t timestamp = 1000;
    uint64_t lastRecord = 0;
    std::map<uint64_t, Queued> sent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    Run run(in);
    for (std::size_t n = 0; n < kMaxOperations && !in.empty(); ++n) {
        switch (in.byte() % 5) {
            case 0:
                run.setting(in);
                break;
            case 1:
                run.calibration(in);
                break;
            case 2:
                run.samples(in);
                break;
            case 3:
                run.process();
                break;
            default:
                run.periodic(in);
                break;
        }
        run.checkCalibrationIndexes();
    }
    run.process();
    return 0;
}
