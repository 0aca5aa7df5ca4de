#pragma once
// Holds one thread of the test process where it stands, for tests that need other threads to
// overtake it at a point where the code under test offers no hook of its own (between two lock
// sections, say): a signal sent to the thread runs a handler that waits until the test resumes
// it. A thread blocked on a mutex leaves the mutex's queue while it waits in the handler, so
// the next unlock goes to another waiter. One pause at a time in the process.
//
// ThreadSanitizer delivers such a signal only once the thread leaves the blocking call; there
// the thread is paused later (or, when it never leaves, not at all): a test must not rely on
// the pause having happened where it asked for it.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace talvo::test {

namespace pause_detail {

inline std::atomic<bool>& held() {
    static std::atomic<bool> flag{false};
    return flag;
}
inline std::atomic<bool>& waiting() {
    static std::atomic<bool> flag{false};
    return flag;
}

inline void onPauseSignal(int) {
    const int saved = errno;
    waiting() = true;
    while (held()) {
        const timespec step{0, 100000};
        ::nanosleep(&step, nullptr);
    }
    waiting() = false;
    errno = saved;
}

}  // namespace pause_detail

// The kernel's id of the calling thread, for threadSleeps.
inline pid_t currentThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether a thread of this process is asleep (blocked), from its scheduler state.
inline bool threadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

class ThreadPause {
  public:
    // Sends the signal at once. The handler stays installed afterwards: a signal delivered
    // late finds it, and returns at once.
    explicit ThreadPause(pthread_t thread) {
        pause_detail::held() = true;
        struct sigaction action {};
        action.sa_handler = pause_detail::onPauseSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGUSR2, &action, nullptr);
        ::pthread_kill(thread, SIGUSR2);
    }
    ~ThreadPause() { resume(); }
    ThreadPause(const ThreadPause&) = delete;
    ThreadPause& operator=(const ThreadPause&) = delete;

    // Waits (bounded) until the thread waits in the handler.
    bool paused(std::chrono::milliseconds timeout) const {
        const auto stop = std::chrono::steady_clock::now() + timeout;
        while (!pause_detail::waiting()) {
            if (std::chrono::steady_clock::now() >= stop) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Lets the thread go on, and waits (bounded) until it has left the handler.
    void resume() {
        pause_detail::held() = false;
        const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pause_detail::waiting() && std::chrono::steady_clock::now() < stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

}  // namespace talvo::test
