/*
 * Picks and builds the device object for an instrument from its identity, and for Pell-family
 * instruments logs the installed revisions against the built-in ones. Non-Pell families never call
 * the link factory. Each Pell path gets its updater link through makeLink, which turns a missing
 * factory or an empty link into an exception. The options overload supplies a factory that makes a
 * new link on each call.
 */
#include "devices/CreateDevice.h"

#include "devices/DeviceDrumel.h"
#include "devices/DeviceDrumelUpdate.h"
#include "devices/DeviceSelvane.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/DeviceID.h"
#include "io/ServerOptions.h"
#include "nodes/DeviceTexts.h"

namespace talvo {

namespace {

std::shared_ptr<DrumelSystemLink> makeLink(const std::shared_ptr<DeviceID>& id,
                                           const DrumelLinkFactory& drumelLink) {
    // An empty factory and a factory that returns null both end in the same QVDeviceException,
    // which names the instrument by its serial.
    std::shared_ptr<DrumelSystemLink> link = drumelLink ? drumelLink() : nullptr;
    if (!link) {
        QV_THROW(QVDeviceException("DEV" + std::to_string(id->getSerial()) +
                                   " cannot be served: no link to the updater process."));
    }
    return link;
}

}  // namespace

std::shared_ptr<DeviceBase> createDevice(std::shared_ptr<DeviceID> id, GlobalState* state,
                                         bool blockFwUpdate, const DrumelLinkFactory& drumelLink) {
    const DeviceInfo info = id->info;
    if (id->uid.family != kFamilyPell)
        return std::make_shared<DeviceSelvane>(std::move(id), state);

    QV_LOG(status) << "Bitstream and firmware installed and available for update";
    QV_LOG(status) << "- Bitstream current: " << info.hwRev << (info.hwFactory ? " (FACTORY)" : "")
                   << ", available: " << kEmbeddedBitstreamRevisionPell;
    QV_LOG(status) << "- Firmware  current: " << info.fwRev << (info.fwFactory ? " (FACTORY)" : "")
                   << ", available: " << kEmbeddedFirmwareRevisionPell;
    // Every Pell branch passes id as a copy. makeLink reads id in the same call, and argument
    // order is unspecified, so moving id could hand makeLink an emptied pointer.
    if (!needsFirmwareUpdate(info))
        return std::make_shared<DeviceDrumel>(id, state, makeLink(id, drumelLink));
    if (blockFwUpdate) {
        QV_LOG(warning) << "Blocked firmware and bitstream update due to flag 'block-fwupdate' set "
                           "at server start.";
        return std::make_shared<DeviceDrumel>(id, state, makeLink(id, drumelLink));
    }
    return std::make_shared<DeviceDrumelUpdate>(id, state, makeLink(id, drumelLink));
}

std::shared_ptr<DeviceBase> createDevice(std::shared_ptr<DeviceID> id, GlobalState* state,
                                         const ServerOptions& options) {
    // Each call of the lambda makes a new UpdaterSystemLink, so every Pell device gets a link of
    // its own.
    return createDevice(std::move(id), state, options.blockFwUpdate,
                        [] { return std::make_shared<UpdaterSystemLink>(); });
}

}  // namespace talvo
