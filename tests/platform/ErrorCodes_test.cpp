#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

namespace talvo::platform {
namespace {

namespace asio_error = boost::asio::error;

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
    static_assert(windowsErrorFromErrno(ETIMEDOUT) == winerror::kSemaphoreTimeout);
    static_assert(windowsErrorFromErrno(0) == 0);
}

}  // namespace
}  // namespace talvo::platform
