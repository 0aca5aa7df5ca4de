#pragma once
// What the kernel tells about a process and the UDP sockets of this network namespace, for
// benchmarks that watch a whole server process: CPU seconds of a process and of each of its
// threads (support/ThreadCpu.h), the CPU seconds of the calling thread, the load average, and
// UDP receive-buffer drops (/proc/net/snmp and the per-socket counter of /proc/net/udp).
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ThreadCpu.h"

namespace talvo::bench {

using test::statCpuSeconds;
using test::ThreadCpu;
using test::threadCpuSeconds;

// CPU seconds of a whole process, the threads that ended included.
inline double processCpuSeconds(pid_t pid) {
    return statCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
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
