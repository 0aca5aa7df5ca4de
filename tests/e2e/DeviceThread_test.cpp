// The instrument device thread against the instrument simulator on loopback, over the network
// transport: connect, streamed samples, requests answered by the instrument, lost packages,
// a lost connection and a stop; and an instrument connected by the server core's own factory.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "devices/DeviceConnect.h"
#include "devices/qvAsyncDevice.h"
#include "devices/qvAsyncDeviceImpl.h"
#include "foundation/ThreadExceptionRelay.h"
#include "io/DeviceID_TCP.h"
#include "io/PortMap.h"
#include "io/ServerOptions.h"
#include "server/qvAsyncServer.h"
#include "server/qvAsyncSession.h"
#include "support/FakeDeviceDiscovery.h"
#include "support/FakePlatform.h"
#include "support/FreeUdpPort.h"
#include "support/InstrumentSimulator.h"
#include "support/LogCapture.h"
#include "support/SimulatedInstrument.h"
#include "support/TestDevice.h"
#include "support/TestPlatform.h"
#include "support/WaitUntil.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<DeviceID_TCP> identityOf(const test::InstrumentSimulator& sim,
                                         const std::shared_ptr<PortMap>& ports) {
    auto id = std::make_shared<DeviceID_TCP>(boost::asio::ip::address_v4::loopback(), sim.tcpPort(),
                                             ports);
    id->info.serial = 1234;
    return id;
}

// One instrument device on the test platform over the simulator.
using Instrument = test::SimulatedInstrument;

TEST(DeviceThreadE2ETest, StreamsAnswersCountsLossAndStops) {
    Instrument instrument;
    auto& sim = instrument.sim;
    ASSERT_TRUE(test::waitUntil([&] { return instrument.device->isConnected(); }));
    auto session = instrument.device->createSession();
    ASSERT_TRUE(session);
    session->setDevice(instrument.device);

    // Samples of the streaming demodulator reach its subscribers.
    instrument.device->subscribe("/dev1234/demods/0/sample", *session);
    EXPECT_TRUE(instrument.readUntil(*session, [](const NodeMap& map) {
        auto node = map.find(impl::kDemodSampleNodeBase);
        return node != map.end() && !node->second->isEmpty();
    }));

    // Get, waiting set and sync are answered by the instrument.
    sim.setRegister(0x104, 0x42);
    EXPECT_EQ(instrument.device->get("/dev1234/regs/1", *session)->getDouble(), 0x42);
    EXPECT_EQ(instrument.device->setDouble("/dev1234/regs/0", 7, true, *session), 7.0);
    EXPECT_EQ(sim.registerValue(0x100), 7u);
    EXPECT_NO_THROW(instrument.device->sync(*session));

    // PACKETSLOST follows the packages the instrument's stream lost.
    instrument.device->subscribe("/dev1234/stats/datastream/packetslost", *session);
    sim.dropEvery(7);
    ASSERT_TRUE(sim.waitFor([](const test::SimStats& s) { return s.data.dropped >= 3; }, 10000ms));
    sim.dropEvery(0);
    const uint64_t dropped = sim.stats().data.dropped;
    EXPECT_TRUE(instrument.readUntil(*session,
                                     [&](const NodeMap& map) {
                                         auto node = map.find(0xF0002218);
                                         return node != map.end() && !node->second->isEmpty() &&
                                                node->second->getDouble() ==
                                                    static_cast<double>(dropped);
                                     }))
        << "dropped " << dropped;

    // Stop: the instrument is told the host has gone before the connection closes.
    ASSERT_TRUE(test::stopAndWait(*instrument.device));
    ASSERT_TRUE(sim.waitFor([](const test::SimStats& s) { return s.closedByHost; }, 10000ms));
    bool released = false;
    for (const test::SimRequest& request : sim.requests()) {
        if (!request.block.isRead() && request.block.address() == impl::kHostStateAddress &&
            request.block.payload.size() == 4 && request.block.payload[0] == 0) {
            released = true;
        }
    }
    EXPECT_TRUE(released);
}

TEST(DeviceThreadE2ETest, ClosedConnectionEndsTheThread) {
    test::LogCapture log;
    Instrument instrument;
    ASSERT_TRUE(test::waitUntil([&] { return instrument.device->isConnected(); }));
    instrument.sim.closeTcp();
    EXPECT_TRUE(log.waitFor(
        "Lost TCP/IP socket connection (Remote error 2 during waitAsync() of read.).", 10s));
    EXPECT_TRUE(test::waitUntil([&] { return instrument.device->isFinished(); }));
    EXPECT_TRUE(instrument.device->hasError());
}

// The server core connects a listed network instrument with its own factory, on the Selvane
// platform of the instrument's feature list.
TEST(DeviceThreadE2ETest, ServerConnectsAListedInstrument) {
    test::SimulatorConfig config;
    std::vector<uint8_t> list =
        test::simEncodeFeatureList(test::referenceFeatures(1, kMinFirmwareRevisionSelvane));
    list.resize(std::max<std::size_t>(list.size(), impl::kFeatureListBytes), 0);
    config.featureList = list;
    test::InstrumentSimulator sim(config);
    sim.start();
    auto ports = std::make_shared<PortMap>(test::freeUdpPort());
    ServerOptions options;
    auto server = std::make_unique<qvAsyncServer>(&options, programInstrumentFactory(),
                                                  std::make_shared<test::FakeDiscoveryFactory>());
    server->requestQueue().queueConnectRequest(identityOf(sim, ports));
    std::shared_ptr<qvAsyncDevice> device;
    EXPECT_TRUE(test::waitUntil([&] {
        server->updateDevices();
        device = server->findDevice("DEV1234", false);
        return device && device->isConnected();
    }));
    if (device) {
        EXPECT_NE(device->listNodes("/dev1234", 0).find("DEMODS"), std::string::npos);
    }
    device.reset();
    server.reset();
    sim.stop();
}

}  // namespace
}  // namespace talvo
