#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace talvo::test {

namespace process_detail {

// Reads one byte, waiting at most the time-out; 0 on time-out or end of stream.
inline char readByte(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) {
        return 0;
    }
    char message = 0;
    return ::read(fd, &message, 1) == 1 ? message : 0;
}

// Waits for a child to end: its exit code, 128 + signal when killed, -1 on time-out. Sets
// `exited` once the child has been reaped.
inline int waitForExit(pid_t pid, std::chrono::milliseconds timeout, bool& exited) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            exited = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Ends a child that is still running and reaps it.
inline void killAndReap(pid_t pid, bool exited) {
    if (pid > 0 && !exited) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

inline void closeIfOpen(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace process_detail

// A forked child process running a function, with a one-byte message channel in each direction.
// For tests of process-wide state (logging set-up, locks held by another process). Fork only
// while the test process runs no other threads. The child ends with the function's result as
// its exit code and runs no destructors or atexit handlers of the parent's state.
class ChildProcess {
  public:
    // The child's end of the channels.
    class Channel {
      public:
        Channel(int in, int out) : in_(in), out_(out) {}
        bool send(char message) const { return ::write(out_, &message, 1) == 1; }
        // Waits at most the time-out for a message; 0 on time-out or when the parent is gone.
        char receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
            return process_detail::readByte(in_, timeout);
        }

      private:
        int in_;
        int out_;
    };

    explicit ChildProcess(const std::function<int(Channel&)>& body) {
        int toChild[2];
        int toParent[2];
        if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            Channel channel(toChild[0], toParent[1]);
            int code = 99;
            try {
                code = body(channel);
            } catch (...) {
                code = 98;
            }
            ::_exit(code);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        in_ = toParent[0];
        out_ = toChild[1];
    }

    ~ChildProcess() {
        process_detail::killAndReap(pid_, exited_);
        process_detail::closeIfOpen(in_);
        process_detail::closeIfOpen(out_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    bool send(char message) const { return ::write(out_, &message, 1) == 1; }
    char receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return process_detail::readByte(in_, timeout);
    }

    void kill(int signal) const { ::kill(pid_, signal); }

    // Waits for the child to end: its exit code, 128 + signal when killed, -1 on time-out.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return process_detail::waitForExit(pid_, timeout, exited_);
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool exited_ = false;
};

// A program run in its own process with the given arguments and extra environment: its standard
// output and error are collected as they come, its standard input is a pipe or, when asked, a
// pseudo-terminal that is its controlling terminal (in a session of its own, in the foreground).
// Signals start at their defaults and unblocked in the program, whatever the test process set.
// Safe to use while the test process runs other threads. A program still running when the
// object goes is killed.
class SpawnedProcess {
  public:
    enum class Input { pipe, terminal };
    enum class Stream { output, error };

    SpawnedProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment = {},
                   Input input = Input::pipe) {
        start(program, arguments, environment, input);
    }

    ~SpawnedProcess() {
        process_detail::killAndReap(pid_, exited_);
        if (reader_.joinable()) {
            reader_.join();
        }
        process_detail::closeIfOpen(input_);
    }

    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // Whether the program was started; error() tells why not.
    bool started() const { return pid_ > 0; }
    int error() const { return error_; }
    pid_t pid() const { return pid_; }

    void kill(int signal) const {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, signal);
        }
    }

    // Writes to the program's standard input (a key on the terminal, or bytes into the pipe).
    bool sendInput(const std::string& text) const {
        return input_ >= 0 &&
               ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Closes the program's standard input: end of input on a pipe, a hang-up on a terminal.
    void closeInput() { process_detail::closeIfOpen(input_); }

    // Waits for the program to end: its exit code, 128 + signal when killed, -1 on time-out.
    // Once it has ended, its output is read to the end (bounded by the same time-out).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto stop = std::chrono::steady_clock::now() + timeout;
        if (exitCode_ < 0 && !exited_) {
            exitCode_ = process_detail::waitForExit(pid_, timeout, exited_);
        }
        if (exited_) {
            std::unique_lock<std::mutex> guard(lock_);
            changed_.wait_until(guard, stop, [this] { return outputClosed_; });
        }
        return exited_ ? exitCode_ : -1;
    }

    std::string output() const { return text(Stream::output); }
    std::string errorOutput() const { return text(Stream::error); }

    // Waits (bounded) until the stream contains the text.
    bool waitForText(Stream stream, const std::string& wanted,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, timeout, [&] {
            const std::string& collected = stream == Stream::output ? output_ : errorOutput_;
            return collected.find(wanted) != std::string::npos || outputClosed_;
        }) && (stream == Stream::output ? output_ : errorOutput_).find(wanted) != std::string::npos;
    }

  private:
    std::string text(Stream stream) const {
        std::lock_guard<std::mutex> guard(lock_);
        return stream == Stream::output ? output_ : errorOutput_;
    }

    void start(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment, Input input) {
        // Everything the new process needs is prepared before it exists.
        std::vector<std::string> argumentTexts{program};
        argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environmentTexts;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            if (environment.count(text.substr(0, text.find('='))) == 0) {
                environmentTexts.push_back(text);
            }
        }
        for (const auto& [name, value] : environment) {
            environmentTexts.push_back(name + "=" + value);
        }
        std::vector<char*> argv = pointers(argumentTexts);
        std::vector<char*> envp = pointers(environmentTexts);

        int outPipe[2] = {-1, -1};
        int errPipe[2] = {-1, -1};
        int inPipe[2] = {-1, -1};
        std::string terminalName;
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
            error_ = errno;
            closeAll({&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]});
            return;
        }
        if (input == Input::terminal) {
            input_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (input_ < 0 || ::grantpt(input_) != 0 || ::unlockpt(input_) != 0) {
                error_ = errno;
            } else {
                terminalName = ::ptsname(input_);
            }
        } else if (::pipe2(inPipe, O_CLOEXEC) == 0) {
            input_ = inPipe[1];
        } else {
            error_ = errno;
        }

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        if (input == Input::terminal) {
            // In a session of its own, opening the terminal makes it the controlling one.
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminalName.c_str(), O_RDWR,
                                             0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
        }
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (input == Input::terminal) {
            flags |= POSIX_SPAWN_SETSID;
        }
        posix_spawnattr_setflags(&attributes, flags);
        if (error_ == 0) {
            const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes,
                                             argv.data(), envp.data());
            if (failed != 0) {
                error_ = failed;
                pid_ = -1;
            }
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        closeAll({&outPipe[1], &errPipe[1], &inPipe[0]});
        if (pid_ <= 0) {
            closeAll({&outPipe[0], &errPipe[0], &inPipe[1]});
            input_ = -1;
            return;
        }
        reader_ = std::thread([this, out = outPipe[0], err = errPipe[0]] { collect(out, err); });
    }

    // Reads both streams until both have ended.
    void collect(int out, int err) {
        pollfd entries[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (entries[i].fd < 0 || entries[i].revents == 0) {
                    continue;
                }
                char chunk[4096];
                const ssize_t got = ::read(entries[i].fd, chunk, sizeof chunk);
                if (got <= 0) {
                    ::close(entries[i].fd);
                    entries[i].fd = -1;  // poll skips negative descriptors
                    --open;
                    continue;
                }
                std::lock_guard<std::mutex> guard(lock_);
                (i == 0 ? output_ : errorOutput_).append(chunk, static_cast<std::size_t>(got));
                changed_.notify_all();
            }
        }
        for (auto& entry : entries) {
            process_detail::closeIfOpen(entry.fd);
        }
        std::lock_guard<std::mutex> guard(lock_);
        outputClosed_ = true;
        changed_.notify_all();
    }

    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> list;
        for (auto& text : texts) {
            list.push_back(text.data());
        }
        list.push_back(nullptr);
        return list;
    }

    static void closeAll(std::initializer_list<int*> fds) {
        for (int* fd : fds) {
            process_detail::closeIfOpen(*fd);
        }
    }

    pid_t pid_ = -1;
    int error_ = 0;
    bool exited_ = false;
    int exitCode_ = -1;
    int input_ = -1;  // the pipe's write end or the terminal's master side
    std::thread reader_;
    mutable std::mutex lock_;  // guards the texts and outputClosed_
    mutable std::condition_variable changed_;
    std::string output_;
    std::string errorOutput_;
    bool outputClosed_ = false;
};

// A TCP port on 127.0.0.1 that is free now, for a program under test that takes its port on the
// command line. It is drawn below the system's ephemeral range: a port from that range (the
// system's choice for port 0) can be handed to any test's outgoing connection before the program
// binds it, so parallel tests that connect a lot would make such a program fail to start.
inline uint16_t freeTcpPort() {
    int ephemeralLow = 32768;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int low = 0;
        int high = 0;
        if (std::fscanf(range, "%d %d", &low, &high) == 2 && low > 2048) {
            ephemeralLow = low;
        }
        std::fclose(range);
    }
    const int first = 1024 + (ephemeralLow - 1024) / 4;  // clear of well-known service ports
    std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(first, ephemeralLow - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return 0;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto port = static_cast<uint16_t>(pick(draw));
        address.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) {
            return port;
        }
    }
    return 0;
}

}  // namespace talvo::test
