#pragma once

#include <cerrno>
#include <cstdint>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

// The numbers our log texts and error decisions use for platform errors are the Windows ones
// (end of stream 2, reset 10054, ...). This is the one place that maps Linux errors onto them.
namespace talvo::platform {

namespace winerror {
constexpr int kSuccess = 0;
constexpr int kEndOfStream = 2;               // Asio's misc "eof" (ERROR_FILE_NOT_FOUND on Windows)
constexpr int kAccessDenied = 5;              // ERROR_ACCESS_DENIED
constexpr int kInvalidHandle = 6;             // ERROR_INVALID_HANDLE: no device is open
constexpr int kNotEnoughMemory = 8;           // ERROR_NOT_ENOUGH_MEMORY
constexpr int kGeneralFailure = 31;           // ERROR_GEN_FAILURE: a USB pipe stalled or babbled
constexpr int kNotSupported = 50;             // ERROR_NOT_SUPPORTED
constexpr int kInvalidParameter = 87;         // ERROR_INVALID_PARAMETER
constexpr int kSemaphoreTimeout = 121;        // ERROR_SEM_TIMEOUT: a device transfer timed out
constexpr int kBusy = 170;                    // ERROR_BUSY: the device is claimed by another
constexpr int kNoMoreItems = 259;             // ERROR_NO_MORE_ITEMS: end of a device enumeration
constexpr int kOperationAborted = 995;        // ERROR_OPERATION_ABORTED: a cancelled request
constexpr int kIoPending = 997;               // ERROR_IO_PENDING: an overlapped transfer runs on
constexpr int kDeviceNotConnected = 1167;     // ERROR_DEVICE_NOT_CONNECTED: the device went away
constexpr int kInterrupted = 10004;           // WSAEINTR
constexpr int kPermissionDenied = 10013;      // WSAEACCES
constexpr int kInvalidArgument = 10022;       // WSAEINVAL
constexpr int kWouldBlock = 10035;            // WSAEWOULDBLOCK
constexpr int kInProgress = 10036;            // WSAEINPROGRESS
constexpr int kAlreadyStarted = 10037;        // WSAEALREADY
constexpr int kNotSocket = 10038;             // WSAENOTSOCK
constexpr int kMessageSize = 10040;           // WSAEMSGSIZE
constexpr int kNoProtocolOption = 10042;      // WSAENOPROTOOPT
constexpr int kProtocolNotSupported = 10043;  // WSAEPROTONOSUPPORT
constexpr int kSocketTypeNotSupported = 10044;     // WSAESOCKTNOSUPPORT
constexpr int kOperationNotSupported = 10045;      // WSAEOPNOTSUPP
constexpr int kAddressFamilyNotSupported = 10047;  // WSAEAFNOSUPPORT
constexpr int kAddressInUse = 10048;               // WSAEADDRINUSE
constexpr int kAddressNotAvailable = 10049;        // WSAEADDRNOTAVAIL
constexpr int kNetworkDown = 10050;                // WSAENETDOWN
constexpr int kNetworkUnreachable = 10051;         // WSAENETUNREACH
constexpr int kNetworkReset = 10052;               // WSAENETRESET
constexpr int kConnectionAborted = 10053;          // WSAECONNABORTED
constexpr int kConnectionReset = 10054;            // WSAECONNRESET
constexpr int kNoBufferSpace = 10055;              // WSAENOBUFS
constexpr int kAlreadyConnected = 10056;           // WSAEISCONN
constexpr int kNotConnected = 10057;               // WSAENOTCONN
constexpr int kShutDown = 10058;                   // WSAESHUTDOWN
constexpr int kTimedOut = 10060;                   // WSAETIMEDOUT: a socket operation timed out
constexpr int kConnectionRefused = 10061;          // WSAECONNREFUSED
constexpr int kHostDown = 10064;                   // WSAEHOSTDOWN
constexpr int kHostUnreachable = 10065;            // WSAEHOSTUNREACH
constexpr int kServiceNotFound = 10109;            // WSATYPE_NOT_FOUND
constexpr int kHostNotFound = 11001;               // WSAHOST_NOT_FOUND
constexpr int kTryAgain = 11002;                   // WSATRY_AGAIN
constexpr int kNoRecovery = 11003;                 // WSANO_RECOVERY
constexpr int kNoData = 11004;                     // WSANO_DATA
}  // namespace winerror

// Status word of an overlapped transfer's completion record while it runs (STATUS_PENDING);
// 0 once it has completed successfully.
constexpr uint32_t kStatusPending = 0x103;

// Outcome of a USB request or transfer, as the USB layer reports it.
enum class UsbOutcome {
    success,
    pending,    // started, completes later
    timedOut,   // the transfer's time-out passed
    cancelled,  // cancelled or aborted by the host
    stalled,    // the endpoint answered with a stall
    overflow,   // the device sent more than was asked for
    noDevice,   // the device was disconnected
    accessDenied,
    busy,
    notFound,
    noMemory,
    notSupported,
    invalidParameter,
    ioError,
};

// Windows number of a USB outcome, the numbers WinUSB reports for the same events.
constexpr int windowsErrorFromUsb(UsbOutcome outcome) {
    switch (outcome) {
        case UsbOutcome::success:
            return winerror::kSuccess;
        case UsbOutcome::pending:
            return winerror::kIoPending;
        case UsbOutcome::timedOut:
            return winerror::kSemaphoreTimeout;
        case UsbOutcome::cancelled:
            return winerror::kOperationAborted;
        case UsbOutcome::stalled:
        case UsbOutcome::overflow:
        case UsbOutcome::ioError:
            return winerror::kGeneralFailure;
        case UsbOutcome::noDevice:
        case UsbOutcome::notFound:
            return winerror::kDeviceNotConnected;
        case UsbOutcome::accessDenied:
            return winerror::kAccessDenied;
        case UsbOutcome::busy:
            return winerror::kBusy;
        case UsbOutcome::noMemory:
            return winerror::kNotEnoughMemory;
        case UsbOutcome::notSupported:
            return winerror::kNotSupported;
        case UsbOutcome::invalidParameter:
            return winerror::kInvalidParameter;
    }
    return winerror::kGeneralFailure;
}

// Windows number of an errno value; a value without a Windows counterpart is returned as it is.
// A send to a closed peer (EPIPE) counts as a reset, as Windows reports it.
constexpr int windowsErrorFromErrno(int value) {
    switch (value) {
        case 0:
            return winerror::kSuccess;
        case EPERM:
            return winerror::kPermissionDenied;
        case ECANCELED:
            return winerror::kOperationAborted;
        case EINTR:
            return winerror::kInterrupted;
        case EACCES:
            return winerror::kPermissionDenied;
        case EINVAL:
            return winerror::kInvalidArgument;
        case EWOULDBLOCK:
            return winerror::kWouldBlock;
        case EINPROGRESS:
            return winerror::kInProgress;
        case EALREADY:
            return winerror::kAlreadyStarted;
        case ENOTSOCK:
            return winerror::kNotSocket;
        case EMSGSIZE:
            return winerror::kMessageSize;
        case ENOPROTOOPT:
            return winerror::kNoProtocolOption;
        case EPROTONOSUPPORT:
            return winerror::kProtocolNotSupported;
        case ESOCKTNOSUPPORT:
            return winerror::kSocketTypeNotSupported;
        case EOPNOTSUPP:
            return winerror::kOperationNotSupported;
        case EAFNOSUPPORT:
            return winerror::kAddressFamilyNotSupported;
        case EADDRINUSE:
            return winerror::kAddressInUse;
        case EADDRNOTAVAIL:
            return winerror::kAddressNotAvailable;
        case ENETDOWN:
            return winerror::kNetworkDown;
        case ENETUNREACH:
            return winerror::kNetworkUnreachable;
        case ENETRESET:
            return winerror::kNetworkReset;
        case ECONNABORTED:
            return winerror::kConnectionAborted;
        case ECONNRESET:
            return winerror::kConnectionReset;
        case EPIPE:
            return winerror::kConnectionReset;
        case ENOBUFS:
            return winerror::kNoBufferSpace;
        case EISCONN:
            return winerror::kAlreadyConnected;
        case ENOTCONN:
            return winerror::kNotConnected;
        case ESHUTDOWN:
            return winerror::kShutDown;
        case ETIMEDOUT:
            // An overlapped transfer that times out (a send the stack gave up on) completes
            // with ERROR_SEM_TIMEOUT, and that is the number the transfer code acts on.
            return winerror::kSemaphoreTimeout;
        case ECONNREFUSED:
            return winerror::kConnectionRefused;
        case EHOSTDOWN:
            return winerror::kHostDown;
        case EHOSTUNREACH:
            return winerror::kHostUnreachable;
        default:
            return value;
    }
}

// Windows number of an error code from Boost.System or Boost.Asio (0 when there is no error).
inline int windowsErrorNumber(const boost::system::error_code& error) {
    if (!error) {
        return winerror::kSuccess;
    }
    const auto& category = error.category();
    if (category == boost::system::system_category() ||
        category == boost::system::generic_category()) {
        return windowsErrorFromErrno(error.value());
    }
    if (category == boost::asio::error::get_netdb_category()) {
        switch (error.value()) {
            case boost::asio::error::host_not_found:
                return winerror::kHostNotFound;
            case boost::asio::error::host_not_found_try_again:
                return winerror::kTryAgain;
            case boost::asio::error::no_recovery:
                return winerror::kNoRecovery;
            case boost::asio::error::no_data:
                return winerror::kNoData;
            default:
                return error.value();
        }
    }
    if (category == boost::asio::error::get_addrinfo_category()) {
        switch (error.value()) {
            case boost::asio::error::service_not_found:
                return winerror::kServiceNotFound;
            case boost::asio::error::socket_type_not_supported:
                return winerror::kSocketTypeNotSupported;
            default:
                return error.value();
        }
    }
    // Asio's misc errors carry the same numbers on both platforms (eof is 2).
    return error.value();
}

}  // namespace talvo::platform
