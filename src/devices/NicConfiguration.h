#pragma once
// The network configuration of the system the server runs on, as a Drumel instrument shows and
// changes it through its /SYSTEM/NICS/0 nodes. Nothing here touches the network: every read and
// change is a text command to the updater process (UpdateMessenger.h).
#include <cstdint>
#include <mutex>
#include <string>

#include "devices/UpdateMessenger.h"

namespace talvo {

// One configuration as the updater reports it ("NETCONF --get").
struct NicSettings {
    std::string address;         // IPv4.Address, active
    std::string mask;            // IPv4.Mask
    std::string gateway;         // IPv4.Gateway
    std::string macAddress;      // Ethernet.Address
    int32_t mode = 0;            // IPv4.Mode: 1 for exactly "static", else 0
    std::string defaultAddress;  // IPv4.DefaultAddress, configured
    std::string defaultMask;     // IPv4.DefaultMask
    std::string defaultGateway;  // IPv4.DefaultGateway

    bool operator==(const NicSettings& other) const;
    bool operator!=(const NicSettings& other) const { return !(*this == other); }
};

// Reads the updater's answer to "NETCONF --get": a JSON object whose members are read as texts
// (missing ones as empty texts). Bounded before parsing; on a parse error returns false with the
// parser's message in `error`.
bool parseNicSettings(const std::string& text, NicSettings& settings, std::string& error);

// A dotted quad (groups up to 255) that is neither 0.0.0.0 nor 255.255.255.255.
bool isValidHostAddress(const std::string& text);
// A dotted quad (groups up to 255) other than the text "0.0.0.0" whose one bits are contiguous
// from the top.
bool isValidNetmask(const std::string& text);

// The configuration holder of one Drumel device: polls the updater for the configuration on the
// device thread and passes changes made on other threads to it. One lock guards the stored
// settings and the two flags; no lock is held while a blocking command waits for the updater.
class NicConfiguration {
  public:
    // Creates the client of the polls with its reply queue; an interprocess error leaves the
    // constructor.
    explicit NicConfiguration(UpdaterEndpoint endpoint = {});

    // One non-blocking step of the read cycle: sends "NETCONF --get" when a request is due and
    // looks for its answer. True when the stored settings are to be published: a new
    // configuration arrived, or a refused change asks for the old values to be shown again.
    bool readConfiguration();

    // The settings last read or last requested.
    NicSettings settings() const;

    // Store the text and, when it is a valid address (mask), send it as the default; an invalid
    // text is logged and the settings are read back at the next poll.
    void setDefaultAddress(const std::string& text);
    void setDefaultMask(const std::string& text);
    void setDefaultGateway(const std::string& text);
    // 1 selects a static configuration, every other value DHCP.
    void setStatic(uint32_t value);

    // "NETCONF --set <key> <value>", blocking; a failure is logged and the settings are read back.
    void sendSetting(const std::string& key, const std::string& value);
    // "NETCONF --program": store the configuration, blocking.
    void program();

  private:
    void setDefault(std::string NicSettings::*field, const std::string& text,
                    bool (*valid)(const std::string&), const char* key, const char* refusal);

    UpdaterEndpoint endpoint_;
    mutable std::mutex mutex_;  // guards everything below
    UpdateMessengerClient client_;
    bool requestNeeded_ = true;
    bool readBack_ = false;
    NicSettings settings_;
};

// The system requests of a Drumel instrument, each a blocking command to the updater.
// A non-zero value asks for "CLEANUP".
void requestCleanup(uint32_t value, const UpdaterEndpoint& endpoint = {});
// Any value, 0 included, asks for "PWM <value>".
void requestFanPwm(uint32_t value, const UpdaterEndpoint& endpoint = {});
// A non-zero value asks for "REBOOT".
void requestReboot(uint32_t value, const UpdaterEndpoint& endpoint = {});

}  // namespace talvo
