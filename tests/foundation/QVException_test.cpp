/*
 * Tests the QVException family and exceptionToString. Each class is thrown with QV_THROW, captured
 * as a boost::exception_ptr and rethrown, and must keep its exact type, code, message and
 * throw-site data. The text tests fix the format: "Exception: " and the message, then a "Source:
 * file(line)" line when both file and line are attached. The path in that line is cut after the
 * last folder named main. An attached stack trace is appended, and the innermost nested exception
 * is described in place of its wrappers.
 */
#include "foundation/QVException.h"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace talvo {
namespace {

// One row per class: a name for the trace, a thrower, and the code and message expected back.
struct FamilyCase {
    const char* name;
    std::function<void()> raise;
    std::int32_t code;
    const char* message;
};

// Throws through QV_THROW and returns what a catch-all captured.
template <typename Raise>
boost::exception_ptr capture(Raise raise) {
    try {
        raise();
    } catch (...) {
        return boost::current_exception();
    }
    // Reached only if nothing was thrown; the empty pointer makes the callers' checks fail.
    return boost::exception_ptr();
}

TEST(QVExceptionTest, EveryClassCarriesItsCodeAndMessage) {
    // Most classes default to code 0x8000, and the others carry the fixed codes listed here.
    // Constructors given a status number build "QVIOException with status code: N" with N printed
    // unsigned, so 0xFFFFFFFF shows as 4294967295.
    const FamilyCase cases[] = {
        {"QVException()", [] { QV_THROW(QVException()); }, 0x8000, "QVException"},
        {"QVException(m)", [] { QV_THROW(QVException("m")); }, 0x8000, "m"},
        {"QVException(m, 0x8011)", [] { QV_THROW(QVException("m", 0x8011)); }, 0x8011, "m"},
        {"QVIOException(m)", [] { QV_THROW(QVIOException("io")); }, 0x8000, "io"},
        {"QVIOException(5)", [] { QV_THROW(QVIOException(5u)); }, 0x8000,
         "QVIOException with status code: 5"},
        {"QVIOInternalException()", [] { QV_THROW(QVIOInternalException()); }, 0x8000,
         "QVIOInternalException"},
        {"QVIOInternalException(m)", [] { QV_THROW(QVIOInternalException("bad state")); }, 0x8000,
         "bad state"},
        {"QVIOInternalException(995)", [] { QV_THROW(QVIOInternalException(995u)); }, 0x8000,
         "QVIOException with status code: 995"},
        {"QVIOConnectionResetException", [] { QV_THROW(QVIOConnectionResetException("r")); },
         0x8000, "r"},
        {"QVIOTimeoutException(121)", [] { QV_THROW(QVIOTimeoutException(121u)); }, 0x8000,
         "QVIOException with status code: 121"},
        {"QVIOTimeoutException(4294967295)", [] { QV_THROW(QVIOTimeoutException(0xFFFFFFFFu)); },
         0x8000, "QVIOException with status code: 4294967295"},
        {"QVIOSizeException", [] { QV_THROW(QVIOSizeException("size")); }, 0x8000, "size"},
        {"QVIOProgramFailedException", [] { QV_THROW(QVIOProgramFailedException()); }, 0x8000,
         "QVIOProgramFailedException"},
        {"QVDeviceException", [] { QV_THROW(QVDeviceException("d")); }, 0x8000, "d"},
        {"QVNotFoundException", [] { QV_THROW(QVNotFoundException("n")); }, 0x8000, "n"},
        {"QVTimeoutException", [] { QV_THROW(QVTimeoutException("t")); }, 0x8000, "t"},
        {"QVAPIException", [] { QV_THROW(QVAPIException("a")); }, 0x8000, "a"},
        {"QVInternalException", [] { QV_THROW(QVInternalException("i")); }, 0x800F, "i"},
        {"QVReadOnlyException", [] { QV_THROW(QVReadOnlyException("ro")); }, 0x8013, "ro"},
        {"QVDeviceNotVisibleException", [] { QV_THROW(QVDeviceNotVisibleException("v")); }, 0x8014,
         "v"},
        {"QVDeviceInUseException", [] { QV_THROW(QVDeviceInUseException("u")); }, 0x8015, "u"},
        {"QVDeviceInterfaceException", [] { QV_THROW(QVDeviceInterfaceException("if")); }, 0x8016,
         "if"},
        {"QVDeviceConnectionTimeoutException",
         [] { QV_THROW(QVDeviceConnectionTimeoutException("ct")); }, 0x8017, "ct"},
        {"QVDeviceDifferentInterfaceException",
         [] { QV_THROW(QVDeviceDifferentInterfaceException("di")); }, 0x8018, "di"},
        {"QVDeviceFWException", [] { QV_THROW(QVDeviceFWException("fw")); }, 0x8019, "fw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Captured as an exception pointer and rethrown, as when crossing threads.
        const boost::exception_ptr pointer = capture(c.raise);
        ASSERT_TRUE(pointer);
        try {
            boost::rethrow_exception(pointer);
        } catch (const QVException& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.message(), c.message);
            EXPECT_STREQ(e.what(), c.message);
            // QV_THROW attaches the throw file, line and function to every exception.
            EXPECT_NE(boost::get_error_info<boost::throw_file>(e), nullptr);
            EXPECT_NE(boost::get_error_info<boost::throw_line>(e), nullptr);
            EXPECT_NE(boost::get_error_info<boost::throw_function>(e), nullptr);
        } catch (...) {
            ADD_FAILURE() << "not a QVException";
        }
    }
}

TEST(QVExceptionTest, CapturedPointerKeepsTheExactTypeAndCopiesKeepTheCode) {
    const boost::exception_ptr pointer = capture([] { QV_THROW(QVIOTimeoutException(121u)); });
    // The pointer rethrows the most derived type, so a catch for any base class also matches.
    EXPECT_THROW(boost::rethrow_exception(pointer), QVIOTimeoutException);
    EXPECT_THROW(boost::rethrow_exception(pointer), QVIOException);
    EXPECT_THROW(boost::rethrow_exception(pointer), std::exception);

    const QVReadOnlyException original("anything");
    // A copy keeps the class's fixed code along with the message.
    const QVReadOnlyException copy(original);
    EXPECT_EQ(copy.code(), 0x8013);
    EXPECT_EQ(copy.message(), "anything");
}

// The int parameter lets the test check that the parameter list appears in the recorded signature.
void throwFromNamedFunction(int) {
    QV_THROW(QVException("x"));
}

TEST(QVExceptionTest, ThrowSiteCarriesTheFullFunctionSignature) {
    const boost::exception_ptr pointer = capture([] { throwFromNamedFunction(1); });
    try {
        boost::rethrow_exception(pointer);
    } catch (const QVException& e) {
        const char* const* function = boost::get_error_info<boost::throw_function>(e);
        ASSERT_NE(function, nullptr);
        // The recorded function is the full signature, with namespace path, return type and
        // parameters, not just the bare name.
        EXPECT_NE(
            std::string(*function).find("void talvo::{anonymous}::throwFromNamedFunction(int)"),
            std::string::npos)
            << *function;
    }
}

TEST(QVExceptionTest, TextNamesMessageAndSourceBelowTheMainFolder) {
    // The throwing lambda sits on the next line, so the expected line is __LINE__ + 1.
    const int line = __LINE__ + 1;
    const boost::exception_ptr pointer = capture([] { QV_THROW(QVException("boom")); });
    const std::string text = exceptionToString(pointer);
    // This file lies below the repository folder "main" when built from the shared tree.
    const std::string file = __FILE__;
    const auto mainAt = file.rfind("/main/");
    // Adding 6 skips the six characters of "/main/". Without such a folder, the whole path is
    // shown.
    const std::string shown = mainAt == std::string::npos ? file : file.substr(mainAt + 6);
    EXPECT_EQ(text, "Exception: boom\nSource: " + shown + "(" + std::to_string(line) + ")");
}

// Attaches file and line by hand, so each case controls the reported path. copy_exception makes a
// pointer without throwing.
boost::exception_ptr withSite(const char* file, int line) {
    QVException e("m");
    e << boost::throw_file(file) << boost::throw_line(line);
    return boost::copy_exception(e);
}

TEST(QVExceptionTest, SourcePathStripsUpToTheLastMainFolder) {
    // Both slash kinds separate folders, and only the last folder named main counts. "domain" and
    // "main.cpp" are not folders named main, so those paths are shown whole.
    const struct {
        const char* file;
        const char* shown;
    } cases[] = {
        {"/work/main/src/io/Read.cpp", "src/io/Read.cpp"},
        {"C:\\build\\main\\src\\Read.cpp", "src\\Read.cpp"},
        {"/a/main/b/main/c.cpp", "c.cpp"},
        {"/x/domain/y.cpp", "/x/domain/y.cpp"},  // no folder named main: printed whole
        {"/x/main.cpp", "/x/main.cpp"},
        {"relative.cpp", "relative.cpp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exceptionToString(withSite(c.file, 12)),
                  std::string("Exception: m\nSource: ") + c.shown + "(12)");
    }
}

TEST(QVExceptionTest, TextWithoutThrowSiteHasNoSourceLine) {
    // An exception made without QV_THROW carries no throw site, so no Source line follows.
    EXPECT_EQ(exceptionToString(boost::copy_exception(QVNotFoundException("no node"))),
              "Exception: no node");
    // A file without a line is not a throw site either.
    QVException e("half");
    e << boost::throw_file("/main/a.cpp");
    EXPECT_EQ(exceptionToString(boost::copy_exception(e)), "Exception: half");
}

TEST(QVExceptionTest, TextAppendsAttachedStackTrace) {
    QVException e("m");
    // The trace text follows the message on a new line. Without a throw site there is no Source
    // line between them.
    e << stack_trace_info("#0 frame\n#1 frame");
    EXPECT_EQ(exceptionToString(boost::copy_exception(e)), "Exception: m\n#0 frame\n#1 frame");
}

TEST(QVExceptionTest, TextDescribesTheInnermostNestedException) {
    const boost::exception_ptr inner = withSite("/main/src/io/Usb.cpp", 77);
    const boost::exception_ptr middle =
        boost::copy_exception(QVDeviceException("outer") << boost::errinfo_nested_exception(inner));
    const boost::exception_ptr outer =
        boost::copy_exception(QVException("top") << boost::errinfo_nested_exception(middle));
    // Two levels of nesting are skipped: the text is that of the innermost exception, with its
    // path cut after /main/.
    EXPECT_EQ(exceptionToString(outer), "Exception: m\nSource: src/io/Usb.cpp(77)");
}

TEST(QVExceptionTest, TextOfForeignExceptions) {
    EXPECT_EQ(exceptionToString(capture([] { throw std::runtime_error("std failure"); })),
              "Exception: std failure");
    // A thrown value that is not an exception and an empty pointer both give the same unknown-type
    // text.
    EXPECT_EQ(exceptionToString(capture([] { throw 42; })), "Exception: <unknown exception type>");
    EXPECT_EQ(exceptionToString(boost::exception_ptr()), "Exception: <unknown exception type>");
    // A std exception nested in a QVException is described by its own text.
    const boost::exception_ptr nested = capture([] { throw std::out_of_range("range"); });
    // The wrapper's own message is ignored; the nested std exception's what() text is shown
    // instead.
    EXPECT_EQ(exceptionToString(boost::copy_exception(QVException("wrapper")
                                                      << boost::errinfo_nested_exception(nested))),
              "Exception: range");
}

}  // namespace
}  // namespace talvo
