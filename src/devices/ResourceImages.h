#pragma once
// The embedded update images as the build step emits them: one blob holding every image's
// zlib stream back to back, scrambled as a whole with the repeating key (blob byte j XOR key
// byte j mod key length), and one entry per image. A build given no image files emits an empty
// set. The generated source defines impl::embeddedImages with constant initialisation, so the
// resource table can be built from it during static initialisation.
#include <cstddef>
#include <cstdint>

namespace talvo::impl {

struct EmbeddedImage {
    const char* name;
    uint64_t offset;              // of the stored stream from the start of the blob
    uint64_t storedLength;        // bytes of the stored (compressed, scrambled) stream
    uint64_t uncompressedLength;  // bytes of the image after inflating
    uint16_t trailer;             // written after the image as a 32-bit word
    bool compressed;
    uint8_t digest[16];  // MD5 of the unscrambled, still compressed stream
};

struct EmbeddedImages {
    const uint8_t* blob;
    uint64_t blobSize;
    const char* key;  // the key the blob was scrambled with
    const EmbeddedImage* images;
    std::size_t count;
};

extern const EmbeddedImages embeddedImages;

}  // namespace talvo::impl
