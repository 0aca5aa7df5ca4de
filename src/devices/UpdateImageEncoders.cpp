/*
 * Makes the device bytes of Pellon update values from the embedded image records. Both
 * serializations map the value's kind to an image name, look the record up and cache it in the
 * value. The length serialization then writes the record's uncompressed length, and the resource
 * serialization passes the record to appendResourceImage. appendResourceImage decodes the image
 * under the record's lock and checks its size before appending anything. Only kinds 1 and 2 select
 * an image.
 */
#include "devices/UpdateImageEncoders.h"

#include <memory>

#include "devices/Resources.h"
#include "foundation/ByteOrder.h"
#include "foundation/QVLogger.h"
#include "nodes/RecordValues.h"
#include "nodes/ValueSerialize.h"

namespace talvo {

namespace {

// The image an update value's kind selects, with its debug line; nullptr for other kinds.
const char* imageOfKind(uint32_t kind) {
    // Only the two Pellon names are reachable from here; no kind maps to the other table entries.
    switch (kind) {
        case 1:
            QV_LOG(debug) << "Pellon bitstream update";
            return "pellon_bitstream";
        case 2:
            QV_LOG(debug) << "Pellon firmware update";
            return "pellon_firmware";
        default:
            return nullptr;
    }
}

// The steps both serializations begin with: drop the cached record, pick the image of the kind,
// look it up (a miss is logged) and cache it. The image's name when it was found.
const char* lookUpImage(uint32_t kind, std::shared_ptr<Resource>& cache) {
    // Reset first, so an unknown kind or a missed lookup leaves no record from an earlier call in
    // the value.
    cache.reset();
    const char* name = imageOfKind(kind);
    if (name == nullptr) {
        return nullptr;
    }
    cache = findResource(name);
    if (!cache) {
        QV_LOG(error) << "Resource " << name << " not found, no update possible";
        return nullptr;
    }
    return name;
}

}  // namespace

void installUpdateEncoders() {
    setUpdateEncoders(&serializeUpdateLength, &serializeUpdateResource);
}

void serializeUpdateLength(const UpdateLengthDevicePellon& value, std::vector<uint8_t>& out,
                           const GlobalState&) {
    const char* name = lookUpImage(value.kind, value.resource);
    if (name == nullptr) {
        return;
    }
    const uint64_t length = value.resource->uncompressedLength();
    // The length goes out as one little-endian 32-bit word.
    appendLE<uint32_t>(out, static_cast<uint32_t>(length));
    QV_LOG(status) << "Setting " << name << " resource size " << length;
}

void serializeUpdateResource(const UpdateResourceDevicePellon& value, std::vector<uint8_t>& out,
                             const GlobalState&) {
    if (lookUpImage(value.kind, value.resource) != nullptr &&
        !appendResourceImage(*value.resource, resourceKey(), out)) {
        // The cached record is dropped only for a refused image; a kind without an image or a
        // missed lookup has already cleared it.
        value.resource.reset();
    }
}

bool appendResourceImage(Resource& resource, const std::string& key, std::vector<uint8_t>& out) {
    std::vector<uint8_t> image;
    bool complete = false;
    {
        auto guard = resource.lock();
        if (!resource.open(key)) {
            QV_LOG(error) << "Failed to validate resource " << resource.name();
            return false;
        }
        // Read right after open under the same lock, because open loads the read state that this
        // read consumes.
        complete = resource.read(image);
    }
    const uint64_t expected = resource.uncompressedLength();
    if (!complete) {
        QV_LOG(error) << "Failed to decompress resource " << resource.name() << " (" << image.size()
                      << " of " << expected << " bytes inflated), no update possible";
        return false;
    }
    if (image.size() != expected) {
        QV_LOG(error)
            << "Calculated resource size does not correspond to stored uncompressed size ("
            << image.size() << " instead of " << expected << " bytes of resource "
            << resource.name() << "), no update possible";
        return false;
    }
    // Rounds up to a multiple of 4: 4097 bytes become (4097 + 3) / 4 * 4 = 4100, so 3 zero bytes
    // are added.
    const std::size_t padded = (image.size() + 3) / 4 * 4;
    if (padded != image.size()) {
        QV_LOG(warning) << "Resource of size " << image.size()
                        << " is not 4 byte aligned, padding to " << padded;
        image.resize(padded, 0);
    }
    out.insert(out.end(), image.begin(), image.end());
    // The 16-bit trailer is widened to a full 32-bit little-endian word after the padded image.
    appendLE<uint32_t>(out, resource.trailer());
    return true;
}

}  // namespace talvo
