#pragma once
// The one way a Drumel-platform device reaches the system it runs on: the network
// configuration kept by the updater process (read continuously, changed setting by setting,
// stored on request) and the clean-up, fan and reboot requests. The implementation talks to
// the updater process; tests use a recording fake.
#include <cstdint>
#include <string>

namespace talvo {

// One network configuration: the active settings and the configured defaults.
struct NicSettings {
    std::string address;
    std::string mask;
    std::string gateway;
    std::string macAddress;
    int32_t mode = 0;  // 1 static, 0 otherwise
    std::string defaultAddress;
    std::string defaultMask;
    std::string defaultGateway;
};

bool operator==(const NicSettings& a, const NicSettings& b);
bool operator!=(const NicSettings& a, const NicSettings& b);

class DrumelSystemLink {
  public:
    virtual ~DrumelSystemLink() = default;

    // One non-blocking poll; true when settings() is to be (re)published to the nodes.
    virtual bool readConfiguration() = 0;
    // The stored settings.
    virtual NicSettings settings() const = 0;

    // Changes of the configuration (each checked and sent by the implementation).
    virtual void setDefaultAddress(const std::string& text) = 0;
    virtual void setDefaultMask(const std::string& text) = 0;
    virtual void setDefaultGateway(const std::string& text) = 0;
    virtual void setStatic(uint32_t value) = 0;
    // Stores the configuration.
    virtual void program() = 0;

    // System requests; false when the request failed.
    virtual bool cleanup() = 0;
    virtual bool setFanPwm(uint32_t value) = 0;
    virtual bool reboot() = 0;
};

}  // namespace talvo
