#pragma once

#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

namespace talvo {
namespace logging {

// Severities of the server log; status is the highest and passes every threshold up to 6.
enum severity_level {
    trace = 0,
    info = 1,
    debug = 2,
    warning = 3,
    error = 4,
    fatal = 5,
    status = 6
};

// Writes the severity's name, or its decimal number for a value outside the table.
std::ostream& operator<<(std::ostream& stream, severity_level level);

}  // namespace logging

// The one logger every thread of the server writes through.
BOOST_LOG_GLOBAL_LOGGER(qvLogger, boost::log::sources::severity_logger_mt<logging::severity_level>)

// Default threshold: warnings and above.
constexpr int kDefaultLogLevel = 3;

// Sets up the console sink and, when a usable log folder is found, the rotating file sink.
// Returns false only when the console sink could not be set up; a second call does nothing.
bool initLogging(const std::string& prefix, const std::string& logPath);

// Threshold = min(level, 6); negative values let everything through.
void setLogLevel(int level);
int getLogLevel();

// base/Tevarin/Ostrel/<prefix>Log (base = logPath, else the temporary folder), created and tested
// for writing; empty when no usable folder was found.
boost::filesystem::path getLogDirectory(const std::string& prefix, const std::string& logPath);

// Flushes, removes every sink and disables logging. Harmless to call twice.
void shutdownLogging();

// Sink filter: the record has a severity and it is at least the threshold.
bool severityFilter(const boost::log::attribute_value_set& attributes);

// Writes a severity as its name, or as its number when it lies above status.
void formatSeverityLevel(std::ostream& stream, logging::severity_level level);

}  // namespace talvo

#define QV_LOG(sev) BOOST_LOG_SEV(::talvo::qvLogger::get(), ::talvo::logging::sev)
