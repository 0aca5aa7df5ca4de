/*
 * Exercises replaceFile, which writes a whole byte vector over a file by way of a sibling file
 * named with a ".tmp" suffix. A fixture gives each test a fresh folder with a random name under
 * the system temporary directory and deletes it afterwards. The tests cover creating, replacing
 * and emptying a file. They also check that a failure raises QVException, keeps the old contents
 * and leaves no temporary file behind.
 */
#include "foundation/FileReplace.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "foundation/QVException.h"

namespace talvo {
namespace {

namespace fs = boost::filesystem;

// Reads the whole file as raw bytes. If the file cannot be opened, the stream fails at once and
// the vector is empty.
std::vector<uint8_t> contents(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

class FileReplaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // unique_path replaces each % with a random hex digit, so parallel runs do not share a
        // folder.
        folder_ = fs::temp_directory_path() / fs::unique_path("talvo-replace-%%%%-%%%%");
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // Gives the owner full rights again before deleting, so a test that changed permissions
        // cannot make remove_all fail.
        fs::permissions(folder_, fs::owner_all);
        fs::remove_all(folder_);
    }
    fs::path folder_;
};

TEST_F(FileReplaceTest, CreatesAndReplacesWholeFiles) {
    const fs::path file = folder_ / "a.cal";
    replaceFile(file.string(), {1, 2, 3});
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), contents(file));
    replaceFile(file.string(), {9});
    EXPECT_EQ(std::vector<uint8_t>{9}, contents(file));
    replaceFile(file.string(), {});
    EXPECT_TRUE(contents(file).empty());
    // After a successful replacement, no temporary file is left next to the target.
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(FileReplaceTest, AFailureKeepsTheOldFileAndSaysWhy) {
    const fs::path file = folder_ / "a.cal";
    replaceFile(file.string(), {1, 2, 3});
    // A folder in the way of the temporary file: creating it fails.
    fs::create_directory(file.string() + ".tmp");
    // The directory in the temporary file's place makes opening that file for writing fail. The
    // message quotes the path and the system's reason.
    try {
        replaceFile(file.string(), {4});
        ADD_FAILURE() << "no exception";
    } catch (const QVException& e) {
        EXPECT_EQ("Could not create '" + file.string() + ".tmp': Is a directory",
                  std::string(e.what()));
    }
    // The failed call left the earlier contents in place.
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), contents(file));
    // Removes the blocking directory so it does not affect the next case.
    fs::remove(file.string() + ".tmp");
    // A target that cannot be replaced (a non-empty folder): the temporary file goes again.
    const fs::path blocked = folder_ / "blocked";
    fs::create_directories(blocked / "inside");
    // Writing the temporary file succeeds, but putting it in place of a non-empty directory fails,
    // so the error comes at the final step.
    EXPECT_THROW(replaceFile(blocked.string(), {5}), QVException);
    EXPECT_FALSE(fs::exists(blocked.string() + ".tmp"));
    // The directory that blocked the replacement is still there with its contents.
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
}

}  // namespace
}  // namespace talvo
