/*
 * Sets up Boost.Log for the process: a global severity logger, a console sink on std::clog and,
 * when a writable folder is found, a rotating file sink, both filtered against one atomic
 * threshold. The global attributes double as the marker that set-up is done. LoggingGuard disables
 * the core while they are absent, initLogging adds them once and enables logging, and
 * shutdownLogging, also run at exit, flushes and removes the sinks. Set-up and shutdown serialize
 * on one mutex.
 */
#include "foundation/QVLogger.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <boost/core/null_deleter.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/value_ref.hpp>

#include "platform/Folders.h"

namespace talvo {

namespace bl = boost::log;
namespace fs = boost::filesystem;

BOOST_LOG_GLOBAL_LOGGER_DEFAULT(qvLogger, bl::sources::severity_logger_mt<logging::severity_level>)

namespace {

// Status (6) is both the cap applied by setLogLevel and the last index of the severity name table.
constexpr int kHighestLevel = logging::status;
// A file rotates after 100 KiB; the collector keeps the folder's files under 16 MiB in total and
// at least 100 MiB free on the volume.
constexpr std::uintmax_t kRotationSize = 102400;
constexpr std::uintmax_t kMaxTotalSize = 16 * 1024 * 1024;
constexpr std::uintmax_t kMinFreeSpace = 100 * 1024 * 1024;

// Read by the filter on every thread; relaxed ordering suffices because no other data depends on
// it.
std::atomic<int> gThreshold{kDefaultLogLevel};

// The global logger (and with it the logging core) is made while the program is still one
// thread, so no two threads race to create it; every thread started later sees it made.
const bool gLoggerMade = (static_cast<void>(qvLogger::get()), true);

// Guards set-up against shutdown running concurrently (atexit vs. an explicit call).
std::mutex& setupMutex() {
    // Created on first use inside initLogging, before std::atexit registers shutdownAtExit, so it
    // is destroyed only after that handler has run.
    static std::mutex mutex;
    return mutex;
}

BOOST_LOG_ATTRIBUTE_KEYWORD(severityAttr, "Severity", logging::severity_level)

bl::formatter makeFormatter(const char* timeFormat) {
    namespace expr = bl::expressions;
    // Produces lines such as "<time> [<thread>] [<line>] [<severity>] <message>"; the severity is
    // printed through the logging::operator<< found by argument-dependent lookup.
    return expr::stream << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", timeFormat)
                        << " ["
                        << expr::attr<bl::attributes::current_thread_id::value_type>("ThreadID")
                        << "] [" << expr::attr<unsigned int>("Line #") << "] ["
                        << expr::attr<logging::severity_level>("Severity") << "] "
                        << expr::smessage;
}

// Writes a path the way Boost.Filesystem streams it: quoted, '&' escaping '"' and '&'.
std::string quoted(const fs::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}

bool addFileSink(const std::string& prefix, const std::string& logPath) {
    namespace sinks = bl::sinks;
    namespace keywords = bl::keywords;
    try {
        // getLogDirectory prints its own warning and returns an empty path when no folder works.
        const fs::path dir = getLogDirectory(prefix, logPath);
        if (dir.empty()) {
            return false;
        }
        // Files are named after the prefix, the date and a five-digit counter; out mode truncates
        // a reused name.
        auto backend = boost::make_shared<sinks::text_file_backend>(
            keywords::file_name = dir / (prefix + "_%Y%m%d_%5N.log"),
            keywords::rotation_size = kRotationSize, keywords::open_mode = std::ios_base::out);
        // Each record is written through at once, so records logged before a crash are already on
        // disk.
        backend->auto_flush(true);
        backend->set_file_collector(
            sinks::file::make_collector(keywords::target = dir, keywords::max_size = kMaxTotalSize,
                                        keywords::min_free_space = kMinFreeSpace));
        // Continue the numbering after the highest file a previous run left behind.
        backend->scan_for_files();

        auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_file_backend>>(backend);
        sink->set_formatter(makeFormatter("%Y-%m-%d %H:%M.%S.%f"));
        // Shares the console's filter, so setLogLevel governs both sinks.
        sink->set_filter(&severityFilter);
        bl::core::get()->add_sink(sink);
        std::cout << "Will log to directory '" << dir.string() << "'\n";
        return true;
    } catch (const std::exception& e) {
        std::cerr << "Warning: Caught exception '" << e.what()
                  << "' during file logging start. Will not log to file." << std::endl;
        return false;
    }
}

void shutdownAtExit() {
    shutdownLogging();
}

// Keeps the core silent until initLogging has run, so records made before set-up are dropped.
struct LoggingGuard {
    LoggingGuard() {
        try {
            auto core = bl::core::get();
            if (core->get_global_attributes().empty()) {
                core->set_logging_enabled(false);
            }
        } catch (...) {
            std::cerr << "Error: Caught exception during logging initialization." << std::endl;
        }
    }
};

const LoggingGuard loggingGuard;

}  // namespace

namespace logging {

std::ostream& operator<<(std::ostream& stream, severity_level level) {
    formatSeverityLevel(stream, level);
    return stream;
}

}  // namespace logging

void formatSeverityLevel(std::ostream& stream, logging::severity_level level) {
    static const char* const kNames[] = {"trace", "info",  "debug", "warning",
                                         "error", "fatal", "status"};
    const auto value = static_cast<unsigned int>(level);
    // Values above 6 print as numbers, for example 9 as "9"; a negative value wraps to a large
    // unsigned number and prints as that.
    if (value <= static_cast<unsigned int>(kHighestLevel)) {
        stream << kNames[value];
    } else {
        stream << value;
    }
}

bool severityFilter(const bl::attribute_value_set& attributes) {
    const auto level = attributes[severityAttr];
    // Records without a Severity attribute are dropped.
    if (!level) {
        return false;
    }
    return static_cast<int>(level.get()) >= gThreshold.load(std::memory_order_relaxed);
}

void setLogLevel(int level) {
    // For example, 10 is stored as 6 so that only status passes, while -1 is stored as is and lets
    // everything through.
    gThreshold.store(std::min(level, kHighestLevel), std::memory_order_relaxed);
}

int getLogLevel() {
    return gThreshold.load(std::memory_order_relaxed);
}

fs::path getLogDirectory(const std::string& prefix, const std::string& logPath) {
    fs::path base = logPath;
    if (base.empty()) {
        const std::string temp = platform::temporaryFolder();
        if (temp.empty()) {
            std::cerr << "Warning: Could not get system temp path. Will not be able to create the "
                         "log file.\n";
            return {};
        }
        base = temp;
    }
    // For example, prefix "srv" under a base of /tmp gives /tmp/Tevarin/Ostrel/srvLog.
    fs::path dir = base / "Tevarin" / "Ostrel" / (prefix + "Log");
    try {
        fs::create_directories(dir);
    } catch (const fs::filesystem_error&) {
        std::cerr << "Warning: Could not create directory '" << quoted(dir)
                  << "'. Will try to log into the local directory.\n";
        boost::system::error_code ec;
        // The fallback folder is not created, so the probe below succeeds only if it already
        // exists; if current_path fails, the path becomes relative.
        dir = fs::current_path(ec) / (prefix + "Log");
    }
    try {
        const fs::path probe = dir / (prefix + "Log.log");
        // The probe file is truncated, leaving an empty <prefix>Log.log behind.
        std::ofstream file(probe.string(), std::ios_base::out | std::ios_base::trunc);
        if (file.is_open()) {
            file.close();
            return dir;
        }
        std::cerr << "Warning: Could not access directory '" << quoted(dir)
                  << "'. Will not be able to create the log file.\n";
    } catch (const fs::filesystem_error&) {
        std::cerr << "Warning: Could not get create directory '" << quoted(dir)
                  << "'. Will not be able to create the log file.\n";
    }
    return {};
}

bool initLogging(const std::string& prefix, const std::string& logPath) {
    std::lock_guard<std::mutex> lock(setupMutex());
    auto core = bl::core::get();
    // Non-empty global attributes mean set-up already ran. Because shutdownLogging does not remove
    // them, a call after shutdown also returns here without re-enabling logging.
    if (!core->get_global_attributes().empty()) {
        return true;
    }
    try {
        namespace sinks = bl::sinks;
        auto backend = boost::make_shared<sinks::text_ostream_backend>();
        // std::clog is not owned, so the null deleter keeps the sink from deleting it.
        backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
        backend->auto_flush(true);
        auto sink =
            boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
        sink->set_formatter(makeFormatter("%H:%M.%S.%f"));
        sink->set_filter(&severityFilter);
        core->add_sink(sink);
        // Logging stays disabled by LoggingGuard until every attribute the formatter reads has
        // been added.
        core->add_global_attribute("TimeStamp", bl::attributes::local_clock());
        // Starts at 0 and steps by 1, numbering records in the order they are made.
        core->add_global_attribute("Line #", bl::attributes::counter<unsigned int>(0, 1));
        core->add_global_attribute("ThreadID", bl::attributes::current_thread_id());
        core->set_logging_enabled(true);
    } catch (const std::exception& e) {
        std::cerr << "Error: Caught exception '" << e.what() << "' during console logging start."
                  << std::endl;
        return false;
    }
    // A failed file sink does not fail set-up: the result stays true once the console works.
    addFileSink(prefix, logPath);
    std::atexit(&shutdownAtExit);
    return true;
}

void shutdownLogging() {
    std::lock_guard<std::mutex> lock(setupMutex());
    try {
        auto core = bl::core::get();
        // Flushes before removing the sinks, so that buffered records still reach their files.
        core->flush();
        core->remove_all_sinks();
        core->set_logging_enabled(false);
    } catch (...) {
        // Shutdown runs at process exit too; nothing is left to report to.
    }
}

}  // namespace talvo
