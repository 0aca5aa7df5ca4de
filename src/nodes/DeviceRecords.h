#pragma once
// Layouts of the device data records that stream nodes decode. Every field is
// little-endian; offsets are bytes from the start of the record (or of one sample).
// Readers here never look past the bytes they are given: callers check the length first.
//
// Demodulator record (address 0xC000), one sampling instant of up to eight demodulators:
//
//   0   i64  timestamp
//   8   u16  mask; bit k (0..7) set: demodulator k has a block below (bits 8..15 ignored)
//   10  u16  not read
//   12  u32  status word -> statusB
//   16  u32  status word -> statusA
//   20  i16  auxiliary input 0, raw
//   22  i16  auxiliary input 1, raw
//   24 + 24 j   block of the j-th set mask bit, counted from bit 0 up
//
//   demodulator block:
//   0   i64  X: bits 10..63 in-phase value, bits 0..9 frequency multiplier m
//   8   i64  Y: bits 10..63 quadrature value, bits 0..9 unused
//   16  i64  W: bits 16..63 signed frequency steps, bits 0..15 unsigned phase
//
// Arithmetic-unit block:   0 u32 n, 4 u64 t0 (unaligned), 12 u32 dt, 16 f32 scale,
//                          20 n x i64 raw samples
// Auxiliary inputs:        0 u64 ts, 8 i16 input 0, 10 i16 input 1           (12 bytes)
// Boxcar:                  0 u64 ts, 8 i64 raw                                (16 bytes)
// PID stream:              0 u64 ts, 8 i64 P, 16 i64 E                        (24 bytes)
// Counter:                 0 u64 ts, 8 u16 unused, 10 u16 extra, 12 u32 count (16 bytes)
// Digital I/O:             0 u64 ts, 8 u32 bits                               (12 bytes)
//
// Scope segment (kept whole; header valid only when the record is longer than 52 bytes):
//
//   0   u32  wave id, low 24 bits
//   4   u32  segment count, low 24 bits
//   8   u32  segment index, low 24 bits
//   44  u64  timestamp (unaligned)
//
// PWA frame: 64-byte header, then bin records.
//
//   0   u8   frame number (0: first frame of a wave)
//   1   u8   frames per wave
//   2   u8   wave tag (a change starts a new wave)
//   3   u8   bin format (0: 20-byte bins with two values, else 12-byte bins with one)
//   4   u8   mode bits (bit 2: frequency multiplied by the harmonic, no phase offset)
//   8   u32  phase word
//   12  u16  harmonic
//   16  u64  count A
//   24  u64  count B (replaced by A - C - B when the wave is finished)
//   32  u8   count C
//   33  u8   status bits (bit 0 accumulator overflow, bit 1 counter at limit)
//   34  u16  bins per wave
//   36  u16  first bin of this frame
//   38  u16  bins in this frame
//   40  u64  frequency word
//   48  u64  timestamp
//   56  f32  value scale
//
//   bin (format 0): 0 u32 count, 4 i64 value 1, 12 i64 value 2
//   bin (other):    0 u32 count, 4 i64 value
#include <cstddef>
#include <cstdint>

#include "foundation/ByteOrder.h"

namespace talvo {
namespace devrec {

// sqrt(2) x 2^-52 one unit in the last place below the nearest double (0x3CB6A09E667F3BCC).
constexpr double kDemodScale = 0x1.6a09e667f3bccp-52;
// The same number in single precision (0x25B504F3), used by the arithmetic unit.
constexpr float kDemodScaleF = 0x1.6a09e6p-52f;
constexpr double kAuxInFullScale = 3.0517578125e-05;  // 2^-15
constexpr int64_t kLowTenBits = 0x3FF;

inline int64_t masked(int64_t v) {
    return v & ~kLowTenBits;
}

constexpr std::size_t kDemodHeadBytes = 24;
constexpr std::size_t kDemodBlockBytes = 24;
constexpr int kMaxDemods = 8;
extern const char* const kDemodBeyondBufferMessage;

struct DemodHead {
    uint64_t timestamp;
    uint16_t mask;
    uint32_t statusA;
    uint32_t statusB;
    int16_t aux0Raw;
    int16_t aux1Raw;
};

inline DemodHead readDemodHead(const uint8_t* p) {
    DemodHead h;
    h.timestamp = loadLE<uint64_t>(p);
    h.mask = loadLE<uint16_t>(p + 8);
    h.statusB = loadLE<uint32_t>(p + 12);
    h.statusA = loadLE<uint32_t>(p + 16);
    h.aux0Raw = loadLE<int16_t>(p + 20);
    h.aux1Raw = loadLE<int16_t>(p + 22);
    return h;
}

struct DemodValues {
    double x, y, frequency, phase;
};

inline DemodValues decodeDemodBlock(const uint8_t* p, double scale, double frequencyResolution,
                                    double phaseResolution) {
    const int64_t X = loadLE<int64_t>(p);
    const int64_t Y = loadLE<int64_t>(p + 8);
    const int64_t W = loadLE<int64_t>(p + 16);
    DemodValues v;
    v.x = static_cast<double>(masked(X)) * kDemodScale * scale;
    v.y = static_cast<double>(masked(Y)) * kDemodScale * scale;
    v.frequency =
        static_cast<double>(W >> 16) * frequencyResolution * static_cast<double>(X & kLowTenBits);
    v.phase = static_cast<double>(static_cast<uint64_t>(W) & 0xFFFF) * phaseResolution;
    return v;
}

// Calls block(k, p) for every demodulator k whose mask bit is set, in bit order, with p at its
// block; the blocks follow the head one after the other. For a block that would pass the
// record's end, beyond() is called instead.
template <class Block, class Beyond>
inline void forEachDemodBlock(const uint8_t* record, uint64_t length, uint16_t mask, Block block,
                              Beyond beyond) {
    uint64_t offset = kDemodHeadBytes;
    for (int k = 0; k < kMaxDemods; ++k) {
        if ((mask & (1u << k)) == 0)
            continue;
        if (offset + kDemodBlockBytes > length)
            beyond();
        else
            block(k, record + offset);
        offset += kDemodBlockBytes;
    }
}

// An auxiliary input's value from its raw reading and the input's full scale.
inline double auxInValue(int16_t raw, double fullScale) {
    return raw * fullScale * kAuxInFullScale;
}

constexpr std::size_t kScopeHeaderMinBytes = 53;  // header valid when longer than 52 bytes
constexpr std::size_t kScopeMaxBytes = 9000;

struct ScopeHeader {
    bool valid = false;
    uint32_t waveId = 0;
    uint32_t segmentCount = 0;
    uint32_t segmentIndex = 0;
    uint64_t timestamp = 0;
};

inline ScopeHeader readScopeHeader(const uint8_t* p, uint64_t length) {
    ScopeHeader h;
    if (length < kScopeHeaderMinBytes)
        return h;
    h.valid = true;
    h.waveId = loadLE<uint32_t>(p) & 0xFFFFFF;
    h.segmentCount = loadLE<uint32_t>(p + 4) & 0xFFFFFF;
    h.segmentIndex = loadLE<uint32_t>(p + 8) & 0xFFFFFF;
    h.timestamp = loadLE<uint64_t>(p + 44);
    return h;
}

constexpr std::size_t kPwaHeaderBytes = 64;

struct PwaFrameHeader {
    uint8_t frameNumber;
    uint8_t framesPerWave;
    uint8_t waveTag;
    uint8_t binFormat;
    uint8_t modeBits;
    uint32_t phaseWord;
    uint16_t harmonic;
    uint64_t countA;
    uint64_t countB;
    uint8_t countC;
    uint8_t status;
    uint16_t binsPerWave;
    uint16_t firstBin;
    uint16_t binsInFrame;
    uint64_t frequencyWord;
    uint64_t timestamp;
    float valueScale;
};

inline PwaFrameHeader readPwaHeader(const uint8_t* p) {
    PwaFrameHeader h;
    h.frameNumber = p[0];
    h.framesPerWave = p[1];
    h.waveTag = p[2];
    h.binFormat = p[3];
    h.modeBits = p[4];
    h.phaseWord = loadLE<uint32_t>(p + 8);
    h.harmonic = loadLE<uint16_t>(p + 12);
    h.countA = loadLE<uint64_t>(p + 16);
    h.countB = loadLE<uint64_t>(p + 24);
    h.countC = p[32];
    h.status = p[33];
    h.binsPerWave = loadLE<uint16_t>(p + 34);
    h.firstBin = loadLE<uint16_t>(p + 36);
    h.binsInFrame = loadLE<uint16_t>(p + 38);
    h.frequencyWord = loadLE<uint64_t>(p + 40);
    h.timestamp = loadLE<uint64_t>(p + 48);
    h.valueScale = loadLE<float>(p + 56);
    return h;
}

inline std::size_t pwaBinBytes(uint8_t binFormat) {
    return binFormat == 0 ? 20 : 12;
}

}  // namespace devrec
}  // namespace talvo
