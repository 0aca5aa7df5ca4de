/*
 * Swaps PWA waves member by member, so the bins vectors trade buffers instead of copying their
 * bins.
 */
#include "nodes/RecordValues.h"

#include <utility>

namespace talvo {

void swap(PwaDeviceVorn& a, PwaDeviceVorn& b) noexcept {
    using std::swap;
    swap(a.timestamp, b.timestamp);
    swap(a.header, b.header);
    swap(a.bins, b.bins);
    swap(a.completionValue, b.completionValue);
    swap(a.flags, b.flags);
    swap(a.completionByte, b.completionByte);
    swap(a.framesReceived, b.framesReceived);
}

}  // namespace talvo
