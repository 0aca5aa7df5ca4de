/*
 * Encoders for what the host sends, following the layout in DeviceWire.h. encodePackageHeader
 * writes the sync word and the 16-byte header, encodeRequestHeader the 12-byte block header, and
 * encodeRequestPackage puts them together with a write's payload, taking the header length from
 * requestWords.
 */
#include "io/DeviceWire.h"

#include <algorithm>

namespace talvo {

void encodeRequestHeader(uint8_t* out, uint32_t address, uint32_t mode, uint32_t count,
                         uint64_t byteCount, uint16_t id, uint16_t flags) {
    storeLE<uint16_t>(out, id);
    storeLE<uint16_t>(out + 2, flags);
    // A write of 10 bytes gets length word 2, since the division drops the remainder.
    storeLE<uint32_t>(out + 4, isReadRequest(mode) ? count : static_cast<uint32_t>(byteCount / 4));
    storeLE<uint32_t>(out + 8, address | (mode & kRequestModeAddressBits));
}

uint32_t requestWords(uint32_t mode, uint64_t byteCount) {
    return 3 + (isReadRequest(mode) ? 0 : static_cast<uint32_t>(byteCount / 4));
}

void encodePackageHeader(uint8_t* out, uint32_t lengthWords, uint16_t counter, uint16_t orthogonal,
                         uint64_t timeStamp, uint8_t flags) {
    storeLE<uint32_t>(out, kSyncWord);
    // Flags fill bits 24-31; the length is masked to its 24 bits so it cannot spill into them.
    storeLE<uint32_t>(out + 4,
                      (static_cast<uint32_t>(flags) << 24) | (lengthWords & kPackageLengthMask));
    storeLE<uint64_t>(out + 8, timeStamp);
    storeLE<uint16_t>(out + 16, counter);
    storeLE<uint16_t>(out + 18, orthogonal);
}

std::vector<uint8_t> encodeRequestPackage(uint16_t& counter, uint32_t address, uint32_t mode,
                                          uint32_t count, const std::vector<uint8_t>& data,
                                          uint16_t id, uint16_t blockFlags) {
    const bool read = isReadRequest(mode);
    const std::size_t payload = read ? 0 : data.size();
    // 4 + 16 + 12 = 32 bytes come before the payload; a read carries none.
    std::vector<uint8_t> out(kSyncSize + kPackageHeaderSize + kBlockHeaderSize + payload);
    // A write of 8 bytes gives 3 + 2 = 5 words and a 40-byte buffer, 20 + 4 x 5.
    encodePackageHeader(out.data(), requestWords(mode, data.size()), counter);
    encodeRequestHeader(out.data() + 20, address, mode, count, data.size(), id, blockFlags);
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(payload), out.begin() + 32);
    // The caller's counter advances by one per package and wraps from 65535 to 0.
    ++counter;
    return out;
}

std::array<uint8_t, kDiscoveryRequestSize> discoveryRequest() {
    std::array<uint8_t, kDiscoveryRequestSize> out{};
    encodePackageHeader(out.data(), 3, 0);
    // Masking with 1 keeps only the read bit of the mode.
    encodeRequestHeader(out.data() + 20, 0, REQUEST_READ & 1u, 50, 0, 0, 0);
    return out;
}

}  // namespace talvo
