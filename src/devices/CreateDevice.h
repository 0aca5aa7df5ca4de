#pragma once
// The device thread's choice of platform model for an instrument.
#include <functional>
#include <memory>

#include "devices/DeviceBase.h"
#include "devices/DrumelSystemLink.h"

namespace talvo {

struct ServerOptions;

// Makes the link of a Drumel-platform device to the updater process.
using DrumelLinkFactory = std::function<std::shared_ptr<DrumelSystemLink>()>;

// Pell instruments (family 4): logs the installed and the built-in revisions; a DeviceDrumel when
// both match the built-in images without factory flags, or when the update is blocked
// (`blockFwUpdate`, with a warning); otherwise a DeviceDrumelUpdate. Every other family: a
// DeviceSelvane. Throws QVDeviceException when a Pell instrument gets no Drumel link.
std::shared_ptr<DeviceBase> createDevice(std::shared_ptr<DeviceID> id, GlobalState* state,
                                         bool blockFwUpdate, const DrumelLinkFactory& drumelLink);
// The same with the start options' block-fwupdate flag and the updater link of the program.
std::shared_ptr<DeviceBase> createDevice(std::shared_ptr<DeviceID> id, GlobalState* state,
                                         const ServerOptions& options);

}  // namespace talvo
