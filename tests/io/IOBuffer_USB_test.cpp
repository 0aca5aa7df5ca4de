/*
 * Exercises the templated USB read and write buffers against fake backends: the WinUSB pair over a
 * FakeUsbBackend and the UMDF pair over a FakeKestaDriver. Each fixture opens one handle and
 * shares it between a read and a write buffer, so both buffers' transfers land in the same fake
 * transfer list and are checked there by index. A test starts a transfer with readAsync or
 * writeAsync, steers its outcome through the fake (complete, fail, and the onTransfer and onWait
 * hooks), then collects it with waitAsync or cancelPending. The checks cover the capacity limit,
 * refusal while a transfer is pending, how failures become exceptions, the overdue abort rounds,
 * and cleanup when a buffer with a running transfer is destroyed.
 */
#include "io/IOBuffer_USB.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/QVException.h"
#include "support/ExpectThrow.h"
#include "support/FakeKestaDriver.h"
#include "support/FakeUsbBackend.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using test::expectThrowText;
using test::FakeKestaDriver;
using test::FakeUsbBackend;

using VornRead = ReadBuffer_WinUSB<ProtocolVorn, HardwareVornUSB>;
using VornWrite = WriteBuffer_WinUSB<ProtocolVorn, HardwareVornUSB>;
using KestaRead = ReadBuffer_USBUMDF<ProtocolKesta, HardwareKestaUSB>;
using KestaWrite = WriteBuffer_USBUMDF<ProtocolKesta, HardwareKestaUSB>;

// Read capacity of the WinUSB fixture; the refused request, the overdue rounds and the resize log
// text below all work from this 16384.
constexpr uint64_t kCapacity = 16384;

class WinUsbBufferTest : public ::testing::Test {
  protected:
    // The fake must list an interface before presentInterfaces can open index 0, and the capacity
    // is set before any readAsync because requests are checked against it.
    WinUsbBufferTest() {
        fake->interfaces = {{u"usb-1-1:0"}};
        handle =
            std::make_shared<Handle_WinUSB>(fake->presentInterfaces(kVornGuidForTest)->open(0));
        read.setCapacity(kCapacity);
        read.setHandle(handle);
        write.setHandle(handle);
    }

    // Identifier under which the fixture and the per-case backends look up their interfaces.
    static constexpr UsbGuid kVornGuidForTest{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

    // Held by shared_ptr so the handle opened from it and the test body reach the same transfer
    // list, wait counters and hooks.
    std::shared_ptr<FakeUsbBackend> fake = std::make_shared<FakeUsbBackend>();
    std::shared_ptr<Handle_WinUSB> handle;
    VornRead read;
    VornWrite write;
};

TEST_F(WinUsbBufferTest, ReadUpToTheCapacityIsAcceptedOneByteMoreRefused) {
    // A separate buffer takes the refused request so the fixture's buffer still starts idle; the
    // refusal must leave the transfer list empty.
    VornRead other;
    other.setCapacity(kCapacity);
    other.setHandle(handle);
    expectThrowText<QVIOException>([&] { other.readAsync(kCapacity + 1); },
                                   "Requested a too large data package.");
    EXPECT_EQ(fake->transfers.size(), 0u);

    // Exactly the capacity is accepted: readAsync returns false because the transfer stays
    // pending, and size reports the requested 16384 until a completion changes it.
    EXPECT_FALSE(read.readAsync(kCapacity));
    ASSERT_EQ(fake->transfers.size(), 1u);
    EXPECT_EQ(fake->transfers[0].pipe, 0x86);
    EXPECT_EQ(fake->transfers[0].length, kCapacity);
    EXPECT_TRUE(read.isPending());
    EXPECT_EQ(read.size(), kCapacity);
}

TEST_F(WinUsbBufferTest, SecondStartWhilePendingIsRefusedAndLeavesTheTransferAlone) {
    // A buffer holds one transfer at a time; a second start throws without touching the running
    // one, so two transfers stay running and the first is never asked to cancel.
    ASSERT_FALSE(read.readAsync(64));
    expectThrowText<QVIOException>([&] { read.readAsync(64); }, "Transfer is still pending!");
    write.data() = {1, 2, 3, 4};
    ASSERT_FALSE(write.writeAsync());
    expectThrowText<QVIOException>([&] { write.writeAsync(); }, "Transfer is still pending!");

    EXPECT_EQ(fake->transfers.size(), 2u);
    EXPECT_EQ(fake->running(), 2u);
    EXPECT_FALSE(fake->transfers[0].cancelRequested);
    // Completing with three bytes shows that the refused second start left the first read's result
    // intact.
    fake->complete(0, {9, 8, 7});
    read.waitAsync();
    EXPECT_EQ(read.size(), 3u);
}

TEST_F(WinUsbBufferTest, WaitWithoutTransferOnlyRewinds) {
    // With nothing pending, waitAsync only rewinds the position to 0 and never calls the backend's
    // wait, so the wait counter stays 0.
    read.setPosition(5);
    read.waitAsync();
    write.waitAsync();
    EXPECT_EQ(read.position(), 0u);
    EXPECT_EQ(fake->waits, 0);
}

TEST_F(WinUsbBufferTest, ShortCompletionSetsTheReceivedCount) {
    // A 16384-byte read completed with 5 bytes reports size 5, the received count rather than the
    // requested length, with the position back at 0.
    ASSERT_FALSE(read.readAsync(kCapacity));
    const std::vector<uint8_t> bytes{1, 2, 3, 4, 5};
    fake->complete(0, bytes);
    read.waitAsync();
    EXPECT_FALSE(read.isPending());
    ASSERT_EQ(read.size(), bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(read.data(), read.data() + 5), bytes);
    EXPECT_EQ(read.position(), 0u);
}

TEST_F(WinUsbBufferTest, ReadCompletedAtOnceIsReadyWithoutWait) {
    // The hook finishes the transfer inside readAsync with one byte, so readAsync returns true and
    // the data is usable without waitAsync.
    fake->onTransfer = [](test::FakeTransfer& t, uint32_t& transferred) {
        t.data[0] = 0x5A;
        transferred = 1;
        return 0;
    };
    EXPECT_TRUE(read.readAsync(100));
    EXPECT_FALSE(read.isPending());
    EXPECT_EQ(read.size(), 1u);
    EXPECT_EQ(read.data()[0], 0x5A);
}

// A completion that reports success beside a non-zero status word keeps its bytes and is
// reported through the log.
TEST_F(WinUsbBufferTest, StatusWordBesideSuccessKeepsTheBytes) {
    test::LogCapture log;
    ASSERT_FALSE(read.readAsync(kCapacity));
    // The completion carries 5 beside success; the logged line quotes the overlapped and received
    // counts, both 3, together with that 5.
    fake->complete(0, {0xAA, 0xBB, 0xCC}, 5, 0);
    read.waitAsync();
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read.data()[0], 0xAA);
    EXPECT_EQ(read.data()[2], 0xCC);
    EXPECT_TRUE(log.contains("Size Overlapped: 3, Size: 3, Error: 5."));
}

TEST_F(WinUsbBufferTest, ReadErrorsBecomeTheirExceptions) {
    // Each case sets how the transfer start answers and, when the start leaves it running (997),
    // how the completion then fails; partial bytes arrive with that failure.
    struct Case {
        const char* name;
        int startError;  // 997: started, then fails in the wait with waitError
        int waitError;
        std::uint32_t partial;
        bool timeout;
        const char* text;
    };
    // Across these cases, 121 at start or in the wait surfaces as QVIOTimeoutException and the
    // other codes as QVIOInternalException, with the text naming the call where the failure showed
    // up.
    const Case cases[] = {
        {"start timeout", 121, 0, 0, true, "Read timeout during readAsync()."},
        {"start failure", 31, 0, 0, false, "Read error 31 during readAsync()."},
        {"wait timeout keeps bytes", 997, 121, 7, true, "Read timeout during waitAsync()."},
        {"cancelled", 997, 995, 0, false, "Read error 995 during waitAsync()."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh backend per case keeps transfer index 0 pointing at this case's read.
        auto local = std::make_shared<FakeUsbBackend>();
        local->interfaces = {{u"p"}};
        VornRead buffer;
        buffer.setCapacity(kCapacity);
        buffer.setHandle(
            std::make_shared<Handle_WinUSB>(local->presentInterfaces(kVornGuidForTest)->open(0)));
        // For the start timeout the hook also reports 3 bytes transferred, so the kept count can
        // be checked afterwards.
        local->onTransfer = [&](test::FakeTransfer&, uint32_t& transferred) {
            transferred = c.startError == 121 ? 3 : 0;
            return c.startError;
        };
        test::LogCapture log;
        auto action = [&] {
            // Only a start that left the read pending is completed and waited on; a failing start
            // throws out of readAsync before this block runs.
            if (!buffer.readAsync(kCapacity)) {
                local->complete(0, std::vector<uint8_t>(c.partial, 1), c.waitError, c.waitError);
                buffer.waitAsync();
            }
        };
        if (c.timeout) {
            expectThrowText<QVIOTimeoutException>(action, c.text);
        } else {
            expectThrowText<QVIOInternalException>(action, c.text);
        }
        // After every failure the buffer is idle; timeouts keep what arrived (3 bytes at start, 7
        // in the wait), other errors leave size 0.
        EXPECT_FALSE(buffer.isPending());
        const uint64_t kept = c.startError == 121 ? 3 : c.partial;
        EXPECT_EQ(buffer.size(), c.timeout ? kept : 0u);
        if (c.startError == 121) {
            EXPECT_TRUE(log.contains("readAsync: Resize in timeout from 16384 to 16384"));
        }
    }
}

// A read that stays pending: after 201 rounds of 100 ms the overdue line is written once and
// the pipe aborted; the aborted read is then collected as the failure it is.
TEST_F(WinUsbBufferTest, OverdueReadAbortsThePipeOnce) {
    test::LogCapture log;
    // No completion is scheduled, so each 100 ms wait round times out; 201 rounds make the 20100
    // ms quoted in the overdue line.
    ASSERT_FALSE(read.readAsync(kCapacity));
    expectThrowText<QVIOInternalException>([&] { read.waitAsync(); },
                                           "Read error 995 during waitAsync().");
    EXPECT_EQ(log.count("Serious fail. Too long timeout ("), 1u);
    EXPECT_TRUE(log.contains("Serious fail. Too long timeout (20100ms) during bulk read."));
    EXPECT_TRUE(fake->transfers[0].cancelRequested);
    // The 202 waits are the 201 overdue rounds plus the one that collects the aborted read as
    // error 995, giving 202 × 100 ms = 20200 ms waited.
    EXPECT_EQ(fake->waits, 202);
    EXPECT_EQ(fake->waited, std::chrono::milliseconds(20200));
}

TEST_F(WinUsbBufferTest, FailedAbortIsLoggedAndRetriedEveryRound) {
    test::LogCapture log;
    // Every abort attempt fails with 31, so the read stays pending and the overdue handling
    // repeats each round.
    fake->abortError = 31;
    fake->onWait = [&] {
        // The read completes during wait 205, so rounds 201 to 204 each log the overdue line and
        // the failed cancel, which gives the counts of 4.
        if (fake->waits == 205) {
            fake->complete(0, {1, 2});
        }
    };
    ASSERT_FALSE(read.readAsync(kCapacity));
    read.waitAsync();
    EXPECT_EQ(read.size(), 2u);
    EXPECT_EQ(log.count("Serious fail. Too long timeout ("), 4u);
    EXPECT_EQ(log.count("Error 31 during read cancel."), 4u);
}

TEST_F(WinUsbBufferTest, FailedWaitThrows) {
    test::LogCapture log;
    // Here the backend's wait call itself fails; waitAsync logs that and throws it as an internal
    // error with the same text.
    fake->waitError = 6;
    ASSERT_FALSE(read.readAsync(kCapacity));
    const std::string text =
        "WaitForSingleObject failed during read (20s). This should never happen.";
    expectThrowText<QVIOInternalException>([&] { read.waitAsync(); }, text);
    EXPECT_TRUE(log.contains(text));
    fake->waitError = 0;
}

// A cancel that never completes is given up after 11 sleeps; the memory the transfer may still
// write into outlives the buffer (a late completion writes into it without harm).
TEST_F(WinUsbBufferTest, CancelThatNeverCompletesKeepsTheTransferMemory) {
    test::LogCapture log;
    // Cancel requests are recorded but never finish, so a buffer destroyed with a running read
    // must give up waiting at some point.
    fake->cancelCompletes = false;
    {
        VornRead doomed;
        doomed.setCapacity(kCapacity);
        doomed.setHandle(handle);
        ASSERT_FALSE(doomed.readAsync(kCapacity));
    }
    // The destructor gives up after 11 sleeps of 100 ms, 1100 ms in all, and logs once; the cancel
    // was still requested.
    EXPECT_EQ(log.count("Could not cancel all transfers. "
                        "This should never happen as it will create resource leakage."),
              1u);
    EXPECT_EQ(fake->waited, std::chrono::milliseconds(1100));
    EXPECT_TRUE(fake->transfers[0].cancelRequested);
    // The late completion fills all 16384 bytes; the memory it writes into must still be valid
    // after doomed is gone.
    fake->completeNow(0, std::vector<uint8_t>(kCapacity, 0xEE));  // ASan checks the memory

    // The buffer itself goes on with a fresh record after giving up.
    ASSERT_FALSE(read.readAsync(16));
    // The record's address is kept to show that when cancelPending cannot finish the cancel, the
    // old record stays with that transfer and the next readAsync uses a new one.
    const OverlappedEvent* first = &read.event();
    read.cancelPending();
    EXPECT_FALSE(read.isPending());
    ASSERT_FALSE(read.readAsync(16));
    EXPECT_NE(first, &read.event());
    // Completes the abandoned second transfer so nothing is left running, then lets cancels
    // complete again.
    fake->completeNow(1, {1});
    fake->cancelCompletes = true;
}

TEST_F(WinUsbBufferTest, CancelPendingCollectsTheCancelledRead) {
    // Once the cancel completes, cancelPending collects the aborted read with a single wait,
    // leaving no running transfer and size 0.
    ASSERT_FALSE(read.readAsync(kCapacity));
    read.cancelPending();
    EXPECT_FALSE(read.isPending());
    EXPECT_EQ(read.size(), 0u);
    EXPECT_EQ(fake->running(), 0u);
    EXPECT_EQ(fake->waits, 1);
}

TEST_F(WinUsbBufferTest, WriteSendsItsBytesAndEmptiesThem) {
    // Writes go out on pipe 0x02 with exactly the bytes in data(); size reports 8 while the
    // transfer runs.
    write.data() = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_FALSE(write.writeAsync());
    EXPECT_EQ(write.size(), 8u);
    ASSERT_EQ(fake->transfers.size(), 1u);
    EXPECT_EQ(fake->transfers[0].pipe, 0x02);
    EXPECT_EQ(fake->transfers[0].sent, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // A completion with no bytes still empties data() once collected, so the buffer can be
    // refilled.
    fake->complete(0, {});
    write.waitAsync();
    EXPECT_TRUE(write.data().empty());
    EXPECT_FALSE(write.isPending());

    // The hook finishes the write at once, so writeAsync returns true and clears data() without
    // waitAsync.
    fake->onTransfer = [](test::FakeTransfer& t, uint32_t& transferred) {
        transferred = t.length;
        return 0;
    };
    write.data() = {9};
    EXPECT_TRUE(write.writeAsync());
    EXPECT_TRUE(write.data().empty());
}

TEST_F(WinUsbBufferTest, WriteErrorsBecomeTheirExceptions) {
    struct Case {
        int startError;
        int waitError;
        bool timeout;
        const char* text;
    };
    // Same mapping as for reads, with Write in the texts: 121 gives timeouts, other codes internal
    // errors.
    const Case cases[] = {
        {121, 0, true, "Write timeout during writeAsync()."},
        {31, 0, false, "Write error 31 during writeAsync()."},
        {997, 121, true, "Write timeout during waitAsync()."},
        {997, 995, false, "Write error 995 during waitAsync()."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The fixture's write buffer is reused across the cases, so the failure is applied to the
        // last transfer in the list.
        fake->onTransfer = [&](test::FakeTransfer&, uint32_t&) { return c.startError; };
        write.data() = {1, 2, 3, 4};
        auto action = [&] {
            if (!write.writeAsync()) {
                fake->fail(fake->transfers.size() - 1, c.waitError);
                write.waitAsync();
            }
        };
        if (c.timeout) {
            expectThrowText<QVIOTimeoutException>(action, c.text);
        } else {
            expectThrowText<QVIOInternalException>(action, c.text);
        }
        // Every failing case still clears data() and leaves the buffer idle, which lets the next
        // case start a new write.
        EXPECT_TRUE(write.data().empty());
        EXPECT_FALSE(write.isPending());
    }
}

TEST(UsbBufferTest, TransferWithoutHandleIsRefused) {
    // Without setHandle, starting a read or a write throws an internal error.
    VornRead read;
    read.setCapacity(16);
    EXPECT_THROW(read.readAsync(16), QVIOInternalException);
    VornWrite write;
    EXPECT_THROW(write.writeAsync(), QVIOInternalException);
}

class UmdfBufferTest : public ::testing::Test {
  protected:
    UmdfBufferTest() {
        // The UMDF buffers get their handle from the fake driver's file; the read capacity here is
        // 131072.
        handle = std::make_shared<Handle_USBUMDF>(fake->openFile());
        read.setCapacity(131072);
        read.setHandle(handle);
        write.setHandle(handle);
    }

    std::shared_ptr<FakeKestaDriver> fake = std::make_shared<FakeKestaDriver>();
    std::shared_ptr<Handle_USBUMDF> handle;
    KestaRead read;
    KestaWrite write;
};

// The UMDF read cancels the device's I/O again at every round once it is overdue, until the
// transfer ends.
TEST_F(UmdfBufferTest, OverdueReadIsCancelledEveryFurtherRound) {
    test::LogCapture log;
    fake->cancelCompletes = false;
    // Waits total 2050 ms over 205 rounds, so a round is 10 ms and the first overdue line comes
    // after 201 rounds at 2010 ms. Rounds 201 to 204 each log and cancel once more without effect;
    // the cancelled completion arrives in round 205 and is collected as error 995.
    fake->onWait = [&] {
        if (fake->waits == 205) {
            fake->complete(0, {}, 995, 995);
        }
    };
    ASSERT_FALSE(read.readAsync(512));
    expectThrowText<QVIOInternalException>([&] { read.waitAsync(); },
                                           "Read error 995 during waitAsync().");
    EXPECT_EQ(log.count("Serious fail. Too long timeout ("), 4u);
    EXPECT_TRUE(log.contains("Serious fail. Too long timeout (2010ms) during bulk read."));
    EXPECT_TRUE(log.contains("Serious fail. Too long timeout (2040ms) during bulk read."));
    EXPECT_EQ(fake->cancels, 4);
    EXPECT_EQ(fake->waited, std::chrono::milliseconds(2050));
}

TEST_F(UmdfBufferTest, WriteSendsTheCallersBytes) {
    const std::vector<uint8_t> bytes(20000, 0x33);
    // The pointer overload sends the caller's 20000 bytes as given.
    ASSERT_FALSE(write.writeAsync(bytes.data(), bytes.size()));
    ASSERT_EQ(fake->transfers.size(), 1u);
    EXPECT_EQ(fake->transfers[0].sent, bytes);
    fake->complete(0, {});
    write.waitAsync();
    EXPECT_FALSE(write.isPending());

    // Start failures of this write are thrown by writeAsync itself, with texts naming waitAsync:
    // 121 as a timeout, 31 as an internal error.
    fake->onTransfer = [](test::FakeTransfer&, uint32_t&) { return 121; };
    expectThrowText<QVIOTimeoutException>([&] { write.writeAsync(bytes.data(), 4); },
                                          "Write timeout during waitAsync()");
    fake->onTransfer = [](test::FakeTransfer&, uint32_t&) { return 31; };
    expectThrowText<QVIOInternalException>([&] { write.writeAsync(bytes.data(), 4); },
                                           "Write error 31 during waitAsync().");
}

TEST_F(UmdfBufferTest, PendingWriteIsCancelledWhenTheBufferGoes) {
    const std::vector<uint8_t> bytes(8, 1);
    {
        KestaWrite doomed;
        doomed.setHandle(handle);
        // Leaving the scope with the write pending must request its cancel and leave no transfer
        // running.
        ASSERT_FALSE(doomed.writeAsync(bytes.data(), bytes.size()));
    }
    EXPECT_TRUE(fake->transfers[0].cancelRequested);
    EXPECT_EQ(fake->running(), 0u);
}

}  // namespace
}  // namespace talvo
