#pragma once
// Where the packet engine stands in one read buffer: the bytes of the read that are valid and
// the offset it goes on decoding from. Every transport's read buffer derives from it and adds its
// storage (data(), storageSize()); the engine takes any such buffer (see StateEngineRD_Vorn.h).
#include <cstdint>

namespace talvo {

class ReadCursor {
  public:
    // The valid bytes from data(); 0 = empty.
    uint64_t size() const { return size_; }
    // Where the consumer goes on decoding, as an offset into data().
    uint64_t position() const { return position_; }
    void setPosition(uint64_t position) { position_ = position; }
    // The consumer has used every byte: empty, decoding from the start.
    void clear() {
        size_ = 0;
        position_ = 0;
    }

  protected:
    // `n` bytes are valid, to be decoded from the start.
    void setFilled(uint64_t n) {
        size_ = n;
        position_ = 0;
    }

    uint64_t size_ = 0;
    uint64_t position_ = 0;
};

}  // namespace talvo
