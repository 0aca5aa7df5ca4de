/*
 * Tests the server's command-line layer. parseCommandLine turns arguments into ServerOptions plus
 * a log path, information request, help flag, debug level and exit wait, and throws on bad input.
 * readCommandLine wraps it for the entry point, writing answers and errors to the given streams
 * and setting an exit code. The remaining cases pin the information answers, the version line and
 * help text, the session buffer minimum, and reportFailure, whose log output is inspected through
 * LogCapture.
 */
#include "server/CommandLine.h"

#include <exception>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using Arguments = std::vector<std::string>;

// Parsing no arguments leaves every field at its initial value; the help text checked later shows
// the same defaults for port, device port, debug and buffer size.
TEST(CommandLineTest, DefaultsAreTheStartOptionsInitialValues) {
    const CommandLine line = parseCommandLine({});
    const ServerOptions& o = line.options;
    EXPECT_EQ(3u, o.interfaces);
    EXPECT_EQ(0xFFFFFFFEu, o.familyMask);
    EXPECT_EQ(8004, o.port);
    EXPECT_FALSE(o.openOverride);
    EXPECT_EQ("", o.deviceIp);
    EXPECT_EQ(8010u, o.devicePort);
    EXPECT_EQ("", o.deviceSerial);
    EXPECT_EQ(0x10000u, o.bufferSize);
    EXPECT_TRUE(o.autoConnect);
    EXPECT_FALSE(o.blockFwUpdate);
    EXPECT_TRUE(o.discovery);
    EXPECT_FALSE(o.hideConsole);
    EXPECT_EQ(5u, o.connectTimeout);
    EXPECT_EQ("", line.logPath);
    EXPECT_EQ("", line.info);
    EXPECT_FALSE(line.help);
    EXPECT_EQ(3, line.debugLevel);
    EXPECT_TRUE(line.waitOnExit);
}

// Options take their value either as a separate argument or after '='. Booleans accept spellings
// such as 0/1, on/off, yes/no and false. The interface flags edit a mask that starts at 3: turning
// USB off and PCIe on gives 10, turning IP off leaves 1, and turning IP and USB off leaves 0, so
// IP is 2, USB is 1 and PCIe is 8.
TEST(CommandLineTest, EveryOptionReachesItsField) {
    const struct {
        Arguments arguments;
        std::function<bool(const CommandLine&)> holds;
    } cases[] = {
        {{"--port", "8005"}, [](auto& l) { return l.options.port == 8005; }},
        {{"--port=65535"}, [](auto& l) { return l.options.port == 65535; }},
        {{"--open-override", "1"}, [](auto& l) { return l.options.openOverride; }},
        {{"--debug", "-1"}, [](auto& l) { return l.debugLevel == -1; }},
        {{"--debug=9"}, [](auto& l) { return l.debugLevel == 9; }},
        {{"--device-ip", "usb"}, [](auto& l) { return l.options.deviceIp == "usb"; }},
        {{"--device-port", "65535"}, [](auto& l) { return l.options.devicePort == 65535u; }},
        {{"--interface-usb", "0", "--interface-pcie", "1"},
         [](auto& l) { return l.options.interfaces == 10; }},
        {{"--interface-ip", "off"}, [](auto& l) { return l.options.interfaces == 1; }},
        {{"--interface-ip", "no", "--interface-usb", "false"},
         [](auto& l) { return l.options.interfaces == 0; }},
        {{"--auto-connect", "0"}, [](auto& l) { return !l.options.autoConnect; }},
        {{"--block-fwupdate", "yes"}, [](auto& l) { return l.options.blockFwUpdate; }},
        {{"--discovery", "off"}, [](auto& l) { return !l.options.discovery; }},
        {{"--device-serial", "dev1234"},
         [](auto& l) { return l.options.deviceSerial == "dev1234"; }},
        {{"--buffer-size", "1000"}, [](auto& l) { return l.options.bufferSize == 1000; }},
        {{"--log-path", "/tmp/x y"}, [](auto& l) { return l.logPath == "/tmp/x y"; }},
        {{"-l", "/var/log"}, [](auto& l) { return l.logPath == "/var/log"; }},
        {{"--wait-on-exit", "0"}, [](auto& l) { return !l.waitOnExit; }},
        {{"--hide-console", "on"}, [](auto& l) { return l.options.hideConsole; }},
        {{"--info", "version"}, [](auto& l) { return l.info == "version"; }},
        {{"-i", "PRODUCT"}, [](auto& l) { return l.info == "PRODUCT"; }},
        {{"--help"}, [](auto& l) { return l.help; }},
        {{"-h"}, [](auto& l) { return l.help; }},
    };
    for (const auto& c : cases) {
        // Every case has at least one argument, so front() can name it in failure messages.
        const std::string name = c.arguments.front();
        EXPECT_TRUE(c.holds(parseCommandLine(c.arguments))) << name;
    }
}

TEST(CommandLineTest, MalformedCommandLinesAreRefused) {
    // Each line must throw: unknown options, out-of-range or non-numeric values, signed numbers,
    // an empty or missing value, a repeated option, a value given to --help, and any positional
    // argument.
    const Arguments cases[] = {
        {"--unknown"},
        {"--port", "70000"},
        {"--port", "x"},
        {"--port", "-1"},  // the library alone would take it as 65535
        {"--port", "+5"},
        {"--port", ""},
        {"--port"},
        {"--port", "8004", "--port", "8005"},
        {"--buffer-size", "-5"},
        {"--device-port", "65536"},  // a port: not cut to 16 bits
        {"--device-port", "70000"},
        {"--device-port", "4294967295"},
        {"--debug", "x"},
        {"--debug", "3.5"},
        {"--open-override", "maybe"},
        {"--help", "1"},
        {"positional"},
        {"--port", "8005", "extra"},
    };
    // The arguments are joined only to label a failure.
    for (const auto& arguments : cases) {
        std::string joined;
        for (const auto& argument : arguments) {
            joined += argument + " ";
        }
        EXPECT_THROW(parseCommandLine(arguments), std::exception) << joined;
    }
}

// The request is matched ignoring letter case but otherwise exactly, so a trailing space makes it
// unknown; an unknown request is answered with an error text and exit code 1 rather than an
// exception.
TEST(CommandLineTest, InformationRequestsAreAnsweredInAnyCase) {
    const struct {
        std::string request;
        std::string text;
        int exitCode;
    } cases[] = {
        {"product", "Tevarin Ostrel Data Server\n", 0},
        {"Product", "Tevarin Ostrel Data Server\n", 0},
        {"PRODUCT", "Tevarin Ostrel Data Server\n", 0},
        {"version", "16.04\n", 0},
        {"Revision", "38985\n", 0},
        {"foo", "Error: unrecognized argument for option '--info'\n", 1},
        {"product ", "Error: unrecognized argument for option '--info'\n", 1},
    };
    for (const auto& c : cases) {
        const InfoAnswer answer = answerInfo(c.request);
        EXPECT_EQ(c.text, answer.text) << c.request;
        EXPECT_EQ(c.exitCode, answer.exitCode) << c.request;
    }
}

// Runs readCommandLine over a command line with its program name.
struct Reading {
    // The program name is prepended because argv[0] holds it, as in main; the pointers in argv
    // point into arguments, which lives until the call returns.
    explicit Reading(Arguments arguments) {
        arguments.insert(arguments.begin(), "qvDataServer");
        std::vector<const char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(argument.c_str());
        }
        // out and errors are members declared below, but they are constructed before this body
        // runs, so readCommandLine can write to them here.
        line = readCommandLine(static_cast<int>(argv.size()), argv.data(), out, errors, exitCode);
    }
    std::ostringstream out;
    std::ostringstream errors;
    int exitCode = -1;
    // Empty when readCommandLine ends the program; exitCode is set in either outcome.
    std::optional<CommandLine> line;
};

TEST(CommandLineTest, TheVersionLineNamesProductVersionAndRevision) {
    EXPECT_EQ("Tevarin Ostrel Data Server version 16.04, revision 38985", versionLine());
}

TEST(CommandLineTest, TheEntryPointEndsOnInformationAndOnErrorsAndGoesOnOtherwise) {
    {
        // The answer goes to out, nothing goes to errors, and no CommandLine is returned.
        Reading r({"-i", "Product", "--help"});  // information wins over help
        EXPECT_FALSE(r.line);
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ("Tevarin Ostrel Data Server\n", r.out.str());
        EXPECT_EQ("", r.errors.str());
    }
    {
        Reading r({"--info", "foo"});
        EXPECT_FALSE(r.line);
        EXPECT_EQ(1, r.exitCode);
        // An unknown information request also writes its error to out, not to errors.
        EXPECT_EQ("Error: unrecognized argument for option '--info'\n", r.out.str());
    }
    for (const Arguments& bad : {Arguments{"--port", "70000"}, Arguments{"--bogus"},
                                 Arguments{"stray"}, Arguments{"--port", "x"}}) {
        Reading r(bad);
        EXPECT_FALSE(r.line);
        EXPECT_EQ(1, r.exitCode);
        EXPECT_EQ("", r.out.str());
        // A parse failure writes one line starting with "Exception: " to errors and nothing to
        // out.
        EXPECT_EQ(0u, r.errors.str().rfind("Exception: ", 0)) << r.errors.str();
        EXPECT_EQ('\n', r.errors.str().back());
    }
    {
        // Help alone does not end the program here: the parsed line comes back with help set and
        // the other options filled in, and nothing is printed.
        Reading r({"--help", "--port", "8005"});
        ASSERT_TRUE(r.line);
        EXPECT_TRUE(r.line->help);
        EXPECT_EQ(8005, r.line->options.port);
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ("", r.out.str() + r.errors.str());
    }
}

TEST(CommandLineTest, TheHelpListsEveryOptionUnderItsCaption) {
    const std::string help = optionsHelp();
    // The text opens with the caption and shows defaults in the form (=value), with the buffer
    // size given as 65536.
    EXPECT_EQ(0u, help.rfind("Options:", 0)) << help;
    for (const char* text : {"-h [ --help ]",
                             "Produce help message",
                             "--port arg (=8004)",
                             "--open-override",
                             "--debug arg (=3)",
                             "warning:3",
                             "--device-ip",
                             "--device-port arg (=8010)",
                             "--interface-ip",
                             "--interface-usb",
                             "--interface-pcie",
                             "--auto-connect",
                             "--block-fwupdate",
                             "--discovery",
                             "--device-serial",
                             "--buffer-size arg (=65536)",
                             "Session buffer size (>=32768)",
                             "-l [ --log-path ]",
                             "--wait-on-exit",
                             "--hide-console",
                             "-i [ --info ]",
                             "product, version,"}) {
        EXPECT_NE(std::string::npos, help.find(text)) << text;
    }
}

TEST(CommandLineTest, ASmallSessionBufferIsRaisedWithAWarning) {
    test::LogCapture log;
    ServerOptions options;
    options.bufferSize = 32768;
    // 32768 is the minimum itself: the value is kept, false is returned and no warning is logged.
    EXPECT_FALSE(applySessionBufferMinimum(options));
    EXPECT_EQ(32768u, options.bufferSize);
    EXPECT_EQ(0u, log.count("Forced session buffer minimum size 32k"));

    options.bufferSize = 1000;
    // 1000 is below the minimum, so it is raised to 32768, true is returned and exactly one
    // warning is logged.
    EXPECT_TRUE(applySessionBufferMinimum(options));
    EXPECT_EQ(32768u, options.bufferSize);
    ASSERT_EQ(1u, log.records().size());
    EXPECT_EQ(logging::warning, log.records()[0].severity);
    EXPECT_EQ("Forced session buffer minimum size 32k", log.records()[0].message);
}

TEST(CommandLineTest, AFailureThatEndsTheProgramIsReportedWithExitCodeOne) {
    const std::string instanceText =
        "There is already an instance of the qvServerVorn running. For the server only a single "
        "instance is allowed. Check out the task manager the find and close the server.";
    {
        test::LogCapture log;
        std::ostringstream errors;
        std::exception_ptr failure;
        try {
            QV_THROW(QVException(instanceText));
        } catch (...) {
            failure = std::current_exception();
        }
        // A QVException is logged as an error carrying the prefix and its text, and nothing is
        // written to the stream.
        EXPECT_EQ(1, reportFailure(failure, errors));
        EXPECT_EQ("", errors.str());
        ASSERT_EQ(1u, log.records().size());
        EXPECT_EQ(logging::error, log.records()[0].severity);
        EXPECT_EQ(0u, log.records()[0].message.rfind("Abnormal server termination, ", 0));
        EXPECT_NE(std::string::npos, log.records()[0].message.find(instanceText));
    }
    {
        test::LogCapture log;
        std::ostringstream errors;
        EXPECT_EQ(
            1, reportFailure(std::make_exception_ptr(std::runtime_error("bind: in use")), errors));
        // Any other std::exception goes to both the stream and the log as "Exception: " followed
        // by its message.
        EXPECT_EQ("Exception: bind: in use\n", errors.str());
        EXPECT_EQ(1u, log.count("Exception: bind: in use"));
    }
    {
        test::LogCapture log;
        std::ostringstream errors;
        // A thrown value that is not an exception at all still gives exit code 1 and puts the
        // non-QV message on both outputs.
        EXPECT_EQ(1, reportFailure(std::make_exception_ptr(42), errors));
        EXPECT_EQ(0u, errors.str().rfind("Abnormal server termination, non-QV exception:\n", 0));
        EXPECT_EQ(1u, log.count("Abnormal server termination, non-QV exception:\n"));
    }
}

}  // namespace
}  // namespace talvo
