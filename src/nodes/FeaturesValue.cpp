#include "nodes/FeaturesValue.h"

#include <cstring>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"

namespace talvo {

namespace {
// Shorter data is kept as words only; a full feature list is at least this long.
constexpr uint64_t kMinParsedBytes = 3200;
}  // namespace

FeaturesDeviceVorn::FeaturesDeviceVorn(uint64_t ts, const uint8_t* bytes, uint64_t length)
    : timestamp(ts) {
    QV_LOG(status) << "Got a feature list with length " << length;
    if (length % 4 != 0) {
        QV_THROW(QVIOInternalException("Illegal length of FeaturesDeviceVorn."));
    }
    words.resize(length / 4);
    if (length != 0) {
        std::memcpy(words.data(), bytes, length);
    }
    if (length >= kMinParsedBytes) {
        list.parseRange(words.data(), words.data() + words.size());
    }
}

}  // namespace talvo
