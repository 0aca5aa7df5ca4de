/*
 * Checks the folder helpers: `createDirectories` and `QVFolder::getQVFolder`. Each test works
 * inside a fresh `mkdtemp` folder that `TearDown` removes. The tests cover success, re-use of an
 * existing folder, the two failure texts with code 0x8011, and the refusal of an unknown type.
 * Environment-driven lookups run in a child process so that `setenv` stays out of the test runner.
 */
#include "foundation/QVFolder.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "foundation/QVException.h"
#include "support/ChildProcess.h"

namespace talvo {
namespace {

namespace fs = boost::filesystem;

class QVFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/talvo-folder-test-XXXXXX";
        // `mkdtemp` rewrites the `XXXXXX` in `pattern` in place, so `root` takes the real folder
        // name only after this call succeeds.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        // Errors are ignored so that a test which already removed or broke the folder cannot make
        // clean-up throw.
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

// Runs `call` and returns the `QVException` it throws. If nothing is thrown, the test fails and a
// placeholder exception is returned so the caller can go on.
template <typename Call>
QVException thrownBy(Call call) {
    try {
        call();
    } catch (const QVException& e) {
        return e;
    }
    ADD_FAILURE() << "no QVException";
    return QVException("none");
}

TEST_F(QVFolderTest, CreateDirectoriesMakesParentsAndLeavesAnEmptyProbe) {
    const fs::path target = root / "a" / "b" / "c";
    EXPECT_TRUE(createDirectories(target));
    EXPECT_TRUE(fs::is_directory(target));
    // `createDirectories` leaves an empty `Info.txt` behind as its write probe.
    EXPECT_EQ(fs::file_size(target / "Info.txt"), 0u);

    // Writing "old" into the probe shows that a second call truncates it back to zero bytes rather
    // than keeping it.
    std::ofstream(target / "Info.txt") << "old";
    EXPECT_TRUE(createDirectories(target));  // existing folder: no error, probe emptied
    EXPECT_EQ(fs::file_size(target / "Info.txt"), 0u);
}

TEST_F(QVFolderTest, CreateDirectoriesReportsBothFailuresWithCode0x8011) {
    // A parent that is a file cannot hold folders.
    const fs::path file = root / "plain&\"file";
    std::ofstream(file.string()) << "x";
    const QVException createFailure = thrownBy([&] { createDirectories(file / "sub"); });
    EXPECT_EQ(createFailure.code(), 0x8011);
    // The path is expected in boost::filesystem's quoted stream form, where `&` is the escape
    // character: `plain&"file` becomes `"plain&&&"file"`.
    const std::string quoted = "\"" + root.string() + "/plain&&&\"file/sub\"";
    // Only the prefix is fixed; `rfind(..., 0) == 0` tests "starts with", and the size check below
    // requires some system detail after it.
    EXPECT_EQ(createFailure.message().rfind("Could not create directory '" + quoted + "'. ", 0), 0u)
        << createFailure.message();
    EXPECT_GT(createFailure.message().size(),
              ("Could not create directory '" + quoted + "'. ").size());

    // A folder where the probe file would go makes the write test fail, even for root.
    const fs::path blocked = root / "blocked";
    // A directory named `Info.txt` makes opening the probe fail even when the test runs as root,
    // whereas permission bits would not stop root.
    fs::create_directories(blocked / "Info.txt");
    const QVException accessFailure = thrownBy([&] { createDirectories(blocked); });
    EXPECT_EQ(accessFailure.code(), 0x8011);
    EXPECT_EQ(accessFailure.message(),
              "Could not access directory '\"" + blocked.string() + "\"'.");
}

TEST_F(QVFolderTest, UnknownTypeIsRefused) {
    try {
        // The test expects the cast value 4 to be treated as an unknown type.
        QVFolder::getQVFolder(static_cast<QVFolder::DirectoryType>(4));
        ADD_FAILURE() << "no exception";
    } catch (const QVException&) {
        // The refusal must be a plain `std::exception`; a `QVException` here counts as a failure.
        ADD_FAILURE() << "must not be a QVException";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Unknown directory type.");
    }
}

TEST_F(QVFolderTest, FoldersComeFromTheEnvironmentAndAreCreated) {
    const fs::path base = root;
    // `setenv` changes the environment of the whole process, so the checks run in a child. Each
    // failing step returns its own exit code so that the parent's mismatch points at it.
    test::ChildProcess child([&](test::ChildProcess::Channel&) {
        ::setenv("XDG_DOCUMENTS_DIR", (base / "docs").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
        if (QVFolder::getQVFolder(QVFolder::userDocuments) != (base / "docs").string() ||
            !fs::is_directory(base / "docs")) {
            return 1;
        }
        if (QVFolder::getQVFolder(QVFolder::userSettings) != (base / "config").string() ||
            !fs::is_directory(base / "config")) {
            return 2;
        }
        const std::string program = QVFolder::getQVFolder(QVFolder::programFiles);
        // The program folder must be non-empty, the same for both program types, and the folder
        // that holds this test binary.
        if (program.empty() || program != QVFolder::getQVFolder(QVFolder::programFiles2) ||
            !fs::exists(fs::path(program) / "foundation_QVFolder_test")) {
            return 3;
        }
        // A settings folder that cannot be created is reported with its own text.
        std::ofstream((base / "file").string()) << "x";
        ::setenv("XDG_CONFIG_HOME", (base / "file" / "config").c_str(), 1);
        try {
            QVFolder::getQVFolder(QVFolder::userSettings);
            return 4;
        } catch (const QVException& e) {
            if (std::string(e.what()) !=
                "Could not identify/create the user setting directory or directory is not "
                "accessible.") {
                return 5;
            }
        }
        ::setenv("XDG_DOCUMENTS_DIR", (base / "file" / "docs").c_str(), 1);
        try {
            QVFolder::getQVFolder(QVFolder::userDocuments);
            return 6;
        } catch (const QVException& e) {
            if (std::string(e.what()) !=
                "Could not identify/create the user data directory or directory is not "
                "accessible.") {
                return 7;
            }
        }
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace talvo
