#pragma once
// The one way a Drumel-platform device reaches the system it runs on: the network
// configuration kept by the updater process (read continuously, changed setting by setting,
// stored on request) and the clean-up, fan and reboot requests. The implementation talks to
// the updater process; tests use a recording fake.
#include <cstdint>
#include <string>

#include "devices/NicConfiguration.h"

namespace talvo {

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

    // System requests with the value reported for the request register (the implementation
    // decides which values act and logs failures).
    virtual void requestCleanup(uint32_t value) = 0;
    virtual void requestFanPwm(uint32_t value) = 0;
    virtual void requestReboot(uint32_t value) = 0;
};

// The link through the updater process: a NicConfiguration and the blocking system requests.
class UpdaterSystemLink : public DrumelSystemLink {
  public:
    explicit UpdaterSystemLink(UpdaterEndpoint endpoint = {});

    bool readConfiguration() override { return nic_.readConfiguration(); }
    NicSettings settings() const override { return nic_.settings(); }
    void setDefaultAddress(const std::string& text) override { nic_.setDefaultAddress(text); }
    void setDefaultMask(const std::string& text) override { nic_.setDefaultMask(text); }
    void setDefaultGateway(const std::string& text) override { nic_.setDefaultGateway(text); }
    void setStatic(uint32_t value) override { nic_.setStatic(value); }
    void program() override { nic_.program(); }
    void requestCleanup(uint32_t value) override;
    void requestFanPwm(uint32_t value) override;
    void requestReboot(uint32_t value) override;

  private:
    UpdaterEndpoint endpoint_;
    NicConfiguration nic_;
};

}  // namespace talvo
