#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace talvo::test {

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
            return readByte(in_, timeout);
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
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (in_ >= 0) {
            ::close(in_);
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    bool send(char message) const { return ::write(out_, &message, 1) == 1; }
    char receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return readByte(in_, timeout);
    }

    void kill(int signal) const { ::kill(pid_, signal); }

    // Waits for the child to end: its exit code, 128 + signal when killed, -1 on time-out.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

  private:
    static char readByte(int fd, std::chrono::milliseconds timeout) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) {
            return 0;
        }
        char message = 0;
        return ::read(fd, &message, 1) == 1 ? message : 0;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool exited_ = false;
};

}  // namespace talvo::test
