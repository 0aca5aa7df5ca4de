#pragma once
// The server's command line: the start options and the entry point's own values, the answers to
// an information request, the option help, and the report of a failure that ends the program.

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "foundation/QVLogger.h"
#include "io/ServerOptions.h"

namespace talvo {

// The product name that an information request and the version line give.
extern const char* const kProductName;  // "Tevarin Ostrel Data Server"

// Sessions never get a smaller byte budget per data record than this.
constexpr uint64_t kMinimumSessionBufferSize = 0x8000;

// What the command line gives the entry point.
struct CommandLine {
    ServerOptions options;  // `interfaces` already built from the three interface switches
    std::string logPath;    // log folder; empty when none was given
    std::string info;       // information request; empty when none was given
    bool help = false;
    int32_t debugLevel = kDefaultLogLevel;
    bool waitOnExit = true;
};

// The line logged at status when logging has started:
// "Tevarin Ostrel Data Server version 16.04, revision 38985".
std::string versionLine();

// Parses the arguments that follow the program name. An unknown option, a missing or malformed
// value, a number outside its type (a sign on an unsigned one included), a repeated option and a
// positional argument throw the command-line library's error, a std::exception naming the fault.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The option help as the help request prints it: the caption "Options" and every option with its
// value and help text.
std::string optionsHelp();

// The answer to an information request (product, version or revision in any case), ending with a
// newline, and the exit code: 0 when answered, 1 with the error line for any other request.
struct InfoAnswer {
    std::string text;
    int exitCode = 0;
};
InfoAnswer answerInfo(const std::string& request);

// The entry point up to the start of logging: parses the command line, answers an information
// request on `out`, and reports a command-line error as a failure (reportFailure). Returns the
// command line when the program goes on (also for a help request, which needs logging first),
// else sets `exitCode`.
std::optional<CommandLine> readCommandLine(int argc, const char* const argv[], std::ostream& out,
                                           std::ostream& errors, int& exitCode);

// Raises a session buffer size below the minimum to it, with a warning; returns whether it did.
bool applySessionBufferMinimum(ServerOptions& options);

// Reports a failure that ends the program and returns its exit code, 1:
// - a QVException is logged at error as "Abnormal server termination, " + its full text;
// - another std::exception is logged at error as "Exception: " + its text, and the same line is
//   written on `errors`;
// - anything else is logged at error, and written on `errors`, as "Abnormal server termination,
//   non-QV exception:\n" + its diagnostic text.
int reportFailure(const std::exception_ptr& failure, std::ostream& errors);

}  // namespace talvo
