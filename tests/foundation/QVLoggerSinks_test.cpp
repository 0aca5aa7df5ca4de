/*
 * Checks the logger's console and file sinks end to end. Logging set-up is process-wide, so each
 * case runs `initLogging`…`shutdownLogging` in a child process whose standard output and error are
 * redirected to files. The parent then compares those files and the rotated log files in
 * `logDir()` against regular expressions for the console and file line formats. The cases cover
 * formats, thresholds, immediate flushing, size rotation with a counter that continues after a
 * restart, the temporary-folder default, the fallbacks when the folder cannot be created, and
 * repeated init or shutdown.
 */
#include "foundation/QVLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/ChildProcess.h"

// Logging set-up is process-wide, so every case sets it up in a child process of its own and
// the parent checks what reached standard output, standard error (the console sink) and files.

namespace talvo {
namespace {

namespace fs = boost::filesystem;
using test::ChildProcess;

const std::string kPrefix = "qvDataServer";

std::string readFile(const fs::path& path) {
    // Binary mode keeps line endings as written. A file that is missing yields an empty string.
    std::ifstream file(path.string(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    // A final line without a trailing newline is still returned; empty text gives no lines.
    for (std::string line; std::getline(stream, line);) {
        result.push_back(line);
    }
    return result;
}

// Log files in the folder, sorted by name (date, then counter).
std::vector<fs::path> logFiles(const fs::path& dir) {
    std::vector<fs::path> files;
    // Both number fields have a fixed width, so sorting by name orders files by date and then by
    // counter.
    const std::regex pattern(kPrefix + "_[0-9]{8}_[0-9]{5}\\.log");
    if (fs::is_directory(dir)) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (std::regex_match(entry.path().filename().string(), pattern)) {
                files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

int counterOf(const fs::path& file) {
    const std::string name = file.stem().string();
    // The counter is the last five characters of the stem: `qvDataServer_<date>_00012` gives 12.
    return std::stoi(name.substr(name.size() - 5));
}

class QVLoggerSinksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/talvo-log-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }

    struct Output {
        int code;
        std::string out;
        std::string err;
    };

    // Runs the body in a child whose standard output and error go to files.
    Output runChild(const std::function<int(ChildProcess::Channel&)>& body,
                    const std::function<void(ChildProcess&)>& parentSide = {}) {
        const fs::path outFile = root / "stdout.txt";
        const fs::path errFile = root / "stderr.txt";
        ChildProcess child([&](ChildProcess::Channel& channel) {
            // Both redirect files are truncated, so each child run starts from empty output.
            const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Exit code 90 marks a failed redirection as distinct from any code the body returns.
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
                return 90;
            }
            const int code = body(channel);
            // Every C++ stream and C stdio buffer is flushed before the child returns, so the
            // parent reads complete text after `wait`.
            std::cout.flush();
            std::clog.flush();
            std::cerr.flush();
            std::fflush(nullptr);
            return code;
        });
        EXPECT_TRUE(child.started());
        // `parentSide` runs while the child is still alive, before `wait`, for cases that need a
        // hand-shake.
        if (parentSide) {
            parentSide(child);
        }
        Output output{child.wait(), readFile(outFile), readFile(errFile)};
        return output;
    }

    // The tests expect the logger to build this folder under the path given to `initLogging`.
    fs::path logDir() const { return root / "Tevarin" / "Ostrel" / (kPrefix + "Log"); }

    fs::path root;
};

// Group 1 captures the running record number after the hexadecimal thread id.
const std::string kThreadAndLine = R"( \[0x[0-9a-f]+\] \[([0-9]+)\] )";
// Console lines carry a time of day without a date; groups 2 and 3 are the severity and the
// message.
const std::regex kConsoleLine("[0-9]{2}:[0-9]{2}\\.[0-9]{2}\\.[0-9]{6}" + kThreadAndLine +
                              "\\[(.*)\\] (.*)");
// File lines prefix the same time with a `YYYY-MM-DD` date.
const std::regex kFileLine("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\\.[0-9]{2}\\.[0-9]{6}" +
                           kThreadAndLine + "\\[(.*)\\] (.*)");

// "[severity] message" of each formatted line; a line of another format fails the test.
std::vector<std::string> records(const std::string& text, const std::regex& format) {
    std::vector<std::string> result;
    for (const auto& line : lines(text)) {
        std::smatch match;
        if (std::regex_match(line, match, format)) {
            // Normalises a line to "[severity] message", so the console and the file can be
            // compared with one expected list.
            result.push_back("[" + match[2].str() + "] " + match[3].str());
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    return result;
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    // `%Y%m%d` gives eight characters plus the terminator, well within the 16-byte buffer; it
    // matches the date field of a log file name.
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

TEST_F(QVLoggerSinksTest, ConsoleAndFileLinesHaveTheirFormats) {
    const fs::path logPath = root;
    const Output output = runChild([&](ChildProcess::Channel&) {
        // A record sent before `initLogging` must reach neither sink.
        QV_LOG(warning) << "made before set-up";
        if (!initLogging(kPrefix, logPath.string())) {
            return 1;
        }
        QV_LOG(warning) << "first warning";
        // The default threshold is warning (3), so this debug record is dropped.
        QV_LOG(debug) << "hidden debug";
        QV_LOG(error) << "an error";
        shutdownLogging();
        return 0;
    });
    ASSERT_EQ(output.code, 0) << output.err;
    // `initLogging` announces the chosen folder on standard output; nothing else may go there.
    EXPECT_EQ(output.out, "Will log to directory '" + logDir().string() + "'\n");

    const auto console = lines(output.err);
    ASSERT_EQ(console.size(), 2u) << output.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(console[0], match, kConsoleLine)) << console[0];
    EXPECT_EQ(match[2].str(), "warning");
    EXPECT_EQ(match[3].str(), "first warning");
    // The running record number starts at 0 (the record made before set-up was dropped).
    EXPECT_EQ(match[1].str(), "0");
    ASSERT_TRUE(std::regex_match(console[1], match, kConsoleLine)) << console[1];
    EXPECT_EQ(match[2].str(), "error");
    EXPECT_GT(std::stoi(match[1].str()), 0);

    const auto files = logFiles(logDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string(), kPrefix + "_" + today() + "_00000.log");
    const auto fileLines = lines(readFile(files[0]));
    ASSERT_EQ(fileLines.size(), 2u);
    ASSERT_TRUE(std::regex_match(fileLines[0], match, kFileLine)) << fileLines[0];
    EXPECT_EQ(match[2].str(), "warning");
    EXPECT_EQ(match[3].str(), "first warning");
    // The write probe stays behind, empty.
    EXPECT_TRUE(fs::exists(logDir() / (kPrefix + "Log.log")));
    EXPECT_EQ(fs::file_size(logDir() / (kPrefix + "Log.log")), 0u);
}

TEST_F(QVLoggerSinksTest, ThresholdAppliesToBothSinks) {
    const fs::path logPath = root;
    const Output output = runChild([&](ChildProcess::Channel&) {
        if (!initLogging(kPrefix, logPath.string())) {
            return 1;
        }
        // A level above 6 is clamped to 6, so fatal (5) is dropped while status (6) and the
        // unnamed severity 7 pass.
        setLogLevel(9);
        QV_LOG(fatal) << "fatal below status";
        QV_LOG(status) << "status passes";
        BOOST_LOG_SEV(qvLogger::get(), static_cast<logging::severity_level>(7)) << "seven";
        // A negative level disables the threshold, which lets trace (0) through.
        setLogLevel(-1);
        QV_LOG(trace) << "trace with negative level";
        setLogLevel(3);
        QV_LOG(debug) << "debug below warning";
        QV_LOG(warning) << "warning passes";
        shutdownLogging();
        return 0;
    });
    ASSERT_EQ(output.code, 0) << output.err;
    const std::vector<std::string> expected = {"[status] status passes", "[7] seven",
                                               "[trace] trace with negative level",
                                               "[warning] warning passes"};
    // Both sinks must have applied the same threshold, so they must hold the same four records.
    EXPECT_EQ(records(output.err, kConsoleLine), expected);
    const auto files = logFiles(logDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(records(readFile(files[0]), kFileLine), expected);
}

TEST_F(QVLoggerSinksTest, EveryFileLineIsOnDiskWhenTheCallReturns) {
    const fs::path logPath = root;
    const Output output = runChild(
        [&](ChildProcess::Channel& channel) {
            if (!initLogging(kPrefix, logPath.string())) {
                return 1;
            }
            QV_LOG(warning) << "flushed at once";
            channel.send('L');
            // The child stays blocked before `shutdownLogging`, so the parent only sees the line
            // if it was flushed when written.
            channel.receive();  // the parent reads the file meanwhile
            shutdownLogging();
            return 0;
        },
        [&](ChildProcess& child) {
            ASSERT_EQ(child.receive(), 'L');
            const auto files = logFiles(logDir());
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(records(readFile(files[0]), kFileLine),
                      std::vector<std::string>{"[warning] flushed at once"});
            child.send('Q');
        });
    EXPECT_EQ(output.code, 0) << output.err;
}

TEST_F(QVLoggerSinksTest, RotatesAtTheSizeLimitAndContinuesTheCounterAfterARestart) {
    const fs::path logPath = root;
    // With the prefix and the record text, each line is roughly 150 bytes, so 2500 lines fill
    // several 102400-byte files.
    const std::string payload(90, 'x');
    auto writeRecords = [&](int count) {
        return runChild([&, count](ChildProcess::Channel&) {
            if (!initLogging(kPrefix, logPath.string())) {
                return 1;
            }
            for (int i = 0; i < count; ++i) {
                QV_LOG(warning) << "record " << i << " " << payload;
            }
            shutdownLogging();
            return 0;
        });
    };
    Output output = writeRecords(2500);  // about 380 KB of lines
    ASSERT_EQ(output.code, 0) << output.err;
    auto files = logFiles(logDir());
    ASSERT_GE(files.size(), 3u);
    std::size_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Counters run 0, 1, 2, … with no gap.
        EXPECT_EQ(counterOf(files[i]), static_cast<int>(i));
        const auto size = fs::file_size(files[i]);
        total += lines(readFile(files[i])).size();
        if (i + 1 < files.size()) {
            // A file is closed when the next line would take it past 102400 bytes.
            EXPECT_LE(size, 102400u) << files[i];
            // A closed file lies within 200 bytes of the limit, which is more than one line, so
            // rotation happened just before the limit was passed.
            EXPECT_GT(size, 102400u - 200u) << files[i];
        }
    }
    EXPECT_EQ(total, 2500u);  // no line lost across rotations

    const int highest = counterOf(files.back());
    // A new process must open a fresh file numbered one past the highest existing counter rather
    // than appending to an old file.
    output = writeRecords(1);
    ASSERT_EQ(output.code, 0) << output.err;
    const auto after = logFiles(logDir());
    ASSERT_EQ(after.size(), files.size() + 1);
    EXPECT_EQ(counterOf(after.back()), highest + 1);
    EXPECT_EQ(lines(readFile(after.back())).size(), 1u);
}

TEST_F(QVLoggerSinksTest, WithoutLogPathTheTemporaryFolderIsUsed) {
    const fs::path temp = root;
    const Output output = runChild([&](ChildProcess::Channel&) {
        ::setenv("TMPDIR", temp.c_str(), 1);
        if (!initLogging(kPrefix, "")) {
            return 1;
        }
        QV_LOG(warning) << "into temp";
        shutdownLogging();
        return 0;
    });
    ASSERT_EQ(output.code, 0) << output.err;
    EXPECT_EQ(output.out, "Will log to directory '" + logDir().string() + "'\n");
    ASSERT_EQ(logFiles(logDir()).size(), 1u);
}

TEST_F(QVLoggerSinksTest, UncreatableFolderFallsBackToTheLocalFolderOrTheConsole) {
    const fs::path blocker = root / "not-a-folder";
    std::ofstream(blocker.string()) << "a file where the log folder would go";
    const fs::path work = root / "work";
    fs::create_directories(work);
    // This path lies under a regular file, so it cannot be created.
    const fs::path wanted = blocker / "Tevarin" / "Ostrel" / (kPrefix + "Log");
    // The fallback is `<prefix>Log` in the current directory, which the child sets to `work`
    // before `initLogging`.
    const fs::path local = work / (kPrefix + "Log");
    auto run = [&] {
        return runChild([&](ChildProcess::Channel&) {
            if (::chdir(work.c_str()) != 0 || !initLogging(kPrefix, blocker.string())) {
                return 1;
            }
            QV_LOG(warning) << "still logged";
            shutdownLogging();
            return 0;
        });
    };
    // The path appears in its boost::filesystem quoted form, inside single quotes.
    const std::string createWarning = "Warning: Could not create directory '\"" + wanted.string() +
                                      "\"'. Will try to log into the local directory.\n";

    // No local folder either: console only.
    Output output = run();
    ASSERT_EQ(output.code, 0) << output.err;
    EXPECT_EQ(output.out, "");
    const std::string accessWarning = "Warning: Could not access directory '\"" + local.string() +
                                      "\"'. Will not be able to create the log file.\n";
    // Both warnings must come first on standard error; the remaining text must be exactly one
    // console record.
    ASSERT_EQ(output.err.rfind(createWarning + accessWarning, 0), 0u) << output.err;
    EXPECT_EQ(records(output.err.substr(createWarning.size() + accessWarning.size()), kConsoleLine),
              std::vector<std::string>{"[warning] still logged"});
    // The fallback uses the local folder only if it already exists; it never creates it.
    EXPECT_FALSE(fs::exists(local));

    // An existing local folder takes the files.
    fs::create_directories(local);
    output = run();
    ASSERT_EQ(output.code, 0) << output.err;
    EXPECT_EQ(output.out, "Will log to directory '" + local.string() + "'\n");
    EXPECT_EQ(output.err.rfind(createWarning, 0), 0u) << output.err;
    ASSERT_EQ(logFiles(local).size(), 1u);
}

TEST_F(QVLoggerSinksTest, SecondInitAddsNoSinkAndShutdownIsFinal) {
    const fs::path logPath = root;
    const Output output = runChild([&](ChildProcess::Channel&) {
        // A second `initLogging` must succeed without adding sinks, so "once" appears a single
        // time in each sink.
        if (!initLogging(kPrefix, logPath.string()) || !initLogging(kPrefix, logPath.string())) {
            return 1;
        }
        QV_LOG(warning) << "once";
        shutdownLogging();
        // After `shutdownLogging` records are dropped, and a later `initLogging` does not bring
        // the sinks back.
        QV_LOG(warning) << "after shutdown";
        shutdownLogging();  // harmless
        if (!initLogging(kPrefix, logPath.string())) {
            return 2;
        }
        QV_LOG(warning) << "after a late init";
        return 0;
    });
    ASSERT_EQ(output.code, 0) << output.err;
    EXPECT_EQ(output.out, "Will log to directory '" + logDir().string() + "'\n");
    EXPECT_EQ(records(output.err, kConsoleLine), std::vector<std::string>{"[warning] once"});
    const auto files = logFiles(logDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(records(readFile(files[0]), kFileLine), std::vector<std::string>{"[warning] once"});
}

}  // namespace
}  // namespace talvo
