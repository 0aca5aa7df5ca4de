/*
 * Resource slots are filled from the embedded images during static initialisation. Each Resource
 * then checks its image before reading it. verify unscrambles the stored stream once, compares its
 * MD5 and caches the outcome. open needs a valid check and sets up a fresh read state. read
 * descrambles the stored stream and inflates it when the image is compressed.
 */
#include "devices/Resources.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <zlib.h>

#include "devices/ResourceImages.h"
#include "foundation/QVException.h"

namespace talvo {

namespace {

constexpr std::size_t kInflateStep = 4096;

// Table slots follow this order. A name with no embedded image leaves its slot empty, and
// findResource skips empty slots.
const char* const kResourceNames[kResourceCount] = {"pellon_bitstream", "pellon_firmware",
                                                    "vorn_bitstream", "vorn_firmware"};

std::array<std::shared_ptr<Resource>, kResourceCount> buildResourceTable() {
    std::array<std::shared_ptr<Resource>, kResourceCount> table;
    const impl::EmbeddedImages& set = impl::embeddedImages;
    for (std::size_t i = 0; i < kResourceCount; ++i) {
        // The first image with a matching name fills the slot; any later image with the same name
        // is ignored.
        for (std::size_t k = 0; k < set.count; ++k) {
            const impl::EmbeddedImage& image = set.images[k];
            if (std::strcmp(image.name, kResourceNames[i]) != 0) {
                continue;
            }
            Md5Context::Digest digest;
            std::copy(std::begin(image.digest), std::end(image.digest), digest.begin());
            table[i] = std::make_shared<Resource>(image.name, set.blob, image.offset,
                                                  image.storedLength, image.uncompressedLength,
                                                  image.trailer, image.compressed, digest);
            break;
        }
    }
    return table;
}

}  // namespace

const std::array<std::shared_ptr<Resource>, kResourceCount> resourceTable = buildResourceTable();

std::shared_ptr<Resource> findResource(const std::string& name) {
    for (const auto& entry : resourceTable) {
        if (entry && entry->name() == name) {
            return entry;
        }
    }
    return {};
}

const std::string& resourceKey() {
    static const std::string key(impl::embeddedImages.key);
    return key;
}

Resource::Resource(std::string name, const uint8_t* blob, uint64_t offset, uint64_t storedLength,
                   uint64_t uncompressedLength, uint16_t trailer, bool compressed,
                   const Md5Context::Digest& digest)
    : name_(std::move(name)),
      blob_(blob),
      offset_(offset),
      storedLength_(storedLength),
      uncompressedLength_(uncompressedLength),
      trailer_(trailer),
      compressed_(compressed),
      digest_(digest) {
    // Until open is called, the read state holds only the stored length.
    readState_.length = storedLength;
}

Resource::ReadState Resource::makeReadState(const std::string& key, bool compressed) const {
    ReadState state;
    state.key.assign(key.begin(), key.end());
    // The blob is scrambled as one stream from its first byte on.
    state.keyPosition = key.empty() ? 0 : offset_ % key.size();
    state.length = storedLength_;
    state.compressed = compressed;
    return state;
}

bool Resource::verify(const std::string& key) {
    // Only the first call runs the check, and its outcome is kept whatever key later calls pass. A
    // wrong key on the first call therefore leaves the resource invalid for good.
    if (validation_.load() == kNotChecked) {
        // The digest covers the still compressed stream, so the check only descrambles.
        ReadState state = makeReadState(key, false);
        std::vector<uint8_t> stream;
        state.read(stream, blob_ + offset_);
        const bool valid = Md5Context::of(stream.data(), stream.size()) == digest_;
        validation_.store(valid ? kValid : kInvalid);
    }
    return validation_.load() == kValid;
}

bool Resource::open(const std::string& key) {
    if (!verify(key)) {
        return false;
    }
    // A fresh state restarts descrambling at the image's own key position.
    readState_ = makeReadState(key, compressed_);
    return true;
}

bool Resource::read(std::vector<uint8_t>& out) {
    // Reading requires a check that found the image valid.
    if (validation_.load() != kValid) {
        return false;
    }
    return readState_.read(out, blob_ + offset_);
}

void Resource::ReadState::descramble(std::vector<uint8_t>& out, const uint8_t* data) {
    if (key.empty()) {
        out.assign(data, data + length);
        return;
    }
    // The key position wraps at the key's end. With a 3-byte key starting at position 2, the bytes
    // use key bytes 2, 0, 1, 2, and so on.
    out.resize(length);
    for (uint64_t i = 0; i < length; ++i) {
        out[i] = key[keyPosition] ^ data[i];
        if (++keyPosition == key.size()) {
            keyPosition = 0;
        }
    }
}

bool Resource::ReadState::read(std::vector<uint8_t>& out, const uint8_t* data) {
    descramble(out, data);
    if (!compressed) {
        return true;
    }
    // zlib takes its input length as a uInt, so a larger stream cannot be handed over in one
    // piece.
    if (out.size() > std::numeric_limits<uInt>::max()) {
        QV_THROW(QVIOException("Resource too large to decompress."));
    }

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        QV_THROW(QVIOException("inflateInit failed while decompressing resource."));
    }
    stream.next_in = out.data();
    stream.avail_in = static_cast<uInt>(out.size());
    std::vector<uint8_t> inflated;
    uint8_t buffer[kInflateStep];
    int result = Z_OK;
    while (true) {
        stream.next_out = buffer;
        stream.avail_out = kInflateStep;
        // Each pass fills at most the 4096-byte buffer. A pass that leaves room in the buffer
        // shows the input or the stream is used up.
        result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_ERROR) {
            inflateEnd(&stream);
            QV_THROW(QVIOException("inflate failed with clobbered state."));
        }
        inflated.insert(inflated.end(), buffer, buffer + (kInflateStep - stream.avail_out));
        // A data or buffer error ends the image with what was inflated so far.
        if (stream.avail_out != 0 || result != Z_OK) {
            break;
        }
    }
    inflateEnd(&stream);
    out.swap(inflated);
    // Only a stream that reached its end counts as read. A truncated or corrupt one returns false,
    // with out holding what was inflated.
    return result == Z_STREAM_END;
}

}  // namespace talvo
