/*
 * Names and schedules the calling thread through pthreads and per-thread nice values. The nice
 * value the main thread had at static initialisation is the reference: normal restores it,
 * timeCritical lowers it by 10 but not below -20, and lowest switches to SCHED_BATCH without
 * touching it. The nice value is set by thread id, because on Linux setpriority with PRIO_PROCESS
 * and a thread id affects only that thread.
 */
#include "platform/ThreadControl.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace talvo::platform {

namespace {

constexpr int kTimeCriticalBoost = 10;
constexpr int kMinNice = -20;

pid_t currentTid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

int readNice(pid_t tid) {
    // getpriority can rightly return -1, so errno is cleared first and checked afterwards; on
    // failure 0 is used.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return errno == 0 ? nice : 0;
}

// Captured during static initialisation, on the main thread, before any worker changed it.
const int gBaseNice = readNice(currentTid());

int setPolicy(int policy) {
    sched_param param{};
    param.sched_priority = 0;
    return ::pthread_setschedparam(::pthread_self(), policy, &param);
}

int setNice(int nice) {
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()), nice) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace

bool setCurrentThreadName(const std::string& name) {
    const std::string shortName = name.substr(0, kMaxThreadNameLength);
    return ::pthread_setname_np(::pthread_self(), shortName.c_str()) == 0;
}

std::string currentThreadName() {
    char buffer[kMaxThreadNameLength + 1] = {};
    if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) {
        return {};
    }
    return buffer;
}

int setCurrentThreadPriority(ThreadPriority priority) {
    switch (priority) {
        case ThreadPriority::lowest:
            return setPolicy(SCHED_BATCH);
        case ThreadPriority::normal:
            if (int error = setPolicy(SCHED_OTHER)) {
                return error;
            }
            return setNice(gBaseNice);
        case ThreadPriority::timeCritical:
            if (int error = setPolicy(SCHED_OTHER)) {
                return error;
            }
            // Example: a base nice of 5 gives -5; a base of -15 would give -25, which is clamped
            // to -20.
            return setNice(std::max(kMinNice, gBaseNice - kTimeCriticalBoost));
    }
    return EINVAL;
}

int currentThreadNice() {
    return readNice(currentTid());
}

int processBaseNice() {
    return gBaseNice;
}

}  // namespace talvo::platform
