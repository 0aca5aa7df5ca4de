#include "platform/Console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace talvo::platform {

std::atomic<int> stopRequested{0};

namespace {

sigset_t consoleSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

int blockConsoleSignals() {
    const sigset_t set = consoleSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Everything the console layer keeps for the life of the process. One function-local static,
// so that its destructor (at process exit) forgets the action, ends the signal thread and gives
// the terminal back its settings.
class ConsoleState {
  public:
    ~ConsoleState() {
        setAction(nullptr);
        stopThread();
        restoreTerminal();
    }

    void setAction(std::function<void()> action) {
        std::lock_guard<std::mutex> guard(actionLock_);
        action_ = std::move(action);
    }

    std::function<void()> action() {
        std::lock_guard<std::mutex> guard(actionLock_);
        return action_;
    }

    std::mutex& handlerMutex() { return handlerMutex_; }

    int startThread() {
        std::lock_guard<std::mutex> guard(threadLock_);
        if (thread_.joinable()) {
            return 0;
        }
        try {
            thread_ = std::thread([this] { signalLoop(); });
        } catch (const std::system_error& error) {
            return error.code().value();
        }
        return 0;
    }

    void stopThread() {
        std::lock_guard<std::mutex> guard(threadLock_);
        if (!thread_.joinable()) {
            return;
        }
        stopping_.store(true);
        // Aimed at the signal thread alone: it is the one waiting for this signal.
        pthread_kill(thread_.native_handle(), SIGQUIT);
        thread_.join();
        stopping_.store(false);
    }

    // Switches the terminal to single keys without echo, once.
    bool enterKeyMode() {
        std::lock_guard<std::mutex> guard(terminalLock_);
        if (terminalChanged_) {
            return true;
        }
        if (tcgetattr(STDIN_FILENO, &savedTerminal_) != 0) {
            return false;
        }
        termios keys = savedTerminal_;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) {
            return false;
        }
        terminalChanged_ = true;
        return true;
    }

    void restoreTerminal() {
        std::lock_guard<std::mutex> guard(terminalLock_);
        if (terminalChanged_) {
            tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal_);
            terminalChanged_ = false;
        }
    }

  private:
    void signalLoop() {
        const sigset_t set = consoleSignals();
        // The stop signals go to the other threads: this one sits in sigwait for the whole run,
        // and a runtime that defers handlers to the receiving thread's next call would hold them.
        sigset_t blocked = set;
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        while (true) {
            int signalNumber = 0;
            if (sigwait(&set, &signalNumber) != 0) {
                continue;
            }
            if (stopping_.load()) {
                return;
            }
            consoleCtrlHandler(consoleEventOfSignal(signalNumber));
        }
    }

    std::mutex actionLock_;  // guards action_
    std::function<void()> action_;
    std::mutex handlerMutex_;  // held while an action runs
    std::mutex threadLock_;    // guards thread_ (start and stop)
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex terminalLock_;  // guards the saved terminal settings
    bool terminalChanged_ = false;
    termios savedTerminal_{};
};

ConsoleState& console() {
    static ConsoleState state;
    return state;
}

}  // namespace

void onStopSignal(int signalNumber) {
    if (signalNumber == SIGINT || signalNumber == SIGTERM) {
        stopRequested.store(1);
    }
}

int installStopSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGINT, SIGTERM}) {
        if (sigaction(signalNumber, &action, nullptr) != 0) {
            return errno;
        }
    }
    return 0;
}

int prepareConsoleSignals() {
    if (const int error = blockConsoleSignals(); error != 0) {
        return error;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGPIPE, &ignore, nullptr) == 0 ? 0 : errno;
}

int consoleEventOfSignal(int signalNumber) {
    switch (signalNumber) {
        case SIGHUP:
            return kCloseEvent;
        case SIGQUIT:
            return kCtrlBreakEvent;
        default:
            return -1;
    }
}

bool consoleCtrlHandler(int event) {
    switch (event) {
        case kCtrlCEvent:
        case kCtrlBreakEvent:
        case kCloseEvent:
        case kLogoffEvent:
        case kShutdownEvent:
            break;
        default:
            return false;
    }
    ConsoleState& state = console();
    // The copy keeps what the action holds alive while it runs, also when it is cleared.
    const std::function<void()> action = state.action();
    if (!action) {
        return true;
    }
    std::lock_guard<std::mutex> guard(state.handlerMutex());
    action();
    return true;
}

int installConsoleCtrlHandler(std::function<void()> action) {
    ConsoleState& state = console();
    state.setAction(std::move(action));
    if (const int error = blockConsoleSignals(); error != 0) {
        return error;
    }
    return state.startThread();
}

void clearConsoleCtrlHandler() {
    console().setAction(nullptr);
}

void waitForConsoleHandler() {
    std::lock_guard<std::mutex> guard(console().handlerMutex());
}

void stopConsoleSignalThread() {
    console().stopThread();
}

bool consoleIsInteractive() {
    return isatty(STDIN_FILENO) == 1 && tcgetpgrp(STDIN_FILENO) == getpgrp();
}

bool consoleKeyPressed() {
    if (!consoleIsInteractive() || !console().enterKeyMode()) {
        return false;
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // A terminal that hung up reads as ready too, but no key was pressed: its SIGHUP follows.
    return poll(&input, 1, 0) == 1 && (input.revents & POLLIN) != 0 &&
           (input.revents & (POLLHUP | POLLERR)) == 0;
}

void waitForKeyOnExit() {
    if (!consoleIsInteractive()) {
        return;
    }
    std::cout << "Press any key to exit ...\n" << std::flush;
    ConsoleState& state = console();
    if (state.enterKeyMode()) {
        char key = 0;
        ssize_t got = 0;
        do {
            got = read(STDIN_FILENO, &key, 1);
        } while (got < 0 && errno == EINTR);
    }
    state.restoreTerminal();
}

}  // namespace talvo::platform
