/*
 * Carries out a client's device connect and disconnect through the "/qv/devices/" nodes, and both
 * first raise a not-visible exception for a serial missing from the visible list. Connect reads
 * the device's interface, availability and connected state and waits out a not-ready status. It
 * then checks that the interface is offered, and either accepts an existing connection on the same
 * interface or sets interface and connect and polls the connected list. Disconnect only sets
 * connect to 0.
 */
#include "server/DeviceConnectProcedure.h"

#include <boost/algorithm/string/predicate.hpp>

#include "foundation/QVException.h"
#include "server/SessionRequest.h"

namespace talvo {

namespace {

const std::string kDevices = "/qv/devices/";

bool isVisible(DeviceConnectAccess& access, const std::string& serial) {
    return listContains(access.text(kDevices + "visible"), serial);
}

bool isConnected(DeviceConnectAccess& access, const std::string& serial) {
    return listContains(access.text(kDevices + "connected"), serial);
}

[[noreturn]] void notVisible(const std::string& serial) {
    QV_THROW(QVDeviceNotVisibleException("Device '" + serial + "' is not visible."));
}

}  // namespace

void connectDevice(DeviceConnectAccess& access, const std::string& serial,
                   const std::string& interfaceName, const DeviceConnectTimes& times) {
    if (!isVisible(access, serial)) {
        notVisible(serial);
    }
    const std::string device = kDevices + serial + "/";
    // The interface and connected state are read once here, before any waiting, and the checks
    // below use these values.
    const std::string currentInterface = access.text(device + "interface");
    const bool connected = isConnected(access, serial);
    const double available = access.number(device + "available");

    // Only an unavailable, unconnected device is polled. The loop stops at any status other than
    // "Device not yet ready". If statusWait runs out, nothing is raised and the interface check
    // still runs.
    if (available == 0 && !connected) {
        const auto start = access.now();
        while (access.now() - start < times.statusWait) {
            const std::string status = access.text(device + "status");
            if (status == "Please upgrade device FW") {
                QV_THROW(QVDeviceFWException("Device needs FW upgrade."));
            }
            if (boost::algorithm::starts_with(status, "In use by ")) {
                QV_THROW(QVDeviceInUseException("Device '" + serial + "' " + status + "."));
            }
            if (status != "Device not yet ready") {
                break;
            }
            access.sleep(times.pollStep);
        }
    }

    if (!listContains(access.text(device + "interfaces"), interfaceName)) {
        QV_THROW(QVDeviceInterfaceException("Interface '" + interfaceName + "' is not available."));
    }

    if (connected) {
        // The names are compared without regard to case, so "ETH" matches "eth".
        if (!boost::algorithm::iequals(currentInterface, interfaceName)) {
            QV_THROW(QVDeviceDifferentInterfaceException(
                "Device '" + serial + "' is already connected to '" + currentInterface + "'."));
        }
        return;
    }

    access.setText(device + "interface", interfaceName);
    access.setNumber(device + "connect", 1);
    const auto start = access.now();
    while (access.now() - start < times.connectWait) {
        if (isConnected(access, serial)) {
            return;
        }
        access.sleep(times.pollStep);
    }
    QV_THROW(QVDeviceConnectionTimeoutException("Connection timeout for device '" + serial +
                                                "' on interface '" + interfaceName + "'."));
}

void disconnectDevice(DeviceConnectAccess& access, const std::string& serial) {
    if (!isVisible(access, serial)) {
        notVisible(serial);
    }
    access.setNumber(kDevices + serial + "/connect", 0);
}

}  // namespace talvo
