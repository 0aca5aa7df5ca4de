#pragma once
// A read buffer in memory with the interface the device packet engine and the read pool use
// (data, size, storageSize, position, setPosition, clear), so that both run without a socket,
// in the tests, the fuzz targets and the benchmarks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/ReadCursor.h"

namespace talvo::test {

class MemoryReadBuffer : public ReadCursor {
  public:
    // The bytes of one completed read; the storage keeps the larger of its old and new size,
    // as a socket buffer does.
    void fill(const std::vector<uint8_t>& bytes) { fill(bytes.data(), bytes.size()); }
    void fill(const uint8_t* bytes, std::size_t n) {
        if (storage_.size() < n) {
            storage_.resize(n);
        }
        std::copy(bytes, bytes + n, storage_.begin());
        setFilled(n);
    }

    // The bytes of one read in storage of exactly their size, so that AddressSanitizer catches
    // any access past the read (fuzz targets).
    void fillExact(const uint8_t* bytes, std::size_t n) {
        storage_.assign(bytes, bytes + n);
        setFilled(n);
    }

    // The first n stored bytes once more as one completed read, without copying (replays).
    void refill(std::size_t n) { setFilled(std::min(n, storage_.size())); }

    uint8_t* data() { return storage_.data(); }
    const uint8_t* data() const { return storage_.data(); }
    std::size_t storageSize() const { return storage_.size(); }

  private:
    std::vector<uint8_t> storage_;
};

}  // namespace talvo::test
