#pragma once
// An instrument device thread on the test platform over the instrument simulator, connected
// through the network transport with the given settings: the simulator, the port map, the
// device's relay and options, its implementation and facade. The device thread starts at once;
// the destructor stops it and then the simulator.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "devices/DemodSampleFanOut.h"
#include "devices/DeviceBase.h"
#include "devices/qvAsyncDevice.h"
#include "devices/qvAsyncDeviceImpl.h"
#include "foundation/ThreadExceptionRelay.h"
#include "io/DeviceID_TCP.h"
#include "io/IOVorn_TCP.h"
#include "io/PortMap.h"
#include "io/ServerOptions.h"
#include "nodes/Node.h"
#include "support/FreeUdpPort.h"
#include "support/InstrumentSimulator.h"
#include "support/TestDevice.h"
#include "support/TestPlatform.h"
#include "support/WaitUntil.h"

namespace talvo::test {

// A network identity on 127.0.0.1 (serial 1234) whose connections use the given transport
// settings.
class TunedDeviceID_TCP : public DeviceID_TCP {
  public:
    TunedDeviceID_TCP(uint16_t port, std::weak_ptr<PortMap> ports, IOVornSettings settings)
        : DeviceID_TCP(boost::asio::ip::address_v4::loopback(), port, std::move(ports)),
          settings_(settings) {
        info.serial = 1234;
    }
    std::shared_ptr<IODeviceBase> createIO() override {
        return std::make_shared<IOVorn_TCP>(std::weak_ptr<DeviceID>(shared_from_this()), settings_);
    }

  private:
    IOVornSettings settings_;
};

// The streamed samples of demodulator 0 in a map a session read.
inline const std::vector<SingleDemodDeviceVorn>& demod0Samples(const NodeMap& map) {
    static const std::vector<SingleDemodDeviceVorn> none;
    auto found = map.find(impl::kDemodSampleNodeBase);
    if (found == map.end()) {
        return none;
    }
    return dynamic_cast<const Node<SingleDemodDeviceVorn>&>(*found->second).pending;
}

// The simulator's sample number (mod 2^16) that a streamed sample carries as its phase.
inline uint16_t sampleNumberOf(const SingleDemodDeviceVorn& sample) {
    return static_cast<uint16_t>(std::lround(sample.phase / phaseResolutionOf()));
}

struct SimulatedInstrument {
    // The simulator serves the test platform's feature list and streams the demodulators of the
    // configuration's mask (demodulator 0 unless told otherwise).
    explicit SimulatedInstrument(SimulatorConfig config = SimulatorConfig(),
                                 IOVornSettings settings = IOVornSettings(),
                                 DeviceTiming timing = quickDisconnect())
        : sim(prepare(std::move(config))) {
        sim.start();
        ports = std::make_shared<PortMap>(freeUdpPort());
        impl = std::make_shared<impl::qvAsyncDeviceImpl>(
            "Device", &relay, options,
            std::make_shared<TunedDeviceID_TCP>(sim.tcpPort(), ports, settings),
            testPlatformFactory(), timing);
        device = std::make_shared<qvAsyncDevice>(impl);
        device->start();
    }
    ~SimulatedInstrument() {
        stopAndWait(*device);
        device.reset();
        impl.reset();
        sim.stop();
    }
    static SimulatorConfig prepare(SimulatorConfig config) {
        config.featureList = testPlatformFeatures();
        return config;
    }
    static DeviceTiming quickDisconnect() {
        DeviceTiming timing;
        timing.disconnectWaitNs = 50'000'000;
        return timing;
    }

    // A session of the device once it has connected, tied to the facade; empty when it did not
    // connect or made no session.
    std::shared_ptr<SessionDataImpl> session() {
        if (!waitUntil([&] { return device->isConnected(); })) {
            return nullptr;
        }
        std::shared_ptr<SessionDataImpl> made = device->createSession();
        if (made) {
            made->setDevice(device);
        }
        return made;
    }

    // Reads the session until `done` holds for one of the maps read (bounded).
    bool readUntil(SessionDataImpl& session, const std::function<bool(const NodeMap&)>& done) {
        NodeMap map;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            session.read(map);
            if (done(map)) {
                return true;
            }
        }
        return false;
    }

    InstrumentSimulator sim;
    std::shared_ptr<PortMap> ports;
    ServerOptions options;
    ThreadExceptionRelay relay;
    std::shared_ptr<impl::qvAsyncDeviceImpl> impl;
    std::shared_ptr<qvAsyncDevice> device;
};

// The sample numbers of demodulator 0 that a session of the instrument reads, in arrival order.
class SampleNumbers {
  public:
    SampleNumbers(SimulatedInstrument& instrument, SessionDataImpl& session)
        : instrument_(instrument), session_(session) {}

    // Reads until `more` further samples arrived; false when the device disconnected first or
    // after the read bound.
    bool readMore(std::size_t more) {
        const std::size_t target = numbers_.size() + more;
        return readWhile([&] { return numbers_.size() < target; });
    }
    // Reads until a sample numbered `number` or later (modulo 2^16) arrived.
    bool readUntilNumber(uint16_t number) {
        return readWhile(
            [&] { return numbers_.empty() || static_cast<int16_t>(numbers_.back() - number) < 0; });
    }
    // Samples whose number does not follow the one before.
    std::size_t gaps() const {
        std::size_t count = 0;
        for (std::size_t i = 1; i < numbers_.size(); ++i) {
            count += numbers_[i] != static_cast<uint16_t>(numbers_[i - 1] + 1) ? 1 : 0;
        }
        return count;
    }
    std::size_t size() const { return numbers_.size(); }

  private:
    bool readWhile(const std::function<bool()>& wanting) {
        instrument_.readUntil(session_, [&](const NodeMap& map) {
            for (const SingleDemodDeviceVorn& sample : demod0Samples(map)) {
                numbers_.push_back(sampleNumberOf(sample));
            }
            return !wanting() || !instrument_.device->isConnected();
        });
        return !wanting() && instrument_.device->isConnected();
    }

    SimulatedInstrument& instrument_;
    SessionDataImpl& session_;
    std::vector<uint16_t> numbers_;
};

}  // namespace talvo::test
