/*
 * Replaces a file's contents in a crash-safe way: the bytes go to a sibling ".tmp" file, which is
 * written in full, flushed, closed and then renamed over the target. After the rename the
 * containing folder is synced too. Every failure up to the rename removes the temporary file and
 * throws through fail, which names the step, the path and the system's error text.
 */
#include "foundation/FileReplace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/QVException.h"

namespace talvo {

namespace {

// Builds messages such as "Could not write 'cal.json.tmp': No space left on device" from the step,
// the path and strerror of the saved error number.
[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    QV_THROW(QVException(what + " '" + path + "': " + std::strerror(error)));
}

// Makes the rename itself durable; a folder that cannot be synced changes nothing for the data.
void syncFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "/data/cal.json" gives "/data/", "/x" gives "/", and a bare "cal.json" with no slash falls
    // back to the working folder ".".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

void replaceFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The temporary name is fixed, and O_TRUNC empties any leftover from an earlier run that
    // failed.
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("Could not create", temporary, errno);
    }
    const auto abandon = [&](const char* what) {
        // errno is saved first because close and unlink may overwrite it before fail reads it.
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        fail(what, temporary, error);
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from the returned count until
        // every byte is written.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            abandon("Could not write");
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename makes the name point to it, or a crash could
    // leave a complete name over incomplete data.
    if (::fsync(fd) != 0) {
        abandon("Could not flush");
    }
    // close can report write errors that were deferred, so its failure also abandons the
    // replacement.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("Could not close", temporary, error);
    }
    // The temporary file lies in the target's folder, so rename swaps the two in one step and a
    // reader never sees a partial file.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("Could not replace", path, error);
    }
    // This runs only after a successful rename, and its own failure is ignored.
    syncFolderOf(path);
}

}  // namespace talvo
