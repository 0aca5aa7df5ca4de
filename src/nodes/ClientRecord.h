#pragma once
// Client data records: the byte layout of node data inside a type-15 data message.
//
// Every record, all fields little-endian, no padding:
//
//   offset  width  field
//   0       u16    type        ApiValueType_enum code
//   2       u32    count       number of entries (code 35: number of scope segments)
//   6       u16    pathLength  L, low 16 bits of the path length
//   8       L      path        node path, no terminator
//   8+L     ...    entries     by code:
//
//   code  entry                                                      bytes
//   1     f64 value                                                  8
//   2     i64 value                                                  8
//   32    u64 timestamp, f64 value                                   16
//   33    u64 timestamp, i64 value                                   16
//   7     u32 n, n bytes of text                                     4 + n
//   38    u64 timestamp, u32 n, n bytes of text                      12 + n
//   3     u64 ts, f64 x, f64 y, f64 frequency, f64 phase,
//         u32 statusA, u32 statusB, f64 auxIn0, f64 auxIn1           64
//   5     u64 ts, f64 ch0, f64 ch1                                   24
//   6     u64 ts, u32 bits, u32 0                                    16
//   46    u64 ts, u32 count, u16 extra, u16 0                        16
//   68    u64 ts, f64 realZ, f64 imagZ, f64 frequency, f64 phase,
//         u32 flags, u32 statusB, f64 param0, f64 param1,
//         f64 level, f64 bias                                        80
//   67    u64 ts, u16 n, n bytes of the vector block                 10 + n
//
// The entries of codes 3, 46 and 68 are the sample records SingleDemodDeviceVorn, CntDeviceAll
// and ImpedanceDeviceAll (nodes/RecordValues.h) byte for byte; they are copied as they are.
//
// PWA wave entry (code 8, count always 1): 48 bytes, then 32 per bin:
//
//   offset  width  field
//   0       u64    timestamp
//   8       u64    count B (frame header bytes 24-31 after finishing)
//   16      u32    frame header byte 6
//   20      u32    frame header byte 5
//   24      u32    harmonic (frame header bytes 12-13)
//   28      u32    bin count
//   32      f64    frequency
//   40      u8     bin format (frame header byte 3)
//   41      u8     mode bit 2 of frame header byte 4, as 0 or 1
//   42      u8     wave flags
//   43      u8     count spread
//   44      u32    0
//   48      32 bytes per bin: f64 axis, f64 value 1, f64 value 2, u32 count, u32 0
//
// A whole wave record is therefore 56 + L + 32 x bins bytes.
//
// Scope entry (code 35), after the head:
//
//   0       u16    scopeFormat of the first segment
//   2       f64    clockBase of the first segment
//   10      u16    segment length S
//   12      count x S bytes: the device records of the segments as received
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/ByteOrder.h"

namespace talvo {

enum ApiValueType_enum : uint16_t {
    APIVALUE_DOUBLE = 1,
    APIVALUE_INTEGER = 2,
    APIVALUE_DEMOD_SAMPLE = 3,
    APIVALUE_AUXIN_SAMPLE = 5,
    APIVALUE_DIO_SAMPLE = 6,
    APIVALUE_BYTE_ARRAY = 7,
    APIVALUE_PWA_WAVE = 8,
    APIVALUE_DOUBLE_TS = 32,
    APIVALUE_INTEGER_TS = 33,
    APIVALUE_SCOPE_WAVE = 35,
    APIVALUE_BYTE_ARRAY_TS = 38,
    APIVALUE_COUNTER_SAMPLE = 46,
    APIVALUE_ASYNC_REPLY = 50,
    APIVALUE_VECTOR_BLOCK = 67,
    APIVALUE_IMPEDANCE_SAMPLE = 68,
};

namespace clientrecord {

// Bytes of the record head before the path.
constexpr std::size_t kHeadBytes = 8;
constexpr std::size_t kNumberEntryBytes = 8;
constexpr std::size_t kNumberTsEntryBytes = 16;
constexpr std::size_t kDemodEntryBytes = 64;
constexpr std::size_t kAuxInEntryBytes = 24;
constexpr std::size_t kDioEntryBytes = 16;
constexpr std::size_t kCounterEntryBytes = 16;
constexpr std::size_t kImpedanceEntryBytes = 80;
constexpr std::size_t kVectorEntryHeadBytes = 10;
constexpr std::size_t kPwaEntryBytes = 48;
constexpr std::size_t kPwaBinBytes = 32;
constexpr std::size_t kScopeEntryHeadBytes = 12;

// Writes v at p and returns the byte after it.
template <class T>
inline char* put(char* p, T v) {
    storeLE<T>(p, v);
    return p + sizeof(T);
}

// Grows the packet by n bytes and returns where they start.
inline char* grow(std::vector<uint8_t>& packet, std::size_t n) {
    const std::size_t at = packet.size();
    packet.resize(at + n);
    return reinterpret_cast<char*>(packet.data() + at);
}

inline std::size_t headBytes(const std::string& path) {
    return kHeadBytes + path.size();
}

inline char* putHead(char* p, uint16_t code, uint32_t count, const std::string& path) {
    p = put<uint16_t>(p, code);
    p = put<uint32_t>(p, count);
    p = put<uint16_t>(p, static_cast<uint16_t>(path.size()));
    std::memcpy(p, path.data(), path.size());
    return p + path.size();
}

inline void appendHead(std::vector<uint8_t>& packet, uint16_t code, uint32_t count,
                       const std::string& path) {
    putHead(grow(packet, headBytes(path)), code, count, path);
}

inline char* putAuxIn(char* p, uint64_t ts, double ch0, double ch1) {
    p = put(p, ts);
    p = put(p, ch0);
    return put(p, ch1);
}

inline char* putDio(char* p, uint64_t ts, uint32_t bits) {
    p = put(p, ts);
    p = put(p, bits);
    return put<uint32_t>(p, 0);
}

inline char* putText(char* p, bool withTimestamp, uint64_t ts, const std::string& text) {
    if (withTimestamp)
        p = put(p, ts);
    p = put<uint32_t>(p, static_cast<uint32_t>(text.size()));
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

inline std::size_t textEntryBytes(bool withTimestamp, const std::string& text) {
    return (withTimestamp ? 12 : 4) + text.size();
}

inline char* putVectorBlock(char* p, uint64_t ts, const uint8_t* block, uint16_t n) {
    p = put(p, ts);
    p = put(p, n);
    std::memcpy(p, block, n);
    return p + n;
}

struct PwaEntry {
    uint64_t timestamp;
    uint64_t countB;
    uint32_t headerByte6;
    uint32_t headerByte5;
    uint32_t harmonic;
    uint32_t binCount;
    double frequency;
    uint8_t binFormat;
    uint8_t modeBit2;
    uint8_t flags;
    uint8_t countSpread;
};

inline char* putPwa(char* p, const PwaEntry& e) {
    p = put(p, e.timestamp);
    p = put(p, e.countB);
    p = put(p, e.headerByte6);
    p = put(p, e.headerByte5);
    p = put(p, e.harmonic);
    p = put(p, e.binCount);
    p = put(p, e.frequency);
    p = put(p, e.binFormat);
    p = put(p, e.modeBit2);
    p = put(p, e.flags);
    p = put(p, e.countSpread);
    return put<uint32_t>(p, 0);
}

inline char* putPwaBin(char* p, double axis, double value1, double value2, uint32_t count) {
    p = put(p, axis);
    p = put(p, value1);
    p = put(p, value2);
    p = put(p, count);
    return put<uint32_t>(p, 0);
}

inline char* putScopeHead(char* p, uint16_t scopeFormat, double clockBase, uint16_t length) {
    p = put(p, scopeFormat);
    p = put(p, clockBase);
    return put(p, length);
}

}  // namespace clientrecord
}  // namespace talvo
