#pragma once
// The real server core on an ephemeral loopback port for end-to-end tests: qvAsyncServer with
// its pseudo-device, fake instruments and a fake device listener, client sessions made by
// makeSessionSocket, and a thread that stands in for the server thread: it runs the device
// bookkeeping and, as the real listener does, turns the writes of a device's CONNECT entry into
// connect and disconnect requests and publishes the connected text. The device connect
// procedure's clock is a fake one that its waits advance.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "foundation/ThreadExceptionRelay.h"
#include "io/HandleTCPIP.h"
#include "io/ServerOptions.h"
#include "server/ServerSessionClient.h"
#include "server/qvAsyncServer.h"
#include "support/FakeDeviceDiscovery.h"
#include "support/FakeInstrument.h"
#include "support/ProtocolClient.h"
#include "support/WaitUntil.h"

namespace talvo::test {

class ServerCoreHost {
  public:
    // `factory`: how instruments are made; the fake instruments of `instruments` unless given.
    explicit ServerCoreHost(uint64_t bufferSize = 0x10000, IOTimeouts timeouts = IOTimeouts(),
                            InstrumentFactory factory = InstrumentFactory())
        : bufferSize_(bufferSize),
          timeouts_(timeouts),
          acceptor_(io_,
                    boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        server = std::make_shared<qvAsyncServer>(
            &options, factory ? std::move(factory) : instruments.factory(), discovery);
        timing.now = [this] { return fakeMs.load() * 1'000'000; };
        timing.sleep = [this](std::chrono::milliseconds time) {
            ++connectPauses;
            if (!holdClock) {
                fakeMs += time.count();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        serverThread_ = std::thread([this] {
            while (!stopping_) {
                serverStep();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    ~ServerCoreHost() {
        for (auto& session : sessions) {
            session->stop();
        }
        for (auto& session : sessions) {
            waitUntil([&] { return session->isFinished(); }, std::chrono::seconds(20));
        }
        sessions.clear();
        stopping_ = true;
        serverThread_.join();
        server.reset();
    }

    uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Accepts the client that has connected and starts its session.
    std::shared_ptr<qvAsyncSessionSocket> accept() {
        auto connection = std::make_shared<HandleTCPIP>(timeouts_);
        acceptor_.accept(connection->socket());
        connection->socket().set_option(boost::asio::ip::tcp::no_delay(true));
        auto session = makeSessionSocket(server, &relay, connection, bufferSize_, timing);
        session->start();
        sessions.push_back(session);
        return session;
    }

    // A client that has completed the handshake with this reply line.
    std::unique_ptr<proto::ProtocolClient> connect(
        const std::string& reply = "proto bin v4 r38985") {
        auto client = std::make_unique<proto::ProtocolClient>(port());
        accept();
        client->handshake(reply);
        return client;
    }

    // An instrument the listener shows as visible and available on "1GbE".
    void offerInstrument(uint32_t serial, const std::string& interfaces = "1GbE",
                         bool available = true, const std::string& status = "") {
        FakeDeviceListener& listener = *discovery->listener;
        std::lock_guard<std::mutex> lock(listener.mutex);
        DeviceListJsonEntry& entry = listener.entries[deviceKey(serial)];
        entry.available = available;
        entry.interfaces = interfaces;
        entry.status = status;
        std::string visible;
        for (const auto& known : listener.entries) {
            visible += (visible.empty() ? "" : ",") + known.first;
        }
        listener.update.visibleChanged = true;
        listener.update.visibleText = visible;
    }

    // Queues the instrument's connection and waits until it has joined the devices.
    bool connectInstrument(uint32_t serial) {
        server->requestQueue().queueConnectRequest(std::make_shared<FakeDeviceID>(serial));
        return test::waitUntil(
            [&] { return server->findDevice(deviceKey(serial), false) != nullptr; });
    }

    ServerOptions options;
    std::shared_ptr<FakeDiscoveryFactory> discovery = std::make_shared<FakeDiscoveryFactory>();
    FakeInstrumentFactory instruments;
    std::shared_ptr<qvAsyncServer> server;
    ThreadExceptionRelay relay;  // of the sessions, as the server thread's
    SessionTiming timing;
    std::atomic<int64_t> fakeMs{1'000'000};
    // Pauses of the sessions' connect waits; while the clock is held they leave it as it is.
    std::atomic<uint64_t> connectPauses{0};
    std::atomic<bool> holdClock{false};
    // Whether a CONNECT write reaches the request queue, as the real listener does.
    std::atomic<bool> listenerConnects{true};
    std::vector<std::shared_ptr<qvAsyncSessionSocket>> sessions;  // test thread only

  private:
    void serverStep() {
        server->updateDevices();
        FakeDeviceListener& listener = *discovery->listener;
        const std::string connected = server->requestQueue().readConnectedText();
        std::lock_guard<std::mutex> lock(listener.mutex);
        for (; handledWrites_ < listener.intWrites.size(); ++handledWrites_) {
            const auto& write = listener.intWrites[handledWrites_];
            const std::string suffix = "/CONNECT";
            if (!listenerConnects || write.first.size() <= suffix.size() ||
                write.first.compare(write.first.size() - suffix.size(), suffix.size(), suffix) !=
                    0) {
                continue;
            }
            const std::string key = write.first.substr(0, write.first.size() - suffix.size());
            if (write.second == 0) {
                server->requestQueue().queueDisconnectRequest(key);
            } else {
                server->requestQueue().queueConnectRequest(std::make_shared<FakeDeviceID>(
                    static_cast<uint32_t>(std::stoul(key.substr(3)))));
            }
        }
        if (connected != listener.update.connectedText) {
            listener.update.connectedChanged = true;
            listener.update.connectedText = connected;
        }
    }

    uint64_t bufferSize_;
    IOTimeouts timeouts_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread serverThread_;
    std::atomic<bool> stopping_{false};
    std::size_t handledWrites_ = 0;  // server stand-in thread only
};

}  // namespace talvo::test
