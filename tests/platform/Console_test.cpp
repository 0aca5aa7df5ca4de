#include "platform/Console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/WaitUntil.h"

// Signals and the terminal are process-wide: every case that sends a signal or changes standard
// input runs in a forked child, which reports through its exit code (0 = as expected).
namespace talvo::platform {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

TEST(ConsoleTest, TheEntryPointWaitsForARunningActionAndAClearedOneNeverRuns) {
    ChildProcess child([](ChildProcess::Channel& channel) {
        if (prepareConsoleSignals() != 0) {
            return 2;
        }
        std::atomic<int> runs{0};
        std::atomic<bool> done{false};
        installConsoleCtrlHandler([&] {
            ++runs;
            std::this_thread::sleep_for(300ms);
            done = true;
        });
        channel.send('r');
        if (!test::waitUntil([&] { return runs.load() == 1; })) {
            return 3;
        }
        clearConsoleCtrlHandler();
        waitForConsoleHandler();
        if (!done.load()) {
            return 4;  // the wait returned while the action still ran
        }
        channel.send('c');
        if (channel.receive() != 's') {  // a second hang-up was sent
            return 5;
        }
        std::this_thread::sleep_for(200ms);
        stopConsoleSignalThread();
        return runs.load() == 1 ? 0 : 6;
    });
    ASSERT_TRUE(child.started());
    ASSERT_EQ('r', child.receive());
    child.kill(SIGHUP);
    ASSERT_EQ('c', child.receive());
    child.kill(SIGHUP);
    child.send('s');
    EXPECT_EQ(0, child.wait());
}

TEST(ConsoleTest, OnlyTheConsoleEventsAreHandled) {
    // Without an action the events are taken and nothing runs.
    for (int event : {0, 1, 2, 5, 6}) {
        EXPECT_TRUE(consoleCtrlHandler(event)) << event;
    }
    int runs = 0;
    ASSERT_EQ(0, installConsoleCtrlHandler([&runs] { ++runs; }));
    for (int event : {0, 1, 2, 5, 6}) {
        EXPECT_TRUE(consoleCtrlHandler(event)) << event;
    }
    for (int event : {3, 4, 7, -1}) {
        EXPECT_FALSE(consoleCtrlHandler(event)) << event;
    }
    clearConsoleCtrlHandler();
    stopConsoleSignalThread();
    EXPECT_EQ(5, runs);
    EXPECT_EQ(kCloseEvent, consoleEventOfSignal(SIGHUP));
    EXPECT_EQ(kCtrlBreakEvent, consoleEventOfSignal(SIGQUIT));
    EXPECT_EQ(-1, consoleEventOfSignal(SIGINT));
}

TEST(ConsoleTest, AWriteToAClosedPeerFailsInsteadOfEndingTheProcess) {
    ChildProcess child([](ChildProcess::Channel&) {
        if (prepareConsoleSignals() != 0) {
            return 2;
        }
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            return 3;
        }
        close(pair[1]);
        const char byte = 'x';
        const ssize_t written = write(pair[0], &byte, 1);
        return written == -1 && errno == EPIPE ? 0 : 4;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(0, child.wait());
}

// Reads what the terminal shows until `stop`.
std::string readTerminal(int master, std::chrono::milliseconds timeout) {
    std::string shown;
    const auto stop = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < stop) {
        pollfd entry{master, POLLIN, 0};
        if (poll(&entry, 1, 20) != 1) {
            continue;
        }
        char chunk[256];
        const ssize_t got = read(master, chunk, sizeof chunk);
        if (got <= 0) {
            break;  // the child closed its side
        }
        shown.append(chunk, static_cast<std::size_t>(got));
    }
    return shown;
}

TEST(ConsoleTest, OnATerminalAKeyIsSeenWithoutEchoAndEndsTheExitWait) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    const std::string slaveName = ptsname(master);

    ChildProcess child([&](ChildProcess::Channel& channel) {
        close(master);
        // A new session whose controlling terminal is the pseudo-terminal, in its foreground.
        if (setsid() < 0) {
            return 2;
        }
        const int slave = open(slaveName.c_str(), O_RDWR);
        if (slave < 0) {
            return 3;
        }
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        if (!consoleIsInteractive() || consoleKeyPressed()) {
            return 4;
        }
        channel.send('r');
        if (!test::waitUntil([] { return consoleKeyPressed(); })) {
            return 5;
        }
        waitForKeyOnExit();  // the key that was seen still waits, so this returns at once
        termios settings{};
        tcgetattr(STDIN_FILENO, &settings);
        if ((settings.c_lflag & ICANON) == 0 || (settings.c_lflag & ECHO) == 0) {
            return 6;  // the terminal was not given back its settings
        }
        return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_EQ('r', child.receive());
    ASSERT_EQ(1, write(master, "q", 1));
    EXPECT_EQ(0, child.wait());
    const std::string shown = readTerminal(master, 500ms);
    EXPECT_NE(std::string::npos, shown.find("Press any key to exit ...")) << shown;
    EXPECT_EQ(std::string::npos, shown.find('q')) << shown;  // no echo
    close(master);
}

// The console layer in a real process, as the server's entry point uses it: what ends its watch,
// on which thread a console event runs, and whether it waits for a key on exit.
TEST(ConsoleTest, StopSignalsConsoleEventsAndKeysEndTheWatch) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime holds an asynchronous signal's handler back until the receiving
    // thread next calls into it; in the probe a stop signal is then at times not handled within
    // the bound. The AddressSanitizer and plain builds run these cases.
    GTEST_SKIP() << "signal timing under ThreadSanitizer";
#endif
    using Input = test::SpawnedProcess::Input;
    using Stream = test::SpawnedProcess::Stream;
    constexpr int kCloseTerminal = -1;
    const struct {
        Input input;
        std::string keys;  // typed first
        int signal;        // then sent (0: none)
        std::string seen;
        bool waitsForKey;
    } cases[] = {
        {Input::terminal, "\x03", 0, "stop", true},                    // Ctrl-C: SIGINT
        {Input::terminal, "\x1c", 0, "event on signal thread", true},  // Ctrl-\: SIGQUIT
        {Input::terminal, "x", 0, "key", true},
        {Input::terminal, "", kCloseTerminal, "event on signal thread", false},  // SIGHUP
        {Input::pipe, "x", SIGTERM, "stop", false},
        {Input::pipe, "x", SIGINT, "stop", false},
        {Input::pipe, "", SIGHUP, "event on signal thread", false},
        {Input::pipe, "", SIGQUIT, "event on signal thread", false},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.input == Input::terminal ? "terminal" : "pipe") +
                                 " keys " + std::to_string(c.keys.size()) + " signal " +
                                 std::to_string(c.signal);
        test::SpawnedProcess probe(TALVO_CONSOLE_PROBE, {}, {}, c.input);
        ASSERT_TRUE(probe.started()) << name << ": " << probe.error();
        ASSERT_TRUE(probe.waitForText(Stream::output, "ready\n")) << name;
        if (!c.keys.empty()) {
            ASSERT_TRUE(probe.sendInput(c.keys)) << name;
        }
        if (c.signal == kCloseTerminal) {
            probe.closeInput();
        } else if (c.signal != 0) {
            probe.kill(c.signal);
        }
        EXPECT_TRUE(probe.waitForText(Stream::output, c.seen)) << name << ": " << probe.output();
        if (c.waitsForKey && c.keys != "x") {
            // A key that ended the watch still waits and ends the exit wait; else type one.
            ASSERT_TRUE(probe.waitForText(Stream::output, "Press any key to exit ...\n")) << name;
            ASSERT_TRUE(probe.sendInput("k")) << name;
        }
        EXPECT_EQ(0, probe.wait(10s)) << name;
        const std::string output = probe.output();
        EXPECT_EQ(c.waitsForKey, output.find("Press any key to exit ...") != std::string::npos)
            << name << ": " << output;
        EXPECT_NE(std::string::npos, output.find("end\n")) << name << ": " << output;
        if (c.seen != "key") {
            EXPECT_EQ(std::string::npos, output.find("key\n")) << name << ": " << output;
        }
    }
}

}  // namespace
}  // namespace talvo::platform
