/*
 * Defines the exception family and exceptionToString. Every class stores a message and a numeric
 * code in QVException. The I/O branch can build its message from a status number, and the direct
 * subclasses are generated by a macro that fixes only the code. exceptionToString follows the
 * nested-exception chain to its innermost link and describes it with the throw site and any
 * attached stack trace.
 */
#include "foundation/QVException.h"

#include <utility>

#include <boost/regex.hpp>

namespace talvo {

namespace {

std::string statusMessage(std::uint32_t status) {
    // Status 5 gives "QVIOException with status code: 5".
    return "QVIOException with status code: " + std::to_string(status);
}

// Strips everything up to and including the last folder named "main" from a source path.
std::string shortSourcePath(const char* file) {
    // The greedy ".*" makes the match end at the last "main" folder, so
    // "/build/main/foundation/Json.cpp" becomes "foundation/Json.cpp". A path without such a
    // folder is returned unchanged.
    static const boost::regex kSourceRoot("^.*[\\\\/]main[\\\\/]");
    return boost::regex_replace(std::string(file), kSourceRoot, "",
                                boost::format_first_only | boost::format_perl);
}

std::string describe(const boost::exception_ptr& exception) {
    try {
        // Rethrowing recovers the static type. The QVException handler comes first because every
        // QVException is also a std::exception.
        boost::rethrow_exception(exception);
    } catch (const QVException& e) {
        std::string text = e.what();
        const char* const* file = boost::get_error_info<boost::throw_file>(e);
        const int* line = boost::get_error_info<boost::throw_line>(e);
        // The source line is added only when both the file name and the line were attached.
        if (file != nullptr && *file != nullptr && line != nullptr) {
            text += "\nSource: " + shortSourcePath(*file) + "(" + std::to_string(*line) + ")";
        }
        if (const std::string* trace = boost::get_error_info<stack_trace_info>(e)) {
            text += "\n" + *trace;
        }
        return text;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // The exception does not derive from std::exception, so no text can be read from it.
        return "<unknown exception type>";
    }
}

// Follows the chain of nested exceptions down to the innermost one.
boost::exception_ptr innermost(boost::exception_ptr exception) {
    // A bound guards against a chain that refers back to itself.
    for (int depth = 0; depth < 64; ++depth) {
        try {
            // Each pass rethrows only to read the nested pointer and then moves one link down. The
            // chain ends at an exception that is not a boost::exception or that has no nested
            // pointer, and after 64 links the current one is returned.
            boost::rethrow_exception(exception);
        } catch (const boost::exception& e) {
            const boost::exception_ptr* nested =
                boost::get_error_info<boost::errinfo_nested_exception>(e);
            if (nested == nullptr || !*nested) {
                return exception;
            }
            exception = *nested;
        } catch (...) {
            return exception;
        }
    }
    return exception;
}

}  // namespace

// The default message is the class name, with code 0x8000.
QVException::QVException() : QVException("QVException") {}

QVException::QVException(std::string message)
    : QVException(std::move(message), kQVDefaultErrorCode) {}

QVException::QVException(std::string message, std::int32_t code)
    : message_(std::move(message)), code_(code) {}

QVException::~QVException() noexcept = default;

std::string QVException::message() const {
    return message_;
}

const char* QVException::what() const noexcept {
    return message_.c_str();
}

QVIOException::QVIOException(std::string message) : QVException(std::move(message)) {}
// The status number only becomes text; the code stays 0x8000.
QVIOException::QVIOException(std::uint32_t status) : QVException(statusMessage(status)) {}

QVIOInternalException::QVIOInternalException() : QVIOException("QVIOInternalException") {}
QVIOInternalException::QVIOInternalException(std::string message)
    : QVIOException(std::move(message)) {}
QVIOInternalException::QVIOInternalException(std::uint32_t status) : QVIOException(status) {}

QVIOConnectionResetException::QVIOConnectionResetException(std::string message)
    : QVIOException(std::move(message)) {}

QVIOTimeoutException::QVIOTimeoutException(std::uint32_t status) : QVIOException(status) {}
QVIOTimeoutException::QVIOTimeoutException(std::string message)
    : QVIOException(std::move(message)) {}

QVIOSizeException::QVIOSizeException(std::string message) : QVIOException(std::move(message)) {}

QVIOProgramFailedException::QVIOProgramFailedException()
    : QVIOException("QVIOProgramFailedException") {}

// Each generated constructor passes the message and the fixed code to QVException.
#define TALVO_DEFINE_QV_EXCEPTION(Name, code) \
    Name::Name(std::string message) : QVException(std::move(message), code) {}

// The four classes with the default code differ from QVException only by type.
TALVO_DEFINE_QV_EXCEPTION(QVDeviceException, kQVDefaultErrorCode)
TALVO_DEFINE_QV_EXCEPTION(QVNotFoundException, kQVDefaultErrorCode)
TALVO_DEFINE_QV_EXCEPTION(QVTimeoutException, kQVDefaultErrorCode)
TALVO_DEFINE_QV_EXCEPTION(QVAPIException, kQVDefaultErrorCode)
TALVO_DEFINE_QV_EXCEPTION(QVInternalException, 0x800F)
TALVO_DEFINE_QV_EXCEPTION(QVReadOnlyException, 0x8013)
TALVO_DEFINE_QV_EXCEPTION(QVDeviceNotVisibleException, 0x8014)
TALVO_DEFINE_QV_EXCEPTION(QVDeviceInUseException, 0x8015)
TALVO_DEFINE_QV_EXCEPTION(QVDeviceInterfaceException, 0x8016)
TALVO_DEFINE_QV_EXCEPTION(QVDeviceConnectionTimeoutException, 0x8017)
TALVO_DEFINE_QV_EXCEPTION(QVDeviceDifferentInterfaceException, 0x8018)
TALVO_DEFINE_QV_EXCEPTION(QVDeviceFWException, 0x8019)

#undef TALVO_DEFINE_QV_EXCEPTION

std::string exceptionToString(const boost::exception_ptr& exception) {
    std::string text = "Exception: ";
    // An empty pointer still gives a line with the "Exception: " prefix.
    if (!exception) {
        return text + "<unknown exception type>";
    }
    try {
        // The outermost exception's text is not used; only the innermost link is described.
        return text + describe(innermost(exception));
    } catch (...) {
        // Only an allocation failure can get here.
        return text + "<unknown exception type>";
    }
}

}  // namespace talvo
