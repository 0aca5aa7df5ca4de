// The built qvDataServer program, run as a process on a free loopback port and spoken to through
// the protocol test client: information and help, serving, stop signals, the single instance,
// bad command lines, the listening mode, many connections at once, many sessions failing at once,
// and running out of descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/DataServerProcess.h"
#include "support/ProcessStatus.h"
#include "support/WaitUntil.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using test::DataServerProcess;
using test::openDescriptors;
using test::ProcessCounts;
using test::SpawnedProcess;
using test::statusField;
using test::TempFolder;
using test::waitUntil;
using namespace test::proto;

// The path of the built server comes from the compile definition TALVO_DATA_SERVER, so every test
// spawns whatever binary the build configured.
const std::string kProgram = TALVO_DATA_SERVER;
// Selects the process's error stream for waitForText; the server writes its log there, which is
// why the log checks below read errorOutput().
constexpr auto kError = SpawnedProcess::Stream::error;

// Matched verbatim with find, so any change to the server's wording must be copied here word for
// word.
const std::string kSecondInstanceText =
    "There is already an instance of the qvServerVorn running. For the server only a single "
    "instance is allowed. Check out the task manager the find and close the server.";

// Connects a plain TCP socket; 0 when accepted, else the errno.
int tryConnect(const char* address, uint16_t port) {
    // SOCK_CLOEXEC keeps this probe socket out of any server process the test spawns later.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &target.sin_addr);
    // A blocking connect on loopback fails at once with ECONNREFUSED when nothing listens on that
    // address, which the listening test compares against; an accepted connection is closed
    // straight away.
    const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
    // errno is taken before close, so close cannot overwrite it.
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// The one data record answering a get, after its `6 {1}`.
DataRecord getRecord(ProtocolClient& client, const std::string& path) {
    // call collects every message answering one request; a get on one node answers with the get
    // reply, whose body counts the records that follow.
    const std::vector<Message> answers = client.call(kGet, path);
    // Anything but exactly one record (for example an unknown path) throws, so
    // StreamingClient::run turns it into a fault text instead of reading a missing record.
    if (answers.size() != 2 || answers[0].type != kGetReply || bodyU32(answers[0]) != 1) {
        throw std::runtime_error("no value for " + path);
    }
    return decodeDataRecord(answers[1]);
}

// The ASSERT macros only return from this void helper; the calling test runs on after a failure.
void setInteger(ProtocolClient& client, const std::string& path, int64_t value) {
    // The value travels as a 64-bit block, so negative and large values keep their full range.
    const std::vector<Message> answers = client.call(kSetInt, path, blockI64(value));
    ASSERT_FALSE(answers.empty());
    ASSERT_EQ(answers[0].type, kSetReply);
}

// Plain connections to the server that never send anything.
std::vector<int> openSilentConnections(uint16_t port, int count) {
    // Stops at the first refused connection, so the result can be shorter than count; callers
    // assert its size.
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            break;
        }
        fds.push_back(fd);
    }
    return fds;
}

// Clearing the vector keeps a second call from closing the same descriptors again.
void closeAll(std::vector<int>& fds) {
    for (int fd : fds) {
        ::close(fd);
    }
    fds.clear();
}

// What became of silent connections: greeted (a session serves them) or closed by the server.
struct SilentOutcome {
    // Connections that received a full line, which the server sends when a session takes them.
    int greeted = 0;
    // Connections that ended with an orderly close or an error before any full line arrived.
    int closed = 0;
};

// Reads from every connection until each has its greeting line or was closed (bounded).
SilentOutcome awaitGreetingOrClose(const std::vector<int>& fds, std::chrono::seconds timeout) {
    // Partial reads pile up per connection, because a greeting can arrive in several pieces.
    std::vector<std::string> lines(fds.size());
    std::vector<bool> done(fds.size(), false);
    SilentOutcome outcome;
    // A deadline rather than a count of rounds, so a slow server cannot hold the test forever.
    const auto stop = std::chrono::steady_clock::now() + timeout;
    // On time-out the loop ends with greeted plus closed below fds.size(); the tests compare both
    // counts, so a hang shows as a shortfall.
    while (outcome.greeted + outcome.closed < static_cast<int>(fds.size()) &&
           std::chrono::steady_clock::now() < stop) {
        // Rebuilt on each pass from the unsettled connections only; index maps each poll entry
        // back to its connection.
        std::vector<pollfd> entries;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!done[i]) {
                entries.push_back({fds[i], POLLIN, 0});
                index.push_back(i);
            }
        }
        // A 10 ms poll keeps the deadline check frequent; a failed poll is simply retried on the
        // next pass.
        if (::poll(entries.data(), entries.size(), 10) <= 0) {
            continue;
        }
        for (std::size_t k = 0; k < entries.size(); ++k) {
            // A nonzero revents also covers POLLHUP and POLLERR; recv then returns 0 or -1 and the
            // connection counts as closed.
            if (entries[k].revents == 0) {
                continue;
            }
            const std::size_t i = index[k];
            char chunk[256];
            const ssize_t got = ::recv(fds[i], chunk, sizeof chunk, 0);
            // Zero is an orderly close and -1 an error such as a reset; both count as closed even
            // if part of a line had arrived.
            if (got <= 0) {
                done[i] = true;
                ++outcome.closed;
                continue;
            }
            lines[i].append(chunk, static_cast<std::size_t>(got));
            // Any newline completes the greeting; its content is not checked.
            if (lines[i].find('\n') != std::string::npos) {
                done[i] = true;
                ++outcome.greeted;
            }
        }
    }
    return outcome;
}

// A client that keeps a stream of requests going on its own thread, each answer checked: it
// sets a text on the server's own nodes and reads it back, round after round.
class StreamingClient {
  public:
    // When connect fails, fault_ is set and no thread starts, so stop() returns "no connection"
    // without joining.
    explicit StreamingClient(DataServerProcess& server) : client_(server.connect()) {
        if (!client_) {
            fault_ = "no connection";
            return;
        }
        // The thread starts last, after client_ is in place, because run uses it from the first
        // round.
        thread_ = std::thread([this] { run(); });
    }
    // Joining in the destructor matters: a std::thread that is still joinable when destroyed
    // terminates the program.
    ~StreamingClient() { stop(); }

    // Ends the stream and the connection; the fault that ended the stream early, if any.
    std::string stop() {
        // stopping_ is checked only between rounds, so stop waits until the round in flight has
        // its answers.
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        // The client is reset only after the join, so run never touches a destroyed client.
        client_.reset();
        // fault_ is read after the join, so it never races with run writing it.
        return fault_;
    }
    // Atomic, so the test thread can read the count while run increments it.
    uint64_t rounds() const { return rounds_; }

  private:
    void run() {
        try {
            while (!stopping_) {
                // Each round writes a different text, for example "round 3" in round 3, so reading
                // back an older round's value is detected.
                const std::string value = "round " + std::to_string(rounds_.load());
                const std::vector<Message> answers =
                    client_->call(kSetString, "/qv/devices/discover", blockText(value));
                if (answers.empty() || answers[0].type != kSetReply) {
                    throw std::runtime_error("set not answered in round " + value);
                }
                const DataRecord record = getRecord(*client_, "/qv/devices/discover");
                // Compares the last entry of the record, as the record can hold more than one.
                if (record.entries.empty() || record.entries.back().text != value) {
                    throw std::runtime_error("read back something else in " + value);
                }
                // Counted only once both the set and the read-back have passed.
                ++rounds_;
            }
        } catch (const std::exception& e) {
            // The first fault ends the stream; the thread exits without waiting for stop.
            fault_ = e.what();
        }
    }

    std::unique_ptr<ProtocolClient> client_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> rounds_{0};
    // Written only by the constructor or the stream thread, and read only after the join.
    std::string fault_;
};

// Threads and descriptors of the server, once they stay put for a moment.
bool settledCounts(pid_t pid, ProcessCounts& counts) {
    // Each probe takes two snapshots 200 ms apart and succeeds only when they are equal, leaving
    // counts at the settled values; the whole wait is bounded by 10 s.
    return waitUntil(
        [&] {
            const ProcessCounts before = ProcessCounts::of(pid);
            std::this_thread::sleep_for(200ms);
            counts = ProcessCounts::of(pid);
            return counts == before;
        },
        10s);
}

// Waits (bounded) until the server's threads and descriptors are back at `base`.
bool countsReturnTo(pid_t pid, const ProcessCounts& base) {
    // Each probe compares a fresh snapshot of threads and descriptors with base, for at most 30 s.
    return waitUntil([&] { return ProcessCounts::of(pid) == base; }, 30s, 10ms);
}

std::size_t occurrences(const std::string& text, const std::string& wanted) {
    std::size_t count = 0;
    // The search resumes one character after each hit, so overlapping hits count: "aa" occurs
    // twice in "aaa".
    for (auto at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
        ++count;
    }
    return count;
}

// Information requests must print only to standard output, leave the error stream empty and create
// nothing in the home folder.
TEST(DataServer, InformationRequestsAreAnsweredWithoutLogging) {
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
        int exitCode;
    };
    // The value is matched case-insensitively, the --info=value form is accepted, and --help
    // together with --info prints only the information.
    const std::vector<Case> cases = {
        {{"--info", "product"}, "Tevarin Ostrel Data Server\n", 0},
        {{"--info", "Product"}, "Tevarin Ostrel Data Server\n", 0},
        {{"-i", "PRODUCT"}, "Tevarin Ostrel Data Server\n", 0},
        {{"--info=version"}, "16.04\n", 0},
        {{"-i", "revision"}, "38985\n", 0},
        {{"--info", "foo"}, "Error: unrecognized argument for option '--info'\n", 1},
        {{"--help", "--info", "product"}, "Tevarin Ostrel Data Server\n", 0},
    };
    for (const Case& c : cases) {
        // Names each case by its first and last argument in any failure message.
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
        DataServerProcess server(kProgram, c.arguments, nullptr, true);
        EXPECT_EQ(server.process().wait(), c.exitCode);
        EXPECT_EQ(server.process().output(), c.output);
        EXPECT_EQ(server.process().errorOutput(), "");
        EXPECT_TRUE(server.home()->empty()) << "a folder was created";
    }
}

// The help process shares the first server's home folder, yet ends with 0 and leaves the first one
// serving.
TEST(DataServer, HelpLogsTheVersionAndPrintsTheOptionsAlsoWhileAnotherInstanceServes) {
    DataServerProcess first(kProgram);
    ASSERT_NE(first.connect(), nullptr);
    DataServerProcess help(kProgram, {"--help"}, first.home());
    EXPECT_EQ(help.process().wait(), 0);
    // The version line goes to the log on the error stream, while the options go to standard
    // output.
    EXPECT_NE(help.process().errorOutput().find(
                  "Tevarin Ostrel Data Server version 16.04, revision 38985"),
              std::string::npos);
    const std::string output = help.process().output();
    // After the logger's note on its folder.
    EXPECT_NE(output.find("\nOptions:\n"), std::string::npos) << output;
    for (const char* option : {"--port", "--open-override", "--buffer-size", "-l [ --log-path ]",
                               "--wait-on-exit", "-i [ --info ]"}) {
        EXPECT_NE(output.find(option), std::string::npos) << option;
    }
    // The first server still accepts clients after the help process has ended.
    EXPECT_NE(first.connect(), nullptr);
}

TEST(DataServer, ServesItsNodesAndEndsWithZeroOnEachStopSignal) {
    // SIGHUP stands for the closed console: the shutdown runs on the signal thread, and the
    // entry point's own shutdown afterwards finds nothing left to do.
    const std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP};
    // All three servers start before any is signalled, so their start-ups overlap.
    std::vector<std::unique_ptr<DataServerProcess>> servers;
    for (std::size_t i = 0; i < signals.size(); ++i) {
        servers.push_back(std::make_unique<DataServerProcess>(
            kProgram, std::vector<std::string>{"--debug", "2"}));
    }
    for (std::size_t i = 0; i < signals.size(); ++i) {
        // strsignal gives the readable name of the signal for the trace.
        SCOPED_TRACE(strsignal(signals[i]));
        DataServerProcess& server = *servers[i];
        auto client = server.connect();
        ASSERT_NE(client, nullptr);
        // The revision node answers with the same 38985 that --info revision prints.
        EXPECT_EQ(getRecord(*client, "/qv/about/revision").entries.at(0).integer, 38985);
        // The upper-case path reaches the same node as its lower-case form, and it holds the port
        // the harness chose.
        EXPECT_EQ(getRecord(*client, "/QV/CONFIG/PORT").entries.at(0).integer, server.port());
        // After the signal the client must see its connection closed within 10 s.
        server.process().kill(signals[i]);
        EXPECT_TRUE(client->seesClose(10s));
    }
    // The exit codes are collected only after every signal has been sent.
    for (std::size_t i = 0; i < signals.size(); ++i) {
        SCOPED_TRACE(strsignal(signals[i]));
        SpawnedProcess& process = servers[i]->process();
        EXPECT_EQ(process.wait(), 0);
        const std::string log = process.errorOutput();
        EXPECT_NE(log.find("Stopped server loop."), std::string::npos);
        EXPECT_EQ(log.find("Unexpected exception"), std::string::npos) << log;
        EXPECT_EQ(log.find("still running"), std::string::npos) << log;
        // A clean stop writes no error-level log line at all.
        EXPECT_EQ(log.find("[error] "), std::string::npos) << log;
    }
}

// A buffer size below 32k is raised with a warning; 32768 itself passes without one.
TEST(DataServer, RaisesASmallSessionBufferSizeWithAWarning) {
    DataServerProcess small(kProgram, {"--buffer-size", "1000"});
    DataServerProcess enough(kProgram, {"--buffer-size", "32768"});
    for (DataServerProcess* server : {&small, &enough}) {
        ASSERT_NE(server->connect(), nullptr);
        server->process().kill(SIGTERM);
        EXPECT_EQ(server->process().wait(), 0);
    }
    EXPECT_NE(small.process().errorOutput().find("Forced session buffer minimum size 32k"),
              std::string::npos);
    EXPECT_EQ(enough.process().errorOutput().find("Forced session buffer minimum size"),
              std::string::npos);
}

TEST(DataServer, ASecondInstanceEndsWithOneWhileTheFirstServesOn) {
    auto first = std::make_unique<DataServerProcess>(kProgram);
    ASSERT_NE(first->connect(), nullptr);

    // Sharing the first server's home folder makes this process the second instance.
    DataServerProcess second(kProgram, {}, first->home());
    EXPECT_EQ(second.process().wait(), 1);
    EXPECT_NE(second.process().errorOutput().find("Abnormal server termination, "),
              std::string::npos);
    EXPECT_NE(second.process().errorOutput().find(kSecondInstanceText), std::string::npos);
    EXPECT_NE(first->connect(), nullptr);

    // The lock goes with the process, however it ends.
    first->process().kill(SIGKILL);
    // The harness reports a death by signal as 128 plus its number, for example 137 for SIGKILL
    // (9).
    EXPECT_EQ(first->process().wait(), 128 + SIGKILL);
    // A third process in the same home serves, showing that the killed process released its lock.
    DataServerProcess third(kProgram, {}, first->home());
    EXPECT_NE(third.connect(), nullptr);
}

TEST(DataServer, BadCommandLinesEndWithOneAndStartNoServer) {
    const uint16_t port = test::freeTcpPort();
    // In order: an unknown option, ports above 65535, a value that is not a number, a positional
    // argument, and an option missing its value.
    const std::vector<std::vector<std::string>> cases = {
        {"--no-such-option"}, {"--port", "70000"}, {"--device-port", "70000"},
        {"--port", "x"},      {"serve"},           {"--port"}};
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments[0]);
        DataServerProcess server(kProgram, arguments, nullptr, true);
        EXPECT_EQ(server.process().wait(), 1);
        // rfind at position 0 checks that the error output begins with "Exception: ".
        EXPECT_EQ(server.process().errorOutput().rfind("Exception: ", 0), 0u)
            << server.process().errorOutput();
    }

    // A port that another program holds.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The holder binds and listens on loopback at the chosen port, so the server's own bind there
    // must fail.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    auto arguments = DataServerProcess::quietArguments(port);
    DataServerProcess server(kProgram, arguments, nullptr, true);
    EXPECT_EQ(server.process().wait(), 1);
    // Here the text is searched anywhere, since the log may write lines before the failed bind.
    EXPECT_NE(server.process().errorOutput().find("Exception: "), std::string::npos);
    ::close(holder);
}

TEST(DataServer, ListensOnEveryAddressWhileAClientHasOpenedIt) {
    DataServerProcess server(kProgram);
    auto client = server.connect();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(tryConnect("127.0.0.2", server.port()), ECONNREFUSED);

    setInteger(*client, "/qv/config/open", 1);
    // The listener changes asynchronously after the set, so the test polls for up to 10 s.
    EXPECT_TRUE(waitUntil([&] { return tryConnect("127.0.0.2", server.port()) == 0; }, 10s, 10ms));
    // Let a few steps pass, then set the same value again: the listener stays as it is.
    std::this_thread::sleep_for(300ms);
    // Counts the listener's "AsyncListen: " log lines, including overlapping hits.
    const auto warnings = [&] {
        const std::string log = server.process().errorOutput();
        std::size_t count = 0;
        for (auto at = log.find("AsyncListen: "); at != std::string::npos;
             at = log.find("AsyncListen: ", at + 1)) {
            ++count;
        }
        return count;
    };
    const std::size_t before = warnings();
    setInteger(*client, "/qv/config/open", 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(tryConnect("127.0.0.2", server.port()), 0);
    // Setting the same value again leaves the listener as it is: still reachable and no new
    // listener log line.
    EXPECT_EQ(warnings(), before);

    // Turning open back to 0 makes the other address refused again, while the default connection
    // keeps working.
    setInteger(*client, "/qv/config/open", 0);
    EXPECT_TRUE(waitUntil([&] { return tryConnect("127.0.0.2", server.port()) == ECONNREFUSED; },
                          10s, 10ms));
    EXPECT_NE(server.connect(), nullptr);

    // --open-override 1 opens the listener from the start, with no client setting it.
    DataServerProcess open(kProgram, {"--open-override", "1"});
    ASSERT_NE(open.connect(), nullptr);
    EXPECT_EQ(tryConnect("127.0.0.2", open.port()), 0);
}

TEST(DataServer, StopsAtOnceWithASilentClientConnected) {
    DataServerProcess server(kProgram);
    ASSERT_NE(server.connect(), nullptr);
    // This client reads its greeting but never sends anything, so its session waits for input.
    ProtocolClient silent(server.port());
    silent.readGreeting();
    const auto begin = std::chrono::steady_clock::now();
    server.process().kill(SIGTERM);
    EXPECT_EQ(server.process().wait(), 0);
    // Well within the 60 s a transfer may wait before it gives its client up.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
}

TEST(DataServer, ManyConnectionsOpenedAndDroppedOrLeftSilentCostNothingLasting) {
    DataServerProcess server(kProgram);
    const pid_t pid = server.process().pid();
    // The client that connect returns is destroyed at the end of this statement.
    ASSERT_NE(server.connect(), nullptr);  // its session ends with it
    ProcessCounts base;
    // Settled: the first client's session has ended.
    ASSERT_TRUE(settledCounts(pid, base));

    // 100 connections are closed at once and 50 stay open without sending anything.
    constexpr int kDropped = 100;
    constexpr int kSilent = 50;
    std::vector<int> silent;
    for (int i = 0; i < kDropped + kSilent; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(server.port());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (i < kDropped) {
            ::close(fd);
        } else {
            silent.push_back(fd);
        }
    }
    // Others are served meanwhile.
    auto client = server.connect();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(getRecord(*client, "/qv/about/revision").entries.at(0).integer, 38985);
    // Each silent connection costs the server at least one thread, so the count must reach the
    // base plus 50.
    EXPECT_TRUE(waitUntil([&] { return statusField(pid, "Threads") >= base.threads + kSilent; },
                          20s, 10ms));

    for (int fd : silent) {
        ::close(fd);
    }
    // The served client goes too, so every session opened since the base has ended.
    client.reset();
    EXPECT_TRUE(countsReturnTo(pid, base)) << ProcessCounts::of(pid);
    server.process().kill(SIGTERM);
    EXPECT_EQ(server.process().wait(), 0);
}

TEST(DataServer, SessionsThatFailTogetherAreAllLoggedWhileNewClientsAreServed) {
    DataServerProcess server(kProgram);
    const pid_t pid = server.process().pid();
    ASSERT_NE(server.connect(), nullptr);  // its session ends with it
    ProcessCounts base;
    ASSERT_TRUE(settledCounts(pid, base));

    // With 150 failing sessions, half send a refused line and half send an unfinished one.
    constexpr int kFailing = 150;
    std::vector<std::unique_ptr<ProtocolClient>> failing;
    for (int i = 0; i < kFailing; ++i) {
        failing.push_back(std::make_unique<ProtocolClient>(server.port()));
        // Reading the greeting first makes sure each session has started before it fails.
        failing.back()->readGreeting();
    }
    // Every other one replies with a line that the handshake refuses, the others with half a
    // line; then all drop together.
    for (int i = 0; i < kFailing; ++i) {
        if (i % 2 == 0) {
            failing[i]->sendLine("garbage");
        } else {
            // Seven bytes with no newline, so the session never receives a complete line.
            failing[i]->sendRaw({'p', 'r', 'o', 't', 'o', ' ', 'b'});
        }
    }
    // Destroying the clients closes all 150 connections together.
    failing.clear();
    auto client = server.connect();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(getRecord(*client, "/qv/about/revision").entries.at(0).integer, 38985);

    // Each failure is logged once, and its session ends.
    const auto reported = [&] {
        return occurrences(server.process().errorOutput(), "Session Thread Exception: ");
    };
    // First wait for at least 150 reports, then require exactly 150, which rules out any failure
    // logged twice.
    EXPECT_TRUE(waitUntil([&] { return reported() >= kFailing; }, 60s, 10ms)) << reported();
    EXPECT_EQ(reported(), static_cast<std::size_t>(kFailing));
    client.reset();
    EXPECT_TRUE(countsReturnTo(pid, base)) << ProcessCounts::of(pid);
    server.process().kill(SIGTERM);
    EXPECT_EQ(server.process().wait(), 0);
}

TEST(DataServer, ThreeHundredSilentConnectionsBesideAStreamingClientCostNothingLasting) {
    DataServerProcess server(kProgram);
    const pid_t pid = server.process().pid();
    ASSERT_NE(server.connect(), nullptr);  // its session ends with it
    ProcessCounts base;
    ASSERT_TRUE(settledCounts(pid, base));

    StreamingClient stream(server);
    constexpr int kSilent = 300;
    std::vector<int> silent = openSilentConnections(server.port(), kSilent);
    ASSERT_EQ(silent.size(), static_cast<std::size_t>(kSilent));
    // Taken after the connections are open, so the rounds below are counted while they are held.
    const uint64_t roundsBefore = stream.rounds();
    // Every one is accepted and gets a session of its own, which greets it.
    const SilentOutcome outcome = awaitGreetingOrClose(silent, 60s);
    EXPECT_EQ(outcome.greeted, kSilent);
    EXPECT_EQ(outcome.closed, 0);
    // At least one server thread per silent connection, above the settled base.
    EXPECT_GE(statusField(pid, "Threads"), base.threads + kSilent);
    // The stream must get more than 10 further rounds through while 300 connections are held.
    EXPECT_TRUE(waitUntil([&] { return stream.rounds() > roundsBefore + 10; }, 20s));

    closeAll(silent);
    // An empty text means every round of the stream got its answers and read back its own value.
    EXPECT_EQ(stream.stop(), "");
    EXPECT_TRUE(countsReturnTo(pid, base)) << ProcessCounts::of(pid);
    EXPECT_NE(server.connect(), nullptr);
    server.process().kill(SIGTERM);
    EXPECT_EQ(server.process().wait(), 0);
}

TEST(DataServer, ServesOnWhenItRunsOutOfDescriptors) {
    // Hard and soft: the server cannot raise it. A client costs the server 4 descriptors.
    DataServerProcess server(kProgram, {}, nullptr, false, "-n 128");
    const pid_t pid = server.process().pid();
    ASSERT_NE(server.connect(), nullptr);
    ProcessCounts base;
    ASSERT_TRUE(settledCounts(pid, base));

    StreamingClient stream(server);
    constexpr int kSilent = 60;
    std::vector<int> silent = openSilentConnections(server.port(), kSilent);
    ASSERT_EQ(silent.size(), static_cast<std::size_t>(kSilent));
    // As many as the descriptors allow are served; every other one is closed, with one error
    // line each, rather than left waiting.
    const SilentOutcome outcome = awaitGreetingOrClose(silent, 60s);
    // Every silent connection is settled within the bound, and at least one lands on each side.
    EXPECT_EQ(outcome.greeted + outcome.closed, kSilent);
    EXPECT_GT(outcome.greeted, 0);
    EXPECT_GT(outcome.closed, 0);
    // The line of the last one may reach the log a moment after its client saw the close.
    const auto closedLines = [&] {
        return occurrences(server.process().errorOutput(), " was closed.");
    };
    // The result of this wait is not checked; the equality that follows reports any shortfall.
    waitUntil([&] { return closedLines() >= static_cast<std::size_t>(outcome.closed); }, 10s);
    EXPECT_EQ(closedLines(), static_cast<std::size_t>(outcome.closed))
        << server.process().errorOutput();
    // wait with zero time returns -1 while the process is still running.
    EXPECT_EQ(server.process().wait(0ms), -1) << "the server ended";
    EXPECT_EQ(stream.stop(), "");
    // The stream got at least one round through while descriptors were scarce.
    EXPECT_GT(stream.rounds(), 0u);

    // Once the silent clients go, their descriptors come back and new clients are served.
    closeAll(silent);
    // Closing the silent clients must give back every descriptor and thread they took.
    EXPECT_TRUE(countsReturnTo(pid, base)) << ProcessCounts::of(pid);
    auto client = server.connect();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(getRecord(*client, "/qv/about/revision").entries.at(0).integer, 38985);
    server.process().kill(SIGTERM);
    EXPECT_EQ(server.process().wait(), 0);
}

TEST(DataServer, TakesAsManyDescriptorsAsTheSystemAllows) {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    // The test needs a finite hard limit above 256 that the server can raise its soft limit
    // towards.
    if (own.rlim_max <= 256 || own.rlim_max == RLIM_INFINITY) {
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    }
    // The server starts with a lowered soft limit; the checks below expect it to raise both values
    // to this process's hard limit.
    DataServerProcess server(kProgram, {"--debug", "2"}, nullptr, false, "-S -n 256");
    ASSERT_NE(server.connect(), nullptr);
    // The kernel lists the server's resource limits in /proc/<pid>/limits.
    std::ifstream limits("/proc/" + std::to_string(server.process().pid()) + "/limits");
    std::string line;
    std::string soft;
    std::string hard;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            // substr(14) skips the 14 characters of "Max open files", so in "Max open files 1024
            // 4096 files" soft reads "1024" and hard "4096".
            std::istringstream fields(line.substr(14));
            fields >> soft >> hard;
        }
    }
    EXPECT_EQ(soft, std::to_string(own.rlim_max));
    EXPECT_EQ(hard, std::to_string(own.rlim_max));
    // The server also logs the limit it ended up with.
    EXPECT_TRUE(server.process().waitForText(kError, "Open descriptor limit: " + hard + "."));
    server.process().kill(SIGTERM);
    EXPECT_EQ(server.process().wait(), 0);
}

}  // namespace
}  // namespace talvo
