/*
 * Sends the updater link's system requests through the free talvo functions of the same names,
 * passing the stored endpoint. The configuration calls are inline forwards to the
 * NicConfiguration.
 */
#include "devices/DrumelSystemLink.h"

#include <utility>

namespace talvo {

// endpoint_ is declared before nic_, so it copies the endpoint before nic_ takes it by move.
UpdaterSystemLink::UpdaterSystemLink(UpdaterEndpoint endpoint)
    : endpoint_(endpoint), nic_(std::move(endpoint)) {}

void UpdaterSystemLink::requestCleanup(uint32_t value) {
    // Qualified with talvo:: so the call reaches the free function rather than this member.
    talvo::requestCleanup(value, endpoint_);
}

void UpdaterSystemLink::requestFanPwm(uint32_t value) {
    talvo::requestFanPwm(value, endpoint_);
}

void UpdaterSystemLink::requestReboot(uint32_t value) {
    talvo::requestReboot(value, endpoint_);
}

}  // namespace talvo
