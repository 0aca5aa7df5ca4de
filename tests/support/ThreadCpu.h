#pragma once
// What the kernel tells about the CPU time of a process and its threads (/proc/<pid>/stat,
// /proc/<pid>/task/<tid>/stat), and which threads carry a name: for tests that check that a
// thread waits instead of spinning, and for benchmarks that watch a whole server process.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace talvo::test {

// utime + stime of a /proc stat file in seconds, and the thread or process name; -1 when it
// cannot be read.
inline double statCpuSeconds(const std::string& path, std::string* name = nullptr) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
        return -1;
    }
    if (name != nullptr) {
        *name = text.substr(open + 1, close - open - 1);
    }
    // Fields after the name, counted from 3 (state): utime is field 14, stime field 15.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct ThreadCpu {
    pid_t tid = 0;
    std::string name;  // as the thread set it, at most 15 characters
    double seconds = 0;
};

// CPU seconds of every live thread of a process.
inline std::vector<ThreadCpu> threadCpuSeconds(pid_t pid) {
    std::vector<ThreadCpu> threads;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return threads;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        ThreadCpu thread;
        thread.tid = static_cast<pid_t>(std::stol(entry->d_name));
        thread.seconds = statCpuSeconds(folder + "/" + entry->d_name + "/stat", &thread.name);
        if (thread.seconds >= 0) {
            threads.push_back(thread);
        }
    }
    ::closedir(dir);
    return threads;
}

// The kernel ids of this process's threads named `name`.
inline std::vector<pid_t> threadsNamed(const std::string& name) {
    std::vector<pid_t> found;
    for (const ThreadCpu& thread : threadCpuSeconds(::getpid())) {
        if (thread.name == name) {
            found.push_back(thread.tid);
        }
    }
    return found;
}

// CPU time the thread `tid` of this process has used so far, in nanoseconds; -1 when the kernel
// does not tell (the thread has ended). From the scheduler's account where there is one, else
// from the user and system ticks.
inline int64_t threadCpuNs(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream schedstat(task + "/schedstat");
    long long onCpu = 0;
    if (schedstat >> onCpu) {
        return onCpu;
    }
    const double seconds = statCpuSeconds(task + "/stat");
    return seconds < 0 ? -1 : static_cast<int64_t>(seconds * 1e9);
}

}  // namespace talvo::test
