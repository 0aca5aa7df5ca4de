#pragma once
// What /proc tells about another process: its threads, open descriptors and resident memory.
#include <sys/types.h>

#include <fstream>
#include <ostream>
#include <string>

#include <boost/filesystem.hpp>

namespace talvo::test {

// A number read from /proc/<pid>/status ("Threads", "VmRSS" in kB, ...); -1 when absent.
inline long statusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

inline long openDescriptors(pid_t pid) {
    long count = 0;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error),
         end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

inline double residentMiB(pid_t pid) {
    return static_cast<double>(statusField(pid, "VmRSS")) / 1024.0;
}

// Threads and open descriptors of a process.
struct ProcessCounts {
    long threads = -1;
    long descriptors = -1;

    static ProcessCounts of(pid_t pid) {
        return {statusField(pid, "Threads"), openDescriptors(pid)};
    }
    bool operator==(const ProcessCounts& other) const {
        return threads == other.threads && descriptors == other.descriptors;
    }
    bool operator!=(const ProcessCounts& other) const { return !(*this == other); }
};

inline std::ostream& operator<<(std::ostream& stream, const ProcessCounts& counts) {
    return stream << counts.threads << " threads, " << counts.descriptors << " descriptors";
}

}  // namespace talvo::test
