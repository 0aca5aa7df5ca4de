#pragma once
// Record node values: stream samples, waves, vector blocks and the per-device scale factors.
// Every record begins with its device time stamp; default construction gives an all-zero record.
// The sample records that clients receive byte for byte (single demodulator, impedance, counter)
// are laid out exactly as the client data record carries them.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace talvo {

struct GlobalState;
class Resource;

struct FreqNodeDeviceVorn {
    uint64_t timestamp = 0;
    double frequency = 0.0;  // Hz
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct BoxcarDeviceVorn {
    uint64_t timestamp = 0;
    double value = 0.0;  // scaled boxcar result
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct CntDeviceAll {
    uint64_t timestamp = 0;
    uint32_t count = 0;  // device record bytes 12-15
    uint16_t extra = 0;  // device record bytes 10-11
    uint16_t zero = 0;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct DioNodeDeviceVorn {
    uint64_t timestamp = 0;
    uint32_t bits = 0;      // digital input and output lines
    uint32_t reserved = 0;  // always 0; the client record carries it
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct AuxInNodeDeviceVorn {
    uint64_t timestamp = 0;
    double ch0 = 0.0;  // auxiliary inputs, scaled with their full scale
    double ch1 = 0.0;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

// One sampling instant of up to eight demodulators; entries without their mask bit stay zero.
struct DemodNodeDeviceVorn {
    uint64_t timestamp = 0;
    uint16_t mask = 0;     // bit k: demodulator k present
    uint32_t statusA = 0;  // device record bytes 16-19
    uint32_t statusB = 0;  // device record bytes 12-15
    double auxIn0 = 0.0;
    double auxIn1 = 0.0;
    std::array<double, 8> x{};
    std::array<double, 8> y{};
    std::array<uint8_t, 32> reserved{};
    std::array<double, 8> frequency{};
    std::array<double, 8> phase{};
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

// One demodulator's sample: 64 bytes, sent to clients as it is (record code 3).
struct SingleDemodDeviceVorn {
    uint64_t timestamp = 0;
    double x = 0.0;
    double y = 0.0;
    double frequency = 0.0;
    double phase = 0.0;
    uint32_t statusA = 0;  // device record bytes 16-19
    uint32_t statusB = 0;  // device record bytes 12-15
    double auxIn0 = 0.0;
    double auxIn1 = 0.0;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};
static_assert(sizeof(SingleDemodDeviceVorn) == 64 &&
                  std::is_standard_layout<SingleDemodDeviceVorn>::value,
              "the client record copies the sample as it is");

// One impedance sample of the impedance module: 80 bytes, sent as it is (record code 68).
struct ImpedanceDeviceAll {
    uint64_t timestamp = 0;
    double realZ = 0.0;
    double imagZ = 0.0;
    double frequency = 0.0;
    double phase = 0.0;
    uint32_t flags = 0;
    uint32_t statusB = 0;
    double param0 = 0.0;
    double param1 = 0.0;
    double level = 0.0;
    double bias = 0.0;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};
static_assert(sizeof(ImpedanceDeviceAll) == 80 &&
                  std::is_standard_layout<ImpedanceDeviceAll>::value,
              "the client record copies the sample as it is");
static_assert(sizeof(CntDeviceAll) == 16 && std::is_standard_layout<CntDeviceAll>::value,
              "the client record copies the sample as it is");

// Room for one vector block as it travels: 32-byte header, at most 1024 payload bytes, padding.
constexpr std::size_t kVectorBlockBytes = 1500;

// A vector node's value. As a pending sample it is one block; as the current value it carries
// the whole vector in `data`.
struct VectorDeviceAll {
    uint64_t timestamp = 0;
    uint16_t blockLength = 0;  // bytes held in `block`
    bool hasHeader = false;    // the block held at least 20 bytes; the fields below are valid
    uint32_t numBlocks = 0;
    uint32_t blockIndex = 0;
    uint32_t blockElementType = 0;
    uint64_t totalBytes = 0;
    std::array<uint8_t, kVectorBlockBytes> block{};
    uint32_t elementType = 0;   // element type of `data`
    std::vector<uint8_t> data;  // the whole vector
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

constexpr std::size_t kScopeDataBytes = 9000;

// One scope segment as received; `data` holds the whole device record.
struct ScopeDeviceAll {
    uint16_t length = 0;  // bytes of `data` in use
    bool valid = false;   // the record was longer than 52 bytes; the header fields are valid
    uint32_t waveId = 0;
    uint32_t segmentCount = 0;
    uint32_t segmentIndex = 0;
    uint64_t timestamp = 0;
    uint32_t scopeFormat = 0;  // the device's scope sample format at receipt
    double clockBase = 0.0;    // the device's scope clock base in Hz at receipt
    std::array<uint8_t, kScopeDataBytes> data{};
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct PwaBin {
    double axis = 0.0;
    double value1 = 0.0;
    double value2 = 0.0;
    uint32_t count = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(PwaBin) == 32, "a client PWA bin is 32 bytes");

// One periodic-waveform-analyser wave, assembled frame by frame in the node's current value.
struct PwaDeviceVorn {
    uint64_t timestamp = 0;
    std::array<uint8_t, 64> header{};  // the first frame's header
    std::vector<PwaBin> bins;
    double completionValue = 0.0;  // frequency, set when the wave is finished
    uint8_t flags = 0;             // 0x1 accumulator overflow, 0x2 counter at limit, 0x80 missing
    uint8_t completionByte = 0;    // count spread, set when the wave is finished
    uint32_t framesReceived = 0;

    // Finishes a complete wave (count B, flags, frequency, bin axis and averages, spread).
    void finalize(const GlobalState& state);
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

// Member-wise exchange; the bins change hands without a copy.
void swap(PwaDeviceVorn& a, PwaDeviceVorn& b) noexcept;

struct FwLogDeviceVorn {
    uint64_t timestamp = 0;
    std::string text;  // one firmware log text
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct PresetLabelDeviceAll {
    uint64_t timestamp = 0;
    std::string label;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct BoardVersionDeviceAll {
    uint64_t timestamp = 0;
    std::string text;  // "major.minor" or "major.minor.L"
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

// Values of the firmware update nodes of Pell instruments: which image (1 bitstream,
// 2 firmware) and the image that the last serialization looked up (a cache, hence mutable).
struct UpdateLengthDevicePellon {
    uint64_t timestamp = 0;
    uint32_t kind = 0;
    mutable std::shared_ptr<Resource> resource;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct UpdateResourceDevicePellon {
    uint64_t timestamp = 0;
    uint32_t kind = 0;
    mutable std::shared_ptr<Resource> resource;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

// Scale factors the device reports for its streams; their appends copy them into GlobalState.
struct scalingAuxInDeviceVorn {
    uint64_t timestamp = 0;
    std::vector<float> factors;  // full scale per auxiliary input
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct scalingDemodDeviceVorn {
    uint64_t timestamp = 0;
    std::vector<float> factors;  // scale per demodulator
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct scalingBoxcarDeviceVorn {
    uint64_t timestamp = 0;
    std::vector<float> scales;  // one pair per boxcar
    std::vector<int64_t> offsets;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct scalingPIDDeviceVorn {
    uint64_t timestamp = 0;
    std::vector<float> scalesA;  // one triple per PID
    std::vector<float> scalesB;
    std::vector<int64_t> offsets;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

}  // namespace talvo
