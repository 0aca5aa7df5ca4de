#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/Folders.h"

namespace talvo::platform {

namespace {

// Keeps lock file names well below NAME_MAX.
constexpr std::size_t kMaxEscapedLength = 180;

bool isPlain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash;
}

std::string escapeName(const std::string& name) {
    std::string escaped;
    for (unsigned char c : name) {
        if (isPlain(c)) {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        }
    }
    if (escaped.size() > kMaxEscapedLength) {
        char hash[24];
        std::snprintf(hash, sizeof hash, "-%016llx", static_cast<unsigned long long>(fnv1a(name)));
        escaped = escaped.substr(0, kMaxEscapedLength) + hash;
    }
    return escaped;
}

// Opens the lock file read-only: flock needs no write access, so users share one file. An
// existing file is opened without O_CREAT (sticky folders refuse O_CREAT on other users' files);
// O_NOFOLLOW and O_NONBLOCK keep a planted symlink or FIFO from redirecting or blocking us.
int openLockFile(const std::string& path) {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), kFlags);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
        fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0 || errno != EEXIST) {
            if (fd >= 0) {
                // Let other users open it read-only whatever the umask.
                ::fchmod(fd, 0644);
            }
            return fd;
        }
        // Another process created it between our two calls: open theirs.
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace

std::string instanceLockPath(const std::string& name) {
    return temporaryFolder() + "/talvo-" + escapeName(name) + ".lock";
}

InstanceLockResult openInstanceLock(const std::string& name) {
    InstanceLockResult result;
    const int fd = openLockFile(instanceLockPath(name));
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result.error = S_ISREG(info.st_mode) ? errno : EINVAL;
        ::close(fd);
        return result;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EWOULDBLOCK) {
        result.error = errno;
        ::close(fd);
        return result;
    }
    result.handle = fd;
    result.acquired = rc == 0;
    return result;
}

int closeInstanceLock(int handle) {
    return ::close(handle) == 0 ? 0 : errno;
}

}  // namespace talvo::platform
