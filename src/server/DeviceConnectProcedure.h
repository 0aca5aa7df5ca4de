#pragma once
// A client's device connect and disconnect requests. They work through the server pseudo-device's
// "/qv/devices" nodes as any client could: read the visible and connected lists and the device's
// entries, then ask for the connection by setting the device's interface and connect nodes, and
// wait for the device to show up among the connected ones. Failures are raised as the exception
// whose code the session answers.

#include <chrono>
#include <string>

namespace talvo {

// The pseudo-device's nodes as the procedures read and set them, and the clock they wait on.
class DeviceConnectAccess {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~DeviceConnectAccess() = default;
    virtual std::string text(const std::string& path) = 0;
    virtual double number(const std::string& path) = 0;
    // Sets without waiting for the device.
    virtual void setText(const std::string& path, const std::string& value) = 0;
    virtual void setNumber(const std::string& path, double value) = 0;
    virtual Clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

struct DeviceConnectTimes {
    // How long a device that is not yet available may report "Device not yet ready".
    std::chrono::milliseconds statusWait{20000};
    // How long a requested connection may take to show in the connected list.
    std::chrono::milliseconds connectWait{15000};
    std::chrono::milliseconds pollStep{100};
};

// Connects `serial` on `interfaceName`, or checks that it is connected there already.
void connectDevice(DeviceConnectAccess& access, const std::string& serial,
                   const std::string& interfaceName,
                   const DeviceConnectTimes& times = DeviceConnectTimes());

// Asks for `serial` to be disconnected; does not wait for it to go.
void disconnectDevice(DeviceConnectAccess& access, const std::string& serial);

}  // namespace talvo
