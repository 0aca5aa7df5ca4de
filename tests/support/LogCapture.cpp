/*
 * Captures log records by adding a synchronous sink to the logging core whose backend copies each
 * record's severity and message into a shared state that LogCapture queries under its mutex. A
 * record first runs the optional hook, then is appended, and waiters are woken. The backend holds
 * the state only weakly, so records arriving after the capture is gone are dropped. On destruction
 * the sink is removed, the core's previous enabled flag restored and the sink kept in a
 * process-wide list.
 */
#include "support/LogCapture.h"

#include <condition_variable>
#include <mutex>

#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/utility/value_ref.hpp>

namespace talvo::test {

namespace bl = boost::log;

namespace capture_detail {

struct LogCaptureState {
    mutable std::mutex mutex;  // guards records
    mutable std::condition_variable added;
    std::vector<LogRecord> records;
    std::function<void(const LogRecord&)> hook;  // guarded by mutex
    boost::shared_ptr<bl::sinks::sink> sink;
    // The core's logging-enabled flag before construction, which the destructor puts back.
    bool wasEnabled = false;
};

}  // namespace capture_detail

namespace {

class CaptureBackend : public bl::sinks::basic_sink_backend<bl::sinks::synchronized_feeding> {
  public:
    explicit CaptureBackend(std::weak_ptr<capture_detail::LogCaptureState> state)
        : state_(std::move(state)) {}

    void consume(const bl::record_view& record);

  private:
    // Weak so that the sink, kept alive after destruction, does not keep the state alive; lock()
    // then fails and consume returns.
    std::weak_ptr<capture_detail::LogCaptureState> state_;
};

void CaptureBackend::consume(const bl::record_view& record) {
    auto state = state_.lock();
    if (!state) {
        return;
    }
    // Severity stays -1 when the record carries no "Severity" attribute, and the message stays
    // empty without a "Message" one.
    LogRecord entry{static_cast<logging::severity_level>(-1), {}};
    if (auto severity = bl::extract<logging::severity_level>("Severity", record)) {
        entry.severity = severity.get();
    }
    if (auto message = bl::extract<std::string>("Message", record)) {
        entry.message = message.get();
    }
    // The hook is copied and run without the lock, so it may call records() or count() itself;
    // synchronized feeding still makes other logging threads wait meanwhile.
    std::function<void(const LogRecord&)> hook;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        hook = state->hook;
    }
    if (hook) {
        hook(entry);
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->records.push_back(std::move(entry));
    }
    // Notified after unlocking; waitFor rescans every record on each wake.
    state->added.notify_all();
}

// Function-local statics are built on first use, so any destructor can reach them.
std::mutex& retiredSinksMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<boost::shared_ptr<bl::sinks::sink>>& retiredSinks() {
    static std::vector<boost::shared_ptr<bl::sinks::sink>> sinks;
    return sinks;
}

}  // namespace

LogCapture::LogCapture() : state_(std::make_shared<capture_detail::LogCaptureState>()) {
    auto core = bl::core::get();
    auto sink = boost::make_shared<bl::sinks::synchronous_sink<CaptureBackend>>(
        boost::make_shared<CaptureBackend>(state_));
    state_->sink = sink;
    state_->wasEnabled = core->get_logging_enabled();
    core->add_sink(sink);
    core->set_logging_enabled(true);
}

LogCapture::~LogCapture() {
    auto core = bl::core::get();
    core->remove_sink(state_->sink);
    core->set_logging_enabled(state_->wasEnabled);
    // A record still in flight on another thread keeps this sink, and the library drops that
    // reference where the thread checker cannot see it; so the sink is never freed while the
    // test runs.
    std::lock_guard<std::mutex> lock(retiredSinksMutex());
    retiredSinks().push_back(state_->sink);
}

bool LogCapture::contains(const std::string& substring) const {
    return count(substring) > 0;
}

std::size_t LogCapture::count(const std::string& substring) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& record : state_->records) {
        if (record.message.find(substring) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->records;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->records.clear();
}

void LogCapture::onRecord(std::function<void(const LogRecord&)> hook) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->hook = std::move(hook);
}

bool LogCapture::waitFor(const std::string& substring, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Returns true at once if a matching record is already kept, false if the timeout passes
    // without one.
    return state_->added.wait_for(lock, timeout, [&] {
        for (const auto& record : state_->records) {
            if (record.message.find(substring) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

}  // namespace talvo::test
