/*
 * Resolves user and process folders from environment variables, the password database and
 * /proc/self/exe. Each public function first tries its XDG or TMPDIR variable, which counts only
 * when it holds an absolute path, then falls back to a fixed child of the home folder or to /tmp.
 * The home folder comes from HOME, or else from the user's password entry, and an empty result
 * carries through when neither gives an absolute path.
 */
#include "platform/Folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace talvo::platform {

namespace {

// XDG variables are honoured only when they hold an absolute path.
std::string absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return {};
    }
    return value;
}

std::string homeFolder() {
    std::string home = absoluteEnv("HOME");
    if (!home.empty()) {
        return home;
    }
    // sysconf returns -1 when it knows no bound, and 16384 bytes are used then; if the buffer is
    // still too small, getpwuid_r fails and the result is empty.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        return result->pw_dir;
    }
    return {};
}

std::string belowHome(const char* child) {
    const std::string home = homeFolder();
    return home.empty() ? std::string() : home + "/" + child;
}

}  // namespace

std::string documentsFolder() {
    std::string folder = absoluteEnv("XDG_DOCUMENTS_DIR");
    return folder.empty() ? belowHome("Documents") : folder;
}

std::string settingsFolder() {
    std::string folder = absoluteEnv("XDG_CONFIG_HOME");
    return folder.empty() ? belowHome(".config") : folder;
}

std::string programFolder() {
    std::vector<char> buffer(4096);
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink does not terminate the text, and a length equal to the buffer size may mean it was
    // cut, so that case counts as a failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return {};
    }
    std::string exe(buffer.data(), static_cast<std::size_t>(length));
    const std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    // An executable in the root, such as "/prog", has its slash at 0 and yields "/".
    return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

std::string temporaryFolder() {
    std::string folder = absoluteEnv("TMPDIR");
    return folder.empty() ? std::string("/tmp") : folder;
}

}  // namespace talvo::platform
