#pragma once
// What the kernel tells about the threads of the test process itself: which carry a name, and
// how much CPU time one has used. For tests that check that a thread waits instead of spinning.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

namespace talvo::test {

// The kernel ids of this process's threads named `name` (as the thread set it, at most 15
// characters).
inline std::vector<pid_t> threadsNamed(const std::string& name) {
    std::vector<pid_t> found;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it("/proc/self/task", error), end;
         !error && it != end; it.increment(error)) {
        std::ifstream comm(it->path().string() + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name) {
            found.push_back(static_cast<pid_t>(std::stol(it->path().filename().string())));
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
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) {
        return -1;
    }
    // Fields after the name: state is the 3rd of the line, utime and stime the 14th and 15th.
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long long ticks = 0;
    for (int k = 3; k <= 15 && fields >> field; ++k) {
        if (k >= 14) {
            ticks += std::stoll(field);
        }
    }
    return ticks * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

}  // namespace talvo::test
