/*
 * Parses the server's command line with Boost.Program_options and answers --info requests.
 * describe builds one option table bound to a CommandLine, a set of unsigned holders and a set of
 * interface switches. parseCommandLine stores and notifies through it, then copies the numbers
 * into ServerOptions and folds the switches into an interface bit mask. readCommandLine turns a
 * parse failure or an --info request into an exit code and no CommandLine, and reportFailure logs
 * the exception behind a failure.
 */
#include "server/CommandLine.h"

#include <limits>
#include <ostream>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/any.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/program_options.hpp>

#include "foundation/QVException.h"

namespace talvo {

const char* const kProductName = "Tevarin Ostrel Data Server";

namespace impl {

// An unsigned option value that takes decimal digits only: the library's own conversion would
// take "-1" as the largest value of the type.
template <typename T>
struct UnsignedOption {
    // The wrapper gives the option a type of its own, so the library picks the validate below
    // instead of its own conversion.
    T value;
};

// Writes the default value shown in help; widening makes any T print as a number.
template <typename T>
std::ostream& operator<<(std::ostream& stream, const UnsignedOption<T>& option) {
    return stream << static_cast<unsigned long long>(option.value);
}

// Found by the library through argument-dependent lookup.
template <typename T>
void validate(boost::any& result, const std::vector<std::string>& values, UnsignedOption<T>*, int) {
    namespace po = boost::program_options;
    // Giving the option twice is rejected.
    po::validators::check_first_occurrence(result);
    const std::string& text = po::validators::get_single_string(values);
    // At most 20 digits, the length of 18446744073709551615; a 20-digit value above it fails in
    // stoull with out_of_range. Example: "-1" fails the digit check.
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        throw po::invalid_option_value(text);
    }
    unsigned long long number = 0;
    try {
        number = std::stoull(text);
    } catch (const std::out_of_range&) {
        throw po::invalid_option_value(text);
    }
    // Example for uint16_t: "70000" passes stoull but exceeds 65535 and is rejected.
    if (number > std::numeric_limits<T>::max()) {
        throw po::invalid_option_value(text);
    }
    result = UnsignedOption<T>{static_cast<T>(number)};
}

}  // namespace impl

namespace {

namespace po = boost::program_options;
using impl::UnsignedOption;

// The option table. `values` receives the unsigned options, which the library stores in their
// own type first.
struct UnsignedValues {
    // describe passes these to default_value, so they are also the defaults shown in help.
    UnsignedOption<uint16_t> port{8004};
    // A port, whatever width the option record gives it.
    UnsignedOption<uint16_t> devicePort{8010};
    UnsignedOption<uint64_t> bufferSize{0x10000};
};

// Folded into the interface mask of ServerOptions after parsing: IP and USB default on, PCIe off.
struct Switches {
    bool interfaceIp = true;
    bool interfaceUsb = true;
    bool interfacePcie = false;
};

// Every bound target must outlive the returned description and any parse that uses it; both
// callers keep all three as locals for that.
po::options_description describe(CommandLine& line, UnsignedValues& numbers, Switches& switches) {
    ServerOptions& o = line.options;
    po::options_description options("Options");
    // clang-format off
    options.add_options()
        ("help,h", "Produce help message")
        ("port", po::value(&numbers.port)->default_value(numbers.port),
         "The port on which the server should listen")
        ("open-override", po::value(&o.openOverride)->default_value(false),
         "Start the server listening on connections from outside")
        ("debug", po::value(&line.debugLevel)->default_value(kDefaultLogLevel),
         "Set the debug level (trace:0, info:1, debug:2, warning:3, error:4, fatal:5, status:6)")
        ("device-ip", po::value(&o.deviceIp)->default_value(""),
         "Set static IP for the device, or specify 'usb' to force connection via USB")
        ("device-port", po::value(&numbers.devicePort)->default_value(numbers.devicePort),
         "Set TCP/IP port for the device")
        ("interface-ip", po::value(&switches.interfaceIp)->default_value(true),
         "Enables devices search on ip via multicast")
        ("interface-usb", po::value(&switches.interfaceUsb)->default_value(true),
         "Enables devices search on usb")
        ("interface-pcie", po::value(&switches.interfacePcie)->default_value(false),
         "Enables devices search on PCIe")
        ("auto-connect", po::value(&o.autoConnect)->default_value(true),
         "Auto-connects a device if on USB or PCIe.")
        ("block-fwupdate", po::value(&o.blockFwUpdate)->default_value(false),
         "Block firmware update for debugging.")
        ("discovery", po::value(&o.discovery)->default_value(true),
         "Enable UDP multicast data server discovery. Default is on.")
        ("device-serial", po::value(&o.deviceSerial)->default_value(""),
         "Connects to a given device serial (devnnn). Will automatically detect if not specified.")
        ("buffer-size", po::value(&numbers.bufferSize)->default_value(numbers.bufferSize),
         "Session buffer size (>=32768)")
        ("log-path,l", po::value(&line.logPath),
         "Log directory for the server (write access rights)")
        ("wait-on-exit", po::value(&line.waitOnExit)->default_value(true),
         "Wait for key press on exit of the server")
        ("hide-console", po::value(&o.hideConsole)->default_value(false),
         "Start process without console window.")
        ("info,i", po::value(&line.info)->default_value(""),
         "Output requested information and exit, available arguments are: product, version, "
         "revision");
    // clang-format on
    return options;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine line;
    UnsignedValues numbers;
    Switches switches;
    const po::options_description options = describe(line, numbers, switches);
    po::variables_map values;
    // No positional arguments: an empty positional description makes every one an error.
    const po::positional_options_description noPositional;
    // store throws on unknown options and invalid values, and the exception leaves this function.
    po::store(po::command_line_parser(arguments).options(options).positional(noPositional).run(),
              values);
    // Only notify writes the stored values into the bound fields.
    po::notify(values);

    line.help = values.count("help") > 0;
    ServerOptions& o = line.options;
    o.port = numbers.port.value;
    o.devicePort = numbers.devicePort.value;
    o.bufferSize = numbers.bufferSize.value;
    // The mask starts empty, so with all three switches off no interface is selected.
    o.interfaces = 0;
    if (switches.interfaceIp) {
        o.interfaces |= ServerOptions::kInterfaceIp;
    }
    if (switches.interfaceUsb) {
        o.interfaces |= ServerOptions::kInterfaceUsb;
    }
    if (switches.interfacePcie) {
        o.interfaces |= ServerOptions::kInterfacePcie;
    }
    return line;
}

std::string optionsHelp() {
    // The fresh targets only give describe something to bind to; the help shows their defaults.
    CommandLine line;
    UnsignedValues numbers;
    Switches switches;
    std::ostringstream text;
    text << describe(line, numbers, switches);
    return text.str();
}

std::string versionLine() {
    return std::string(kProductName) + " version " + kVersionText + ", revision " +
           std::to_string(kServerRevision);
}

InfoAnswer answerInfo(const std::string& request) {
    // Matching ignores case: "version" and "Version" both match.
    const std::string wanted = boost::algorithm::to_upper_copy(request);
    if (wanted == "PRODUCT") {
        return {std::string(kProductName) + "\n", 0};
    }
    if (wanted == "VERSION") {
        return {std::string(kVersionText) + "\n", 0};
    }
    if (wanted == "REVISION") {
        return {std::to_string(kServerRevision) + "\n", 0};
    }
    // The caller writes this to the normal output, not the error stream, and exits with 1.
    return {"Error: unrecognized argument for option '--info'\n", 1};
}

std::optional<CommandLine> readCommandLine(int argc, const char* const argv[], std::ostream& out,
                                           std::ostream& errors, int& exitCode) {
    CommandLine line;
    try {
        // argv[0], the program path, is skipped; with argc 0 the range is empty.
        line = parseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    } catch (...) {
        // Any exception from parsing, including an option error, is reported and gives exit code
        // 1.
        exitCode = reportFailure(std::current_exception(), errors);
        return std::nullopt;
    }
    // --info wins over running: once it is answered, no CommandLine is returned, even when the
    // other options were valid.
    if (!line.info.empty()) {
        const InfoAnswer answer = answerInfo(line.info);
        out << answer.text << std::flush;
        exitCode = answer.exitCode;
        return std::nullopt;
    }
    exitCode = 0;
    return line;
}

bool applySessionBufferMinimum(ServerOptions& options) {
    // Returns true only when the value was raised, so the caller can tell that a change was
    // forced.
    if (options.bufferSize >= kMinimumSessionBufferSize) {
        return false;
    }
    options.bufferSize = kMinimumSessionBufferSize;
    QV_LOG(warning) << "Forced session buffer minimum size 32k";
    return true;
}

int reportFailure(const std::exception_ptr& failure, std::ostream& errors) {
    try {
        // Rethrowing lets the catch clauses below sort the failure by type, the most specific
        // first.
        std::rethrow_exception(failure);
    } catch (const QVException&) {
        // QV exceptions go only to the log, not to the error stream.
        QV_LOG(error) << "Abnormal server termination, "
                      << exceptionToString(boost::current_exception());
    } catch (const std::exception& error) {
        QV_LOG(error) << "Exception: " << error.what();
        errors << "Exception: " << error.what() << "\n" << std::flush;
    } catch (...) {
        // An exception of unknown type is described with Boost's diagnostic text and goes to both
        // the log and the error stream.
        const std::string text = "Abnormal server termination, non-QV exception:\n" +
                                 boost::current_exception_diagnostic_information();
        QV_LOG(error) << text;
        errors << text << "\n" << std::flush;
    }
    return 1;
}

}  // namespace talvo
