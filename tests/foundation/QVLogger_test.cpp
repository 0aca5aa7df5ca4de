/*
 * Checks the in-process parts of the logger: how severities print, how `severityFilter` applies
 * the threshold set by `setLogLevel`, that the Boost.Log core stays disabled until set-up, and
 * that `test::LogCapture` turns the core on and sees every record while it lives. Threshold state
 * is process-wide, so the threshold test restores the default at its end.
 */
#include "foundation/QVLogger.h"

#include <sstream>

#include <gtest/gtest.h>
#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core.hpp>

#include "support/LogCapture.h"

// In-process checks that need no sinks; the sinks themselves are tested in QVLoggerSinks_test,
// in child processes, because their set-up is process-wide.

namespace talvo {
namespace {

namespace bl = boost::log;

std::string formatted(int value) {
    std::ostringstream text;
    // Severities 0–6 print as names; any other value prints as its number.
    text << static_cast<logging::severity_level>(value);
    return text.str();
}

TEST(QVLoggerTest, SeverityNamesAndNumbers) {
    const struct {
        int value;
        const char* text;
    } cases[] = {{0, "trace"}, {1, "info"},   {2, "debug"}, {3, "warning"}, {4, "error"},
                 {5, "fatal"}, {6, "status"}, {7, "7"},     {255, "255"},   {-1, "4294967295"}};
    for (const auto& c : cases) {
        EXPECT_EQ(formatted(c.value), c.text) << c.value;
    }
}

bool passes(int severity, bool withSeverity = true) {
    // Builds a record view that carries only a `Severity` attribute, or no attribute at all, and
    // hands it straight to the filter without any sink.
    bl::attribute_set source;
    if (withSeverity) {
        source["Severity"] = bl::attributes::constant<logging::severity_level>(
            static_cast<logging::severity_level>(severity));
    }
    const bl::attribute_set none;
    const bl::attribute_value_set values(source, none, none);
    return severityFilter(values);
}

TEST(QVLoggerTest, ThresholdRules) {
    EXPECT_EQ(getLogLevel(), 3);  // the default
    EXPECT_FALSE(passes(logging::debug));
    EXPECT_TRUE(passes(logging::warning));
    EXPECT_TRUE(passes(logging::status));
    // The filter refuses a record that has no `Severity` attribute, whatever its level.
    EXPECT_FALSE(passes(logging::status, false));  // a record without severity never passes

    setLogLevel(9);  // above 6 counts as 6
    EXPECT_EQ(getLogLevel(), 6);
    EXPECT_FALSE(passes(logging::fatal));
    EXPECT_TRUE(passes(logging::status));
    EXPECT_TRUE(passes(7));

    setLogLevel(-2);  // negative lets everything through
    // A negative level is stored unchanged, unlike the clamp above 6.
    EXPECT_EQ(getLogLevel(), -2);
    EXPECT_TRUE(passes(logging::trace));

    // The level is process-wide, so later tests in this binary would otherwise see -2 instead of
    // the default 3.
    setLogLevel(kDefaultLogLevel);
}

TEST(QVLoggerTest, CoreStaysSilentBeforeInitLogging) {
    EXPECT_FALSE(bl::core::get()->get_logging_enabled());
}

TEST(QVLoggerTest, CaptureSeesEveryRecordWhateverTheThreshold) {
    ASSERT_FALSE(bl::core::get()->get_logging_enabled());
    {
        test::LogCapture capture;
        // A capture enables the core while it exists and disables it again on destruction, as the
        // last check shows.
        EXPECT_TRUE(bl::core::get()->get_logging_enabled());
        // Trace passes although it is below the default threshold: a capture records everything.
        QV_LOG(trace) << "a trace " << 1;
        QV_LOG(status) << "a status";
        BOOST_LOG_SEV(qvLogger::get(), static_cast<logging::severity_level>(7)) << "seven";
        {
            test::LogCapture inner;
            // A nested capture sees only records made during its own life; the outer capture still
            // sees this one too.
            QV_LOG(error) << "seen by both";
            EXPECT_EQ(inner.records().size(), 1u);
        }
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[0].severity, logging::trace);
        EXPECT_EQ(records[0].message, "a trace 1");
        EXPECT_EQ(records[1].severity, logging::status);
        EXPECT_EQ(static_cast<int>(records[2].severity), 7);
        EXPECT_EQ(records[3].message, "seen by both");
        EXPECT_TRUE(capture.contains("trace 1"));
        // `count` counts records whose message contains the text: "a trace 1" and "a status", but
        // not "seen by both".
        EXPECT_EQ(capture.count("a "), 2u);
        capture.clear();
        EXPECT_TRUE(capture.records().empty());
    }
    EXPECT_FALSE(bl::core::get()->get_logging_enabled());
}

}  // namespace
}  // namespace talvo
