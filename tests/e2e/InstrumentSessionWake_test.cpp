// A client with a session on an instrument, against the real server core: the instrument's data
// loop waits for input far longer than the test waits, so every request of the client that is
// answered at all was answered because the client's work woke that loop, not because a pass
// came round by itself.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "devices/qvAsyncDevice.h"
#include "devices/qvAsyncDeviceImpl.h"
#include "support/DeviceHarness.h"
#include "support/ProtocolClient.h"
#include "support/ServerCoreHost.h"
#include "support/TestPlatform.h"
#include "support/WaitUntil.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using namespace test::proto;

// Makes real instrument device threads over scripted I/O (the test platform's node tree).
struct ScriptedInstruments {
    InstrumentFactory factory() {
        return [this](ThreadExceptionRelay* relay, const ServerOptions* options,
                      std::shared_ptr<DeviceID> found) -> std::shared_ptr<qvAsyncDevice> {
            auto id = std::make_shared<test::TestDeviceID>(2, kFamilyVorn, found->getSerial());
            DeviceTiming timing;
            timing.disconnectWaitNs = 1'000'000;
            auto impl = std::make_shared<impl::qvAsyncDeviceImpl>(
                "Device", relay, *options, id, test::testPlatformFactory(), timing);
            for (test::ScriptedRecord& block : test::featureBlocks(test::testPlatformFeatures())) {
                id->io->queueBatch({std::move(block)});
            }
            std::lock_guard<std::mutex> lock(mutex);
            io = id->io;
            return std::make_shared<qvAsyncDevice>(impl);
        };
    }
    std::shared_ptr<test::ScriptedIODevice> last() {
        std::lock_guard<std::mutex> lock(mutex);
        return io;
    }
    std::mutex mutex;
    std::shared_ptr<test::ScriptedIODevice> io;
};

std::size_t scalingReads(const test::ScriptedIODevice& io) {
    std::size_t n = 0;
    for (const test::WrittenRequest& w : io.writes()) {
        n += (w.address == test::kTestScalingAddress && w.mode == REQUEST_READ) ? 1 : 0;
    }
    return n;
}

// Between two requests the client's session thread asks each of its devices for the data
// collected meanwhile and waits for every hand-over. Gets of server nodes are therefore answered
// only as fast as the instrument's loop hands over.
TEST(InstrumentSessionWake, ServerNodeGetsNeverWaitForTheInstrumentsLoop) {
    ScriptedInstruments instruments;
    test::ServerCoreHost host(0x10000, IOTimeouts(), instruments.factory());
    ASSERT_TRUE(host.connectInstrument(1234));
    std::shared_ptr<test::ScriptedIODevice> io = instruments.last();
    ASSERT_TRUE(io);
    // Each answer must come within 3 s; the loop's waits last 100 s.
    ProtocolClient client(host.port(), 3s);
    host.accept();
    client.handshake("proto bin v4 r38985");
    // The client's session on the instrument exists once it has asked for its scaling.
    ASSERT_TRUE(test::waitUntil([&] { return scalingReads(*io) == 1; }));
    io->waitLikeASocket(100'000'000'000);
    const test::ShortWaitsAtExit shortWaits(*io);
    ASSERT_TRUE(test::waitUntil([&] { return io->waiting(); }));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        std::vector<Message> answers;
        ASSERT_NO_THROW(answers = client.call(kGet, "/qv/about/revision"));
        ASSERT_EQ(2u, answers.size());
        EXPECT_EQ(38985, decodeDataRecord(answers[1]).entries.at(0).integer);
    }
    // The same holds for a subscription and the data it brings.
    ASSERT_NO_THROW(client.call(kSubscribe, "/dev1234/server/refreshes"));
    ASSERT_NO_THROW(client.call(kGet, "/qv/about/revision"));
    EXPECT_GE(io->wokenWaits(), 5u);
}

}  // namespace
}  // namespace talvo
