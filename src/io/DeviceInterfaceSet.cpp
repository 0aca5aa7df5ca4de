/*
 * Holds the out-of-line parts of the USB interface walk: the loop that reads interface paths by
 * index and passes each readable one to a callback, plus the log line and the throw used by the
 * openDeviceInterface template.
 */
#include "io/DeviceInterfaceSet.h"

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"

namespace talvo::impl {

bool walkDeviceInterfaces(const std::function<int(uint32_t, std::u16string&)>& interfacePath,
                          const std::function<bool(uint32_t, const std::u16string&)>& onInterface) {
    // Success hands the path to the callback and stops on true. A failure advances the index
    // before anything else, so the log shows the next index and the limit test uses it.
    uint32_t index = 0;
    for (;;) {
        std::u16string path;
        const int error = interfacePath(index, path);
        if (error == platform::winerror::kSuccess) {
            if (onInterface(index, path)) {
                return true;
            }
            // Only the success path reaches this line. Its continue skips the limit check, so
            // successful indexes never trigger the throw, even past 1000.
            ++index;
            continue;
        }
        ++index;
        if (error == platform::winerror::kNoMoreItems) {
            return false;
        }
        QV_LOG(error) << "Could not enumerate a device " << index
                      << " with correct GUID. This might be the result of a device disconnect or "
                         "a device problem. "
                      << "Please report this problem if the issue persists.";
        // A failure at index 999 makes the index 1000 and throws. A failure at index 5 only logs
        // and moves on to 6.
        if (index >= kEnumerationLimit) {
            QV_THROW(QVIOInternalException("Serious error during device enumeration."));
        }
    }
}

void logInvalidHandle() {
    QV_LOG(error) << "Invalid handle detected. "
                  << "Was the device disconnected?";
}

void throwDeviceNotFound() {
    QV_THROW(QVIOInternalException(
        "The specified device could not be found. Was it disconnected meanwhile?"));
}

}  // namespace talvo::impl
