/*
 * Checks where the platform folders come from: documents and settings come from the XDG variables
 * when those are absolute, and otherwise from paths below HOME. The temporary folder comes from
 * TMPDIR, else /tmp, and the program folder is the one holding the running executable. Environment
 * lets each case change variables only within its own scope.
 */
#include "platform/Folders.h"

#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <optional>

#include <gtest/gtest.h>

namespace talvo::platform {
namespace {

// Sets environment variables for one test and restores them afterwards.
class Environment {
  public:
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const char* value) {
        const char* old = std::getenv(name.c_str());
        // An absent variable is saved as nullopt, so the destructor unsets it instead of setting
        // it to an empty string.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(FoldersTest, XdgFoldersWinWhenAbsoluteElseHomeIsUsed) {
    Environment env;
    env.set("HOME", "/home/tester");
    env.set("XDG_DOCUMENTS_DIR", "/data/docs");
    env.set("XDG_CONFIG_HOME", "/data/config");
    EXPECT_EQ(documentsFolder(), "/data/docs");
    EXPECT_EQ(settingsFolder(), "/data/config");

    env.set("XDG_DOCUMENTS_DIR", "relative/docs");  // not absolute: ignored
    env.set("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(documentsFolder(), "/home/tester/Documents");
    EXPECT_EQ(settingsFolder(), "/home/tester/.config");
}

TEST(FoldersTest, TemporaryFolderFromTmpdirElseTmp) {
    Environment env;
    env.set("TMPDIR", "/var/tmp/mine");
    EXPECT_EQ(temporaryFolder(), "/var/tmp/mine");
    env.set("TMPDIR", nullptr);
    EXPECT_EQ(temporaryFolder(), "/tmp");
    // An empty TMPDIR is treated like an unset one.
    env.set("TMPDIR", "");
    EXPECT_EQ(temporaryFolder(), "/tmp");
}

TEST(FoldersTest, ProgramFolderHoldsTheExecutable) {
    char exe[PATH_MAX] = {};
    // readlink adds no terminator; reading at most one byte less than the size of the zeroed
    // buffer keeps one.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const std::string path = exe;
    // Cutting at the last slash drops the executable's own name.
    EXPECT_EQ(programFolder(), path.substr(0, path.rfind('/')));
}

}  // namespace
}  // namespace talvo::platform
