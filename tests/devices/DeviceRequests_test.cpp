// Requests of client threads into a running instrument device thread: gets, waiting sets,
// syncs, sample gets, session creation, and four clients at once.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/DeviceConnect.h"
#include "devices/qvAsyncDeviceImpl.h"
#include "foundation/QVException.h"
#include "support/DeviceHarness.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"
#include "support/SimWire.h"
#include "support/TestPlatform.h"
#include "support/WaitUntil.h"

namespace talvo {
namespace {

using test::DeviceHarness;
using test::ScriptedIODevice;
using test::ScriptedRecord;
using test::wordBytes;
using test::WrittenRequest;

// An instrument with a register file: reads answer from it, writes with a reference store
// their words and answer them, halving every double written to 0x110 (the instrument's own
// limit), so a waiting set can tell the confirmed value from the requested one.
struct Registers {
    void install(ScriptedIODevice& io,
                 ScriptedIODevice::Answer answer = ScriptedIODevice::Answer::now) {
        io.setResponder(
            [this](const WrittenRequest& request, ScriptedRecord& reply) {
                std::lock_guard<std::mutex> lock(mutex);
                reply.address = request.address;
                reply.timeStamp = ++stamp;
                if (request.mode == REQUEST_READ) {
                    for (uint32_t i = 0; i < std::max<uint32_t>(request.count, 1); ++i) {
                        const uint32_t word = words[request.address + 4 * i];
                        for (int shift = 0; shift < 32; shift += 8) {
                            reply.payload.push_back(static_cast<uint8_t>(word >> shift));
                        }
                    }
                    return true;
                }
                reply.payload = request.data;
                if (request.address == 0x110 && reply.payload.size() == 8) {
                    double value = 0;
                    std::memcpy(&value, reply.payload.data(), 8);
                    value /= 2;
                    std::memcpy(reply.payload.data(), &value, 8);
                }
                return true;
            },
            answer);
    }
    std::mutex mutex;
    std::map<uint32_t, uint32_t> words;
    int64_t stamp = 5000;
};

ScriptedRecord demodRecord(int64_t timeStamp, uint16_t mask) {
    test::SimDemodHead head;
    head.timeStamp = timeStamp;
    head.mask = mask;
    std::vector<test::SimDemodWords> demods;
    for (unsigned d = 0; d < 8; ++d) {
        if ((mask >> d) & 1) {
            demods.push_back(test::simStreamedSample(static_cast<uint64_t>(timeStamp), d));
        }
    }
    ScriptedRecord r;
    r.address = impl::kDemodRecordAddress;
    r.payload = test::simEncodeDemodRecord(head, demods);
    r.timeStamp = timeStamp;
    r.second = true;
    return r;
}

std::size_t countWrites(ScriptedIODevice& io, uint32_t address, RequestMode_enum mode) {
    std::size_t n = 0;
    for (const WrittenRequest& w : io.writes()) {
        n += (w.address == address && w.mode == mode) ? 1 : 0;
    }
    return n;
}

class DeviceRequestsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        regs.words[0x104] = 0x55;
        regs.words[test::kTestScalingAddress] = 0;
        regs.words[test::kTestStatusAddress] = 1;
        regs.install(h.io());
        ASSERT_TRUE(h.start());
        session = h.device->createSession();
        ASSERT_TRUE(session);
        session->setDevice(h.device);
    }

    test::LogCapture log;
    Registers regs;
    DeviceHarness h{kFamilyVorn, false};
    std::shared_ptr<SessionDataImpl> session;
};

TEST(DeviceReferenceTest, WrapsPastZero) {
    DeviceHarness h;
    for (uint32_t i = 1; i < 0xFFFE; ++i) {
        ASSERT_EQ(h.impl->nextReference(), i);
    }
    EXPECT_EQ(h.impl->nextReference(), 0xFFFE);
    EXPECT_EQ(h.impl->nextReference(), 0xFFFF);
    EXPECT_EQ(h.impl->nextReference(), 1);
}

TEST_F(DeviceRequestsTest, NewSessionReadsItsScaling) {
    // Subscribed and asked for once; the read goes out with a reference of its own.
    EXPECT_TRUE(test::waitUntil(
        [&] { return countWrites(h.io(), test::kTestScalingAddress, REQUEST_READ) == 1; }));
    for (const WrittenRequest& w : h.io().writes()) {
        if (w.address == test::kTestScalingAddress) {
            EXPECT_NE(w.id, 0);
        }
    }
}

TEST_F(DeviceRequestsTest, GetReadsOnceThenAnswersFromTheDevice) {
    auto node = h.device->get("/dev1234/regs/1", *session);
    EXPECT_EQ(node->getDouble(), 0x55);
    EXPECT_EQ(countWrites(h.io(), 0x104, REQUEST_READ), 1u);
    const auto writes = h.io().writes();
    // The reply went into the device's own node: the next get needs no I/O.
    node = h.device->get("/dev1234/regs/1", *session);
    EXPECT_EQ(node->getDouble(), 0x55);
    EXPECT_EQ(countWrites(h.io(), 0x104, REQUEST_READ), 1u);
}

TEST_F(DeviceRequestsTest, GetTimeoutFreesTheSlot) {
    regs.install(h.io(), ScriptedIODevice::Answer::never);
    session->readTimeout = 1;
    test::expectThrowText<QVIOException>([&] { h.device->get("/dev1234/regs/2", *session); },
                                         "Timeout during get on path: /dev1234/regs/2");
    uint16_t reference = 0;
    for (const WrittenRequest& w : h.io().writes()) {
        if (w.address == 0x108) {
            reference = w.id;
        }
    }
    ASSERT_NE(reference, 0);
    {
        std::lock_guard<std::mutex> lock(session->requestLock);
        EXPECT_FALSE(session->requestWaiting);
    }
    // The late reply changes no request; the next get is served as usual.
    ScriptedRecord late;
    late.address = 0x108 | kSeqAddressAnswer;
    late.id = reference;
    late.payload = wordBytes({77});
    h.io().queueBatch({late});
    const uint64_t polls = h.io().pollCount();
    ASSERT_TRUE(test::waitUntil([&] { return h.io().pollCount() > polls + 2; }));
    regs.install(h.io());
    EXPECT_EQ(h.device->get("/dev1234/regs/2", *session)->getDouble(), 77);
}

TEST_F(DeviceRequestsTest, WaitingSetReturnsTheInstrumentsValue) {
    EXPECT_EQ(h.device->setDouble("/dev1234/regs/freq", 5.0, true, *session), 2.5);
    EXPECT_EQ(h.device->setDouble("/dev1234/regs/freq", 7.0, false, *session), 0.0);
    EXPECT_EQ(countWrites(h.io(), 0x110, REQUEST_WRITE), 2u);
    test::expectThrowText<QVReadOnlyException>(
        [&] { h.device->setDouble("/dev1234/regs/readonly", 1, false, *session); },
        "The path /DEV1234/REGS/READONLY is read-only.");
}

TEST_F(DeviceRequestsTest, WildcardSetsKeepTheRawRule) {
    struct Case {
        const char* path;
        std::vector<uint32_t> written;
    };
    const Case cases[] = {
        {"/dev1234/*/*/0", {}},                // only /RAW nodes match
        {"/dev1234/raw/*/0", {0x300, 0x200}},  // path order
        {"/dev1234/*/0", {0x100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::size_t before = h.io().writes().size();
        h.device->setDouble(c.path, 3, false, *session);
        std::vector<uint32_t> written;
        const auto writes = h.io().writes();
        for (std::size_t i = before; i < writes.size(); ++i) {
            if (writes[i].mode == REQUEST_WRITE) {
                written.push_back(writes[i].address);
            }
        }
        EXPECT_EQ(written, c.written);
    }
}

TEST_F(DeviceRequestsTest, SyncArmsTheSessionGates) {
    h.device->sync(*session);
    EXPECT_EQ(countWrites(h.io(), test::kTestStatusAddress, REQUEST_READ), 1u);
    std::lock_guard<std::mutex> lock(session->requestLock);
    for (const TimeStampGatingEntry& gate : session->gatingState.entries) {
        EXPECT_TRUE(gate.active);
        EXPECT_GT(gate.gateTimestamp, 5000u);
    }
}

TEST_F(DeviceRequestsTest, SampleGets) {
    test::expectThrowText<QVTimeoutException>(
        [&] { h.device->get("/dev1234/demods/0/sample", *session); }, "Timeout during get.");
    // A streaming demodulator answers with its next sample; records without it keep waiting.
    auto answer = std::async(std::launch::async,
                             [&] { return h.device->get("/dev1234/demods/1/sample", *session); });
    int64_t stamp = 100;
    while (answer.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
           stamp < 5000) {
        h.io().queueBatch({demodRecord(++stamp, 0x1), demodRecord(++stamp, 0x3)});
    }
    auto node = answer.get();
    EXPECT_TRUE(node->hasValue());
    EXPECT_NE(node->getDouble(), 0.0);
}

// A loop whose passes wait for input (here ten times as long as any request may take) goes on
// at once for every kind of client request: a get the instrument answers, a get the device
// answers from its own node, a new session and a sample get, which the next record answers.
TEST_F(DeviceRequestsTest, AWaitingLoopWakesForEveryKindOfRequest) {
    h.io().waitLikeASocket(10'000'000'000);
    EXPECT_EQ(h.device->get("/dev1234/regs/1", *session)->getDouble(), 0x55);
    EXPECT_EQ(h.device->get("/dev1234/regs/1", *session)->getDouble(), 0x55);
    EXPECT_EQ(countWrites(h.io(), 0x104, REQUEST_READ), 1u);
    EXPECT_TRUE(h.device->createSession());
    auto answer = std::async(std::launch::async,
                             [&] { return h.device->get("/dev1234/demods/0/sample", *session); });
    int64_t stamp = 100;
    while (answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           stamp < 200) {
        h.io().queueBatch({demodRecord(++stamp, 0x1)});
    }
    EXPECT_TRUE(answer.get()->hasValue());
    EXPECT_GE(h.io().wokenWaits(), 1u);
    h.io().waitLikeASocket(0);
}

// The same for the work a client hands its session on the instrument: a reader that waits for
// the hand-over, a subscription, an unsubscription and a queued request each end a wait that
// would otherwise last ten times as long as the test waits for it.
TEST_F(DeviceRequestsTest, AWaitingLoopWakesForEveryKindOfSessionWork) {
    h.io().waitLikeASocket(100'000'000'000);
    const test::ShortWaitsAtExit shortWaits(h.io());
    session->readTimeout = 5;
    const uint32_t refreshes = test::kTestRefreshesAddress;
    NodeMap map;
    const std::pair<const char*, std::function<void()>> kinds[] = {
        {"poll", [&] { session->read(map); }},
        {"subscribe", [&] { session->subscribe(refreshes); }},
        {"unsubscribe", [&] { session->unsubscribeAddress(refreshes); }},
        {"queued request", [&] { session->queueRequest(refreshes, 7); }},
        {"hand-over request", [&] { session->requestHandOver(); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.first);
        ASSERT_TRUE(test::waitUntil([&] { return h.io().waiting(); }));
        const uint64_t woken = h.io().wokenWaits();
        EXPECT_NO_THROW(kind.second());
        EXPECT_TRUE(
            test::waitUntil([&] { return h.io().wokenWaits() > woken; }, std::chrono::seconds(5)));
    }
    // The queued request was answered in the pass it woke, and the hand-over asked for last
    // brings it.
    EXPECT_NO_THROW(session->read(map));
    EXPECT_EQ(map.count(refreshes), 1u);
}

// Sample gets of two clients wait side by side, each for a sample of its own node: one on a
// demodulator that streams nothing times out, even when the other's get is answered meanwhile.
TEST_F(DeviceRequestsTest, SampleGetsOfTwoClientsDoNotCross) {
    auto other = h.device->createSession();
    ASSERT_TRUE(other);
    other->setDevice(h.device);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        int64_t stamp = 100;
        for (int i = 0; i < 5000 && !done; ++i) {
            h.io().queueBatch({demodRecord(++stamp, 0x1)});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    auto silent = std::async(std::launch::async, [&]() -> std::string {
        try {
            const auto node = h.device->get("/dev1234/demods/1/sample", *session);
            return "answered with a sample of demodulator " +
                   std::to_string(test::streamedDemodOf(*node));
        } catch (const QVTimeoutException& e) {
            return e.what();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto streaming = h.device->get("/dev1234/demods/0/sample", *other);
    EXPECT_EQ(test::streamedDemodOf(*streaming), 0);
    EXPECT_EQ(silent.get(), "Timeout during get.");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    done = true;
    feeder.join();
}

// A client whose write waits inside the transport (an instrument that stopped reading) holds
// up neither the data loop nor another session's queued reads; both go on once it is through.
TEST_F(DeviceRequestsTest, AWriteThatWaitsForTheInstrumentStopsNoPass) {
    auto other = h.device->createSession();
    ASSERT_TRUE(other);
    other->setDevice(h.device);
    // Both sessions' first reads are out before the transport stops taking writes.
    ASSERT_TRUE(test::waitUntil(
        [&] { return countWrites(h.io(), test::kTestScalingAddress, REQUEST_READ) == 2; }));
    regs.words[0x108] = 0x66;
    h.io().holdWrites(true);
    auto get = std::async(std::launch::async,
                          [&] { return h.device->get("/dev1234/regs/2", *session)->getDouble(); });
    ASSERT_TRUE(test::waitUntil([&] { return h.io().heldWriters() == 1; }));
    h.device->getAsync("/dev1234/regs/1", *other, 5);
    const uint64_t passes = h.impl->passes();
    EXPECT_TRUE(
        test::waitUntil([&] { return h.impl->passes() > passes + 100; }, std::chrono::seconds(3)))
        << "passes while a write waits: " << h.impl->passes() - passes;
    EXPECT_EQ(countWrites(h.io(), 0x104, REQUEST_READ), 0u);
    h.io().holdWrites(false);
    EXPECT_EQ(get.get(), 0x66);
    EXPECT_TRUE(test::waitUntil([&] { return countWrites(h.io(), 0x104, REQUEST_READ) == 1; }));
}

TEST_F(DeviceRequestsTest, EndedThreadFailsAWaitingGet) {
    regs.install(h.io(), ScriptedIODevice::Answer::never);
    auto get = std::async(std::launch::async, [&] {
        try {
            h.device->get("/dev1234/regs/2", *session);
        } catch (const QVIOException& e) {
            return std::string(e.what());
        }
        return std::string("answered");
    });
    ASSERT_TRUE(test::waitUntil([&] { return countWrites(h.io(), 0x108, REQUEST_READ) == 1; }));
    h.device->stop();
    EXPECT_EQ(get.get(), "Thread exited during get.");
    ASSERT_TRUE(test::stopAndWait(*h.device));
    // The instrument was told the host has gone, and the device holds no I/O object any more.
    EXPECT_EQ(h.io().writes().back().address, impl::kHostStateAddress);
    EXPECT_EQ(h.io().writes().back().data, wordBytes({0}));
    EXPECT_THROW(h.device->setDouble("/dev1234/regs/0", 1, false, *session), QVIOException);
}

// Four clients and the device thread at once (run under ThreadSanitizer).
TEST(DeviceRequestsThreadsTest, FourClients) {
    Registers regs;
    for (uint32_t i = 0; i < 3; ++i) {
        regs.words[0x100 + 4 * i] = i;
    }
    regs.words[test::kTestStatusAddress] = 1;
    DeviceHarness h(kFamilyVorn, false);
    regs.install(h.io());
    ASSERT_TRUE(h.start());

    std::atomic<bool> done{false};
    std::thread feeder([&] {
        int64_t stamp = 1;
        for (int i = 0; i < 2000 && !done; ++i) {
            h.io().queueBatch({demodRecord(++stamp, 0xF)});
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    std::atomic<int> samplesRead{0};
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            try {
                auto session = h.device->createSession();
                if (!session) {
                    ++failures;
                    return;
                }
                session->setDevice(h.device);
                h.device->subscribe("/dev1234/demods/*", *session);
                NodeMap map;
                for (int i = 0; i < 30; ++i) {
                    const std::string reg = "/dev1234/regs/" + std::to_string((c + i) % 3);
                    EXPECT_TRUE(h.device->get(reg, *session)->hasValue());
                    h.device->setDouble("/dev1234/regs/freq", c + i, i % 2 == 0, *session);
                    h.device->getAsync(reg, *session, static_cast<uint32_t>(i + 1));
                    if (i % 5 == 0) {
                        h.device->sync(*session);
                    }
                    session->read(map);
                    for (const auto& entry : map) {
                        samplesRead += entry.second->isEmpty() ? 0 : 1;
                    }
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "client " << c << ": " << e.what();
                ++failures;
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    done = true;
    feeder.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(samplesRead.load(), 0);
    EXPECT_TRUE(test::stopAndWait(*h.device));
}

}  // namespace
}  // namespace talvo
