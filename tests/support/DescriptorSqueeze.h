#pragma once
// Runs the test process short of descriptors: lowers its soft limit of open descriptors and
// takes every free one below it but `free`, so that exactly that many can still be opened.
// Everything is given back when the object goes (or at release). For tests of what code does
// when the system has no descriptor left; no other thread of the test may open descriptors
// meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace talvo::test {

// The highest open descriptor of the test process.
inline int highestOpenDescriptor() {
    int highest = -1;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(folder)) {
            highest = std::max(highest, std::atoi(entry->d_name));
        }
        ::closedir(folder);
    }
    return highest;
}

class DescriptorSqueeze {
  public:
    explicit DescriptorSqueeze(int free) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit squeezed = saved_;
        // Room for the fillers below the limit, few enough to open quickly.
        squeezed.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor() + 1 + free + 16);
        ::setrlimit(RLIMIT_NOFILE, &squeezed);
        while (true) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                break;
            }
            fillers_.push_back(fd);
        }
        for (int i = 0; i < free && !fillers_.empty(); ++i) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }
    ~DescriptorSqueeze() { release(); }
    DescriptorSqueeze(const DescriptorSqueeze&) = delete;
    DescriptorSqueeze& operator=(const DescriptorSqueeze&) = delete;

    void release() {
        for (int fd : fillers_) {
            ::close(fd);
        }
        fillers_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

}  // namespace talvo::test
