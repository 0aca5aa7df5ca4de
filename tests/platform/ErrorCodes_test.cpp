/*
 * Checks how Boost.Asio errors, Boost.System error codes and errno values, and also USB outcomes,
 * become the Windows error numbers the server reports; the tables pin each mapping by its number.
 */
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

namespace talvo::platform {
namespace {

namespace asio_error = boost::asio::error;

// Several distinct errors share one number: connection_reset, broken_pipe and a generic-category
// ECONNRESET all give 10054. An unmapped system-category ENOENT passes through as its own value,
// and an empty error_code gives 0.
TEST(ErrorCodesTest, AsioAndSystemErrorsGetTheirWindowsNumbers) {
    const struct {
        boost::system::error_code error;
        int expected;
    } cases[] = {
        {{}, 0},
        {asio_error::eof, 2},
        {asio_error::connection_reset, 10054},
        {asio_error::broken_pipe, 10054},
        {asio_error::connection_aborted, 10053},
        {asio_error::connection_refused, 10061},
        {asio_error::timed_out, 121},
        {asio_error::operation_aborted, 995},
        {asio_error::would_block, 10035},
        {asio_error::message_size, 10040},
        {asio_error::no_buffer_space, 10055},
        {asio_error::address_in_use, 10048},
        {asio_error::network_unreachable, 10051},
        {asio_error::host_unreachable, 10065},
        {asio_error::not_connected, 10057},
        {asio_error::shut_down, 10058},
        {asio_error::host_not_found, 11001},
        {asio_error::service_not_found, 10109},
        {boost::system::error_code(ECONNRESET, boost::system::generic_category()), 10054},
        {boost::system::error_code(ENOENT, boost::system::system_category()), ENOENT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowsErrorNumber(c.error), c.expected) << c.error.message();
    }
    // windowsErrorFromErrno can be evaluated at compile time, so these checks run as static_assert
    // rather than at run time.
    static_assert(windowsErrorFromErrno(ETIMEDOUT) == winerror::kSemaphoreTimeout);
    static_assert(windowsErrorFromErrno(0) == 0);
}

// The USB transports print and decide on the numbers WinUSB reports.
TEST(ErrorCodesTest, UsbOutcomesGetTheWinUsbNumbers) {
    static_assert(kStatusPending == 0x103);
    // Each UsbOutcome, including success, has its own number; timedOut and cancelled share theirs
    // with the Asio timed_out and operation_aborted cases above.
    const struct {
        UsbOutcome outcome;
        int expected;
    } cases[] = {
        {UsbOutcome::success, 0},     {UsbOutcome::pending, 997},    {UsbOutcome::timedOut, 121},
        {UsbOutcome::cancelled, 995}, {UsbOutcome::stalled, 31},     {UsbOutcome::noDevice, 1167},
        {UsbOutcome::busy, 170},      {UsbOutcome::accessDenied, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowsErrorFromUsb(c.outcome), c.expected);
    }
    EXPECT_EQ(winerror::kNoMoreItems, 259);
}

}  // namespace
}  // namespace talvo::platform
