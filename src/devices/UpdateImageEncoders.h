#pragma once
// Device bytes of the firmware update values of Pell instruments, made from the embedded update
// images: the image length word, and the image itself padded to whole words and followed by its
// trailer word. The node tree calls them through the encoders installed here.
#include <cstdint>
#include <string>
#include <vector>

namespace talvo {

class Resource;
struct GlobalState;
struct UpdateLengthDevicePellon;
struct UpdateResourceDevicePellon;

// Installs the two serializations below as the node tree's update encoders. The device layer
// calls it before an instrument can enter update mode; calling it again does no harm.
void installUpdateEncoders();

// Kind 1 (bitstream) or 2 (firmware): appends the image's uncompressed length as one
// little-endian word. Other kinds append nothing. Caches the record found in the value.
void serializeUpdateLength(const UpdateLengthDevicePellon& value, std::vector<uint8_t>& out,
                           const GlobalState& state);

// Kind 1 or 2: appends the image of that kind (see appendResourceImage), opened with the
// built-in key. Other kinds, a missing image and an image that cannot be produced append
// nothing. Caches the record found in the value, and drops it when the image was refused.
void serializeUpdateResource(const UpdateResourceDevicePellon& value, std::vector<uint8_t>& out,
                             const GlobalState& state);

// Opens and reads the record under its lock and appends the image, zero-padded to a multiple of
// 4 bytes, then the trailer value as a little-endian word. An image that fails its digest check,
// cannot be inflated completely or whose size differs from the table's uncompressed length is
// not produced: the error is logged, nothing is appended and the result is false.
bool appendResourceImage(Resource& resource, const std::string& key, std::vector<uint8_t>& out);

}  // namespace talvo
