#pragma once
// What the kernel tells about a process and the UDP sockets of this network namespace, for
// benchmarks that watch a whole server process: CPU seconds of a process and of each of its
// threads (/proc/<pid>/stat, /proc/<pid>/task/<tid>/stat), the CPU seconds of the calling
// thread, the load average, and UDP receive-buffer drops (/proc/net/snmp and the per-socket
// counter of /proc/net/udp).
#include <dirent.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace talvo::bench {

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

// CPU seconds of a whole process, the threads that ended included.
inline double processCpuSeconds(pid_t pid) {
    return statCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
}

struct ThreadCpu {
    pid_t tid = 0;
    std::string name;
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

// CPU seconds of the calling thread, to the nanosecond.
inline double callingThreadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The three load averages as the kernel prints them.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// A counter of the "Udp:" lines of /proc/net/snmp (a header line of names, then one of values),
// for this network namespace; 0 when missing.
inline uint64_t udpCounter(const std::string& wanted) {
    std::ifstream in("/proc/net/snmp");
    std::string names;
    std::string values;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Udp: ", 0) == 0) {
            (names.empty() ? names : values) = line;
        }
    }
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    while (n >> name && v >> value) {
        if (name == wanted) {
            return std::stoull(value);
        }
    }
    return 0;
}

// Datagrams dropped because a socket's receive buffer was full, over the namespace.
inline uint64_t udpReceiveBufferErrors() {
    return udpCounter("RcvbufErrors");
}

struct UdpSocketState {
    bool found = false;
    uint64_t drops = 0;        // datagrams this socket dropped
    uint64_t queuedBytes = 0;  // receive queue
};

// The UDP socket bound to `port` on any address, from /proc/net/udp.
inline UdpSocketState udpSocket(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the header
    UdpSocketState state;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st, queues, field;
        fields >> slot >> local >> remote >> st >> queues;
        const std::size_t colon = local.find(':');
        if (colon == std::string::npos ||
            std::stoul(local.substr(colon + 1), nullptr, 16) != port) {
            continue;
        }
        std::string last;
        while (fields >> field) {
            last = field;  // drops is the last column
        }
        state.found = true;
        state.drops += std::stoull(last);
        state.queuedBytes += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return state;
}

}  // namespace talvo::bench
