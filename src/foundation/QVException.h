#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <boost/exception/all.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/throw_exception.hpp>

// Throws an exception of the family so that boost::current_exception() captures its exact type
// and the throw site (file, line, full function signature) travels with it.
#define QV_THROW(x) BOOST_THROW_EXCEPTION(x)

namespace talvo {

// Optional stack-trace text a throw site may attach; exceptionToString prints it.
struct tag_stack_trace_info;
using stack_trace_info = boost::error_info<tag_stack_trace_info, std::string>;

// Code every exception carries unless its class or its thrower sets another.
constexpr std::int32_t kQVDefaultErrorCode = 0x8000;

// Root of every failure raised inside the server: a message, a numeric code and (through
// boost::exception) the throw site and any attached information.
class QVException : public virtual std::exception, public virtual boost::exception {
  public:
    QVException();
    explicit QVException(std::string message);
    QVException(std::string message, std::int32_t code);
    QVException(const QVException&) = default;
    ~QVException() noexcept override;

    virtual std::string message() const;
    const char* what() const noexcept override;
    std::int32_t code() const noexcept { return code_; }

  private:
    std::string message_;
    std::int32_t code_;
};

// I/O and protocol errors of transports, buffers and session reads.
class QVIOException : public QVException {
  public:
    explicit QVIOException(std::string message);
    explicit QVIOException(std::uint32_t status);
    QVIOException(const QVIOException&) = default;
};

// Internal state errors of I/O engines, feature lists and device information sets.
class QVIOInternalException : public QVIOException {
  public:
    QVIOInternalException();
    explicit QVIOInternalException(std::string message);
    explicit QVIOInternalException(std::uint32_t status);
    QVIOInternalException(const QVIOInternalException&) = default;
};

// The peer reset a TCP connection.
class QVIOConnectionResetException : public QVIOException {
  public:
    explicit QVIOConnectionResetException(std::string message);
    QVIOConnectionResetException(const QVIOConnectionResetException&) = default;
};

// A transfer of a device transport timed out.
class QVIOTimeoutException : public QVIOException {
  public:
    explicit QVIOTimeoutException(std::uint32_t status);
    explicit QVIOTimeoutException(std::string message);
    QVIOTimeoutException(const QVIOTimeoutException&) = default;
};

// A device transfer had the wrong size.
class QVIOSizeException : public QVIOException {
  public:
    explicit QVIOSizeException(std::string message);
    QVIOSizeException(const QVIOSizeException&) = default;
};

// Programming an instrument's bitstream failed.
class QVIOProgramFailedException : public QVIOException {
  public:
    QVIOProgramFailedException();
    QVIOProgramFailedException(const QVIOProgramFailedException&) = default;
};

// Declares a direct subclass of QVException that only sets its code.
#define TALVO_DECLARE_QV_EXCEPTION(Name)    \
    class Name : public QVException {       \
      public:                               \
        explicit Name(std::string message); \
        Name(const Name&) = default;        \
    }

TALVO_DECLARE_QV_EXCEPTION(QVDeviceException);                    // 0x8000
TALVO_DECLARE_QV_EXCEPTION(QVNotFoundException);                  // 0x8000
TALVO_DECLARE_QV_EXCEPTION(QVTimeoutException);                   // 0x8000
TALVO_DECLARE_QV_EXCEPTION(QVAPIException);                       // 0x8000
TALVO_DECLARE_QV_EXCEPTION(QVInternalException);                  // 0x800F
TALVO_DECLARE_QV_EXCEPTION(QVReadOnlyException);                  // 0x8013
TALVO_DECLARE_QV_EXCEPTION(QVDeviceNotVisibleException);          // 0x8014
TALVO_DECLARE_QV_EXCEPTION(QVDeviceInUseException);               // 0x8015
TALVO_DECLARE_QV_EXCEPTION(QVDeviceInterfaceException);           // 0x8016
TALVO_DECLARE_QV_EXCEPTION(QVDeviceConnectionTimeoutException);   // 0x8017
TALVO_DECLARE_QV_EXCEPTION(QVDeviceDifferentInterfaceException);  // 0x8018
TALVO_DECLARE_QV_EXCEPTION(QVDeviceFWException);                  // 0x8019

#undef TALVO_DECLARE_QV_EXCEPTION

// Text of a caught exception for the log: the innermost nested exception is described,
// "Exception: " + what(), then the throw site below the source root and any stack trace.
// Never throws.
std::string exceptionToString(const boost::exception_ptr& exception);

}  // namespace talvo
