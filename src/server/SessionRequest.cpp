/*
 * Implements the bounds-checked block reader, the parse and length check of a vector-write header,
 * its log line and a case-insensitive lookup in a comma-separated list.
 */
#include "server/SessionRequest.h"

#include <boost/algorithm/string/predicate.hpp>

#include "foundation/QVException.h"
#include "nodes/VectorTransfer.h"

namespace talvo {

std::string_view RequestBlockReader::bytes(std::size_t n) {
    require(n);
    const std::string_view text(reinterpret_cast<const char*>(data_ + taken_), n);
    taken_ += n;
    return text;
}

void RequestBlockReader::require(std::size_t n) const {
    // Written as n > size_ - taken_ so a huge n cannot overflow the sum; taken_ never passes
    // size_, so the subtraction cannot wrap.
    if (n > size_ - taken_) {
        QV_THROW(QVException(
            "Request block of " + std::to_string(size_) + " bytes is too short for its fields.",
            shortCode_));
    }
}

VectorWriteBlock readVectorWriteBlock(const uint8_t* data, std::size_t size) {
    RequestBlockReader reader(data, size, kErrorVectorLength);
    VectorWriteBlock block;
    block.totalElements = reader.u64();
    block.blockOffset = reader.u64();
    block.blockElements = reader.u32();
    block.vectorElementType = reader.u8();
    block.elementBytes = reader.remaining();
    // A header with nothing behind it gets a null element pointer instead of one just past the
    // block.
    block.elements = block.elementBytes != 0 ? reader.position() : nullptr;
    return block;
}

void checkVectorWriteLength(const VectorWriteBlock& block) {
    // 64-bit product: at most 2^32 elements of at most 8 bytes.
    const uint64_t expected =
        uint64_t{block.blockElements} * vectorElementSize(block.vectorElementType);
    // Example: 10 elements of a type whose size is 8 need exactly 80 bytes; 79 or 81 raise 0x8010.
    if (expected != block.elementBytes) {
        QV_THROW(QVException("Received data block actual length doesn't match transferred length",
                             kErrorVectorLength));
    }
}

std::string vectorWriteLogText(const VectorWriteBlock& block) {
    return "BINMSGTYPE_VECTOR_WRITE totalElements=" + std::to_string(block.totalElements) +
           ", blockOffset=" + std::to_string(block.blockOffset) +
           ", blockElements=" + std::to_string(block.blockElements) +
           ", vectorElementType=" + std::to_string(block.vectorElementType);
}

bool listContains(std::string_view list, std::string_view item) {
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        // Past the last comma, comma - start wraps and substr takes the rest of the list. Example:
        // "a,B" holds "b": "a" fails, then the rest "B" matches. An empty list matches only an
        // empty item.
        if (boost::algorithm::iequals(list.substr(start, comma - start), item)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        start = comma + 1;
    }
}

}  // namespace talvo
