#pragma once
// An update-image record over a blob of its own, built the way the build step builds the
// embedded blob (zlib stream, MD5 of the stream, scrambled with the key from blob byte 0), with
// faults to order. Device tests only: needs talvo_devices and zlib.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "devices/Md5Context.h"
#include "devices/Resources.h"

namespace talvo::test {

struct LocalResourceOptions {
    std::string key;           // scrambles the blob; empty leaves it as it is
    uint64_t offset = 0;       // bytes of other data before the stream
    int64_t lengthError = 0;   // added to the uncompressed length the table states
    std::size_t cutBytes = 0;  // bytes cut from the end of the stream before the digest
    bool badHeader = false;    // the stream's first byte is not a zlib header
    uint16_t trailer = 0xA55A;
};

struct LocalResource {
    std::shared_ptr<const std::vector<uint8_t>> blob;  // the record points into it
    std::shared_ptr<Resource> record;
};

inline std::vector<uint8_t> zlibStream(const std::vector<uint8_t>& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<uint8_t> stream(size);
    if (compress2(stream.data(), &size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK) {
        throw std::runtime_error("compress2 failed");
    }
    stream.resize(size);
    return stream;
}

inline LocalResource makeLocalResource(const std::string& name, const std::vector<uint8_t>& image,
                                       const LocalResourceOptions& options) {
    std::vector<uint8_t> stream = zlibStream(image);
    stream.resize(stream.size() - options.cutBytes);
    if (options.badHeader) {
        stream[0] = 0;
    }
    const Md5Context::Digest digest = Md5Context::of(stream.data(), stream.size());

    auto blob = std::make_shared<std::vector<uint8_t>>(options.offset, 0x5C);
    blob->insert(blob->end(), stream.begin(), stream.end());
    for (std::size_t j = 0; !options.key.empty() && j < blob->size(); ++j) {
        (*blob)[j] ^= static_cast<uint8_t>(options.key[j % options.key.size()]);
    }
    LocalResource result;
    result.blob = blob;
    result.record = std::make_shared<Resource>(
        name, blob->data(), options.offset, stream.size(),
        static_cast<uint64_t>(static_cast<int64_t>(image.size()) + options.lengthError),
        options.trailer, true, digest);
    return result;
}

}  // namespace talvo::test
