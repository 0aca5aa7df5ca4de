/*
 * Raises the open-descriptor soft limit to the hard limit and keeps one descriptor on /dev/null in
 * reserve: opened at construction, closed by release and reopened by restore, so a server at the
 * limit can free one slot for a moment.
 */
#include "platform/Descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace talvo::platform {

int raiseDescriptorLimit(uint64_t& limit) {
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) {
        return errno;
    }
    limit = current.rlim_cur;
    // Already at the hard limit, so there is nothing to raise and limit keeps the current value.
    if (current.rlim_cur == current.rlim_max) {
        return 0;
    }
    rlimit raised = current;
    raised.rlim_cur = current.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        return errno;
    }
    limit = raised.rlim_cur;
    return 0;
}

SpareDescriptor::SpareDescriptor() {
    restore();
}

SpareDescriptor::~SpareDescriptor() {
    release();
}

void SpareDescriptor::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool SpareDescriptor::restore() {
    if (fd_ < 0) {
        fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    return fd_ >= 0;
}

}  // namespace talvo::platform
