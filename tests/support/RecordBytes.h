#pragma once
// Builds little-endian device data records for node append tests, fuzz seeds and benchmarks.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nodes/Seq.h"

namespace talvo::test {

class RecordBytes {
  public:
    template <class T>
    RecordBytes& put(T value) {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof(T));
        return *this;
    }
    RecordBytes& u8(uint8_t v) { return put(v); }
    RecordBytes& u16(uint16_t v) { return put(v); }
    RecordBytes& u32(uint32_t v) { return put(v); }
    RecordBytes& u64(uint64_t v) { return put(v); }
    RecordBytes& i16(int16_t v) { return put(v); }
    RecordBytes& i64(int64_t v) { return put(v); }
    RecordBytes& f32(float v) { return put(v); }
    RecordBytes& f64(double v) { return put(v); }
    RecordBytes& zeros(std::size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    RecordBytes& text(const std::string& t) {
        bytes.insert(bytes.end(), t.begin(), t.end());
        return *this;
    }
    RecordBytes& raw(const std::vector<uint8_t>& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    std::size_t size() const { return bytes.size(); }

    // A record over these bytes (they must outlive it).
    Seq_t seq(uint64_t timestamp = 0, uint32_t address = 0, uint16_t flags = 0) const {
        Seq_t s;
        s.data = bytes.data();
        s.length = bytes.size();
        s.address = address;
        s.flags = flags;
        s.timeStamp = static_cast<int64_t>(timestamp);
        return s;
    }

    std::vector<uint8_t> bytes;
};

// Demodulator record head: timestamp, mask, status words, raw auxiliary inputs.
inline RecordBytes demodHead(uint64_t ts, uint16_t mask, uint32_t statusB = 0, uint32_t statusA = 0,
                             int16_t aux0 = 0, int16_t aux1 = 0) {
    RecordBytes r;
    r.u64(ts).u16(mask).u16(0).u32(statusB).u32(statusA).i16(aux0).i16(aux1);
    return r;
}

// One demodulator block: X (with its multiplier in the low ten bits), Y, oscillator word.
inline RecordBytes& demodBlock(RecordBytes& r, int64_t x, int64_t y, int64_t w) {
    return r.i64(x).i64(y).i64(w);
}

}  // namespace talvo::test
