// link: talvo_server
// Dispatches one arbitrary decoded request into the real server core, without a socket: the
// pseudo-device, one fake instrument (DEV1234) and a fake device listener, one client whose
// device connect waits run on a clock that jumps a second per look. Nothing may escape the
// dispatcher; every answer must be well-formed and carry the request's reference (the checks of
// SessionAnswerCheck.h). Input as described there; the seeds are those of session_dispatch.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "SessionAnswerCheck.h"
#include "io/ServerOptions.h"
#include "server/ServerSessionClient.h"
#include "server/qvAsyncServer.h"
#include "support/FakeDeviceDiscovery.h"
#include "support/FakeInstrument.h"

namespace {

using namespace talvo;

// Made at the first input and torn down at exit, before the logging it uses.
struct Core {
    Core() {
        server = std::make_shared<qvAsyncServer>(&options, instruments.factory(), discovery);
        server->requestQueue().queueConnectRequest(std::make_shared<test::FakeDeviceID>(1234));
        for (int i = 0; i < 5000 && !server->findDevice("DEV1234", false); ++i) {
            server->updateDevices();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fuzz::check(server->findDevice("DEV1234", false) != nullptr);
        SessionTiming timing;
        timing.now = [this] { return nowNs += 1'000'000'000; };
        timing.sleep = [](std::chrono::milliseconds) {};
        client = std::make_shared<ServerSessionClient>(server, timing);
        client->createSessions();
    }
    ~Core() {
        client.reset();
        server.reset();
    }

    ServerOptions options;
    std::shared_ptr<test::FakeDiscoveryFactory> discovery =
        std::make_shared<test::FakeDiscoveryFactory>();
    test::FakeInstrumentFactory instruments;
    std::shared_ptr<qvAsyncServer> server;
    int64_t nowNs = 0;
    std::shared_ptr<ServerSessionClient> client;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Core core;
    fuzz::FuzzRequest input;
    if (!input.parse(data, size)) {
        return 0;
    }
    SessionDataPush push(0x8000, input.protocolV4());
    SessionDispatcher dispatcher(*core.client, *core.client, push, 0x8000, input.protocolV4());
    fuzz::dispatchAndCheck(dispatcher, input.request);
    // The listener keeps what clients wrote to the device entries: keep it small.
    test::FakeDeviceListener& listener = *core.discovery->listener;
    std::lock_guard<std::mutex> lock(listener.mutex);
    listener.intWrites.clear();
    listener.stringWrites.clear();
    return 0;
}
