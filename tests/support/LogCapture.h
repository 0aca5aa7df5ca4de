#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QVLogger.h"

namespace talvo::test {

namespace capture_detail {
struct LogCaptureState;
}

// One captured log record.
struct LogRecord {
    logging::severity_level severity;
    std::string message;
};

// Collects every record made through the logging core while it lives, whatever the threshold.
// Logging is enabled in the core for its lifetime (the start-up guard keeps it silent before
// initLogging); the previous state and the other sinks are restored on destruction.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whether a record's message contains the text.
    bool contains(const std::string& substring) const;
    // Number of records whose message contains the text.
    std::size_t count(const std::string& substring) const;
    std::vector<LogRecord> records() const;
    void clear();

    // Waits (bounded) until a record contains the text; for records made on other threads.
    bool waitFor(const std::string& substring,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Runs `hook` for every later record, on the thread that logs it, before the record is kept:
    // for tests that hold a thread at a given line, or let its time pass there. Every thread
    // that logs waits while a hook runs, so a hook must not wait for one of them.
    void onRecord(std::function<void(const LogRecord&)> hook);

  private:
    std::shared_ptr<capture_detail::LogCaptureState> state_;
};

}  // namespace talvo::test
