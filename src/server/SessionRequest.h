#pragma once
// Reading the fixed fields of a request block (layouts in SessionMessages.h) with size checks.
// A block shorter than its fields is the client's fault, never a reason to read past it: the
// reader raises a QVException with the code the session answers for it (0x800E, or 0x8010 for a
// vector write), and the session goes on with the next request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/SessionMessages.h"
#include "server/SessionRequestQueue.h"

namespace talvo {

// Consumes a block's fields from its start, little-endian.
class RequestBlockReader {
  public:
    // `shortCode` is the code of the exception raised when a field runs past the block.
    RequestBlockReader(const uint8_t* data, std::size_t size,
                       uint16_t shortCode = kErrorRequestFailed)
        : data_(data), size_(data != nullptr ? size : 0), shortCode_(shortCode) {}
    explicit RequestBlockReader(const SessionRawSeqRD_t& request,
                                uint16_t shortCode = kErrorRequestFailed)
        : RequestBlockReader(request.data, request.blockSize, shortCode) {}

    uint8_t u8() { return take<uint8_t>(); }
    uint16_t u16() { return take<uint16_t>(); }
    uint32_t u32() { return take<uint32_t>(); }
    uint64_t u64() { return take<uint64_t>(); }
    int64_t i64() { return take<int64_t>(); }
    double f64() { return take<double>(); }
    // `n` bytes as text.
    std::string_view bytes(std::size_t n);
    // A u16 length and that many bytes (serial and interface of a device connect).
    std::string_view shortString() { return bytes(u16()); }
    // A u32 length and that many bytes (the text of a set).
    std::string_view longString() { return bytes(u32()); }

    const uint8_t* position() const { return data_ + taken_; }
    std::size_t remaining() const { return size_ - taken_; }

  private:
    template <typename T>
    T take() {
        require(sizeof(T));
        const T value = loadLE<T>(data_ + taken_);
        taken_ += sizeof(T);
        return value;
    }
    void require(std::size_t n) const;

    const uint8_t* data_;
    std::size_t size_;
    std::size_t taken_ = 0;
    uint16_t shortCode_;
};

// The fields of a vector-write block.
struct VectorWriteBlock {
    uint64_t totalElements = 0;
    uint64_t blockOffset = 0;
    uint32_t blockElements = 0;
    uint8_t vectorElementType = 0;
    const uint8_t* elements = nullptr;  // the bytes behind the header, inside the request's block
    std::size_t elementBytes = 0;       // how many there are
};

// Reads the header of a vector-write block; one shorter than its header raises QVException with
// code 0x8010.
VectorWriteBlock readVectorWriteBlock(const uint8_t* data, std::size_t size);

// Raises QVException "Received data block actual length doesn't match transferred length" with
// code 0x8010 unless the block holds exactly blockElements elements of its type.
void checkVectorWriteLength(const VectorWriteBlock& block);

// Text of the debug line of a vector write.
std::string vectorWriteLogText(const VectorWriteBlock& block);

// Whether one item of a comma-separated list (split at every ",", items not trimmed) equals
// `item`, compared without regard to case.
bool listContains(std::string_view list, std::string_view item);

}  // namespace talvo
