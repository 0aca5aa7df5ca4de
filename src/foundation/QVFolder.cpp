/*
 * Resolves the platform's documents, settings and program folders by type, creating the first two
 * when missing and throwing QVException when a folder is unusable. It also creates an arbitrary
 * folder tree and proves it writable by leaving an empty Info.txt probe file in it.
 */
#include "foundation/QVFolder.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "foundation/QVException.h"
#include "platform/Folders.h"

namespace talvo {

namespace fs = boost::filesystem;

namespace {

constexpr std::int32_t kDirectoryErrorCode = 0x8011;

// A path as Boost.Filesystem streams it: quoted, '&' escaping '"' and '&'.
std::string quoted(const fs::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}

// An existing folder, or one we could create.
bool ensureFolder(const std::string& folder) {
    // An empty path means the platform gave no folder; it counts as failure without touching the
    // filesystem.
    if (folder.empty()) {
        return false;
    }
    boost::system::error_code error;
    // The error_code overload does not throw, so any failure surfaces only through the returned
    // bool.
    fs::create_directories(folder, error);
    // is_directory confirms the path is a directory, whether it was just created or already
    // existed.
    return !error && fs::is_directory(folder, error);
}

}  // namespace

std::string QVFolder::getQVFolder(DirectoryType type) {
    switch (type) {
        case userDocuments: {
            const std::string folder = platform::documentsFolder();
            if (!ensureFolder(folder)) {
                QV_THROW(
                    QVException("Could not identify/create the user data directory or "
                                "directory is not accessible."));
            }
            return folder;
        }
        case userSettings: {
            const std::string folder = platform::settingsFolder();
            if (!ensureFolder(folder)) {
                QV_THROW(
                    QVException("Could not identify/create the user setting directory or "
                                "directory is not accessible."));
            }
            return folder;
        }
        // Both types yield the same folder, which is never created here; it only has to be
        // non-empty.
        case programFiles:
        case programFiles2: {
            const std::string folder = platform::programFolder();
            if (folder.empty()) {
                QV_THROW(QVException(
                    "Could not identify the program directory or directory is not accessible."));
            }
            return folder;
        }
    }
    // Reached only for a value matching no case, since each case either returns or throws.
    throw std::runtime_error("Unknown directory type.");
}

bool createDirectories(const fs::path& path) {
    try {
        fs::create_directories(path);
    } catch (const fs::filesystem_error& e) {
        // The Boost message is appended to the text, and kDirectoryErrorCode is attached to the
        // exception.
        QV_THROW(QVException("Could not create directory '" + quoted(path) + "'. " + e.what(),
                             kDirectoryErrorCode));
    }
    // Truncation leaves Info.txt empty and overwrites an existing one; a successful open is what
    // proves the folder writable.
    std::ofstream probe((path / "Info.txt").string(), std::ios_base::out | std::ios_base::trunc);
    if (!probe.is_open()) {
        QV_THROW(
            QVException("Could not access directory '" + quoted(path) + "'.", kDirectoryErrorCode));
    }
    return true;
}

}  // namespace talvo
