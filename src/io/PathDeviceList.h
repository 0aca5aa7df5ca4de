#pragma once
// The update that the USB lists share: every enumerated device path gets a fresh identity; an
// instrument whose current identity nobody else holds is identified anew, one in use keeps its
// identity untouched (and leaves the list once it is marked invalid); a change in the number of
// instruments is logged with both lists' descriptions; then the fresh map replaces the old.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/DeviceID.h"

namespace talvo::impl {

struct PathListUpdate {
    // Makes the fresh identity of a path.
    std::function<std::shared_ptr<DeviceID>(const std::u16string&)> makeIdentity;
    // Reads the instrument into its fresh identity; false drops it from this update.
    // `plugged`: the instrument was not in the list before.
    std::function<bool(DeviceID& fresh, bool plugged)> identify;
    // Logs that the current identity `old` is held by the list alone (`uses` is 1).
    std::function<void(const DeviceID& old, long uses)> logUnused;
    // Logs that `old` is held elsewhere too; may be empty.
    std::function<void(const DeviceID& old, long uses)> logUsed;
};

// Identifies one instrument of a USB list: `open` it (a QVIOInternalException leaves it out,
// not closed), `read` it (any QVException leaves it out), then `close` it. Failures are logged
// at error when the low 8 bits of `errorRepetitions` are 0, and always counted. `plugged` picks
// the hint of the read failure line. Returns whether the instrument was identified.
bool probeInstrument(uint32_t& errorRepetitions, bool plugged, const std::function<void()>& open,
                     const std::function<void()>& read, const std::function<void()>& close);

void updatePathDevices(std::map<DeviceUID, std::shared_ptr<DeviceID>>& devices,
                       const std::vector<std::u16string>& paths, const PathListUpdate& update);

}  // namespace talvo::impl
