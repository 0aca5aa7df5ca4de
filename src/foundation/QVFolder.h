#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace talvo {

// Well-known folders of the platform.
class QVFolder {
  public:
    enum DirectoryType {
        userDocuments = 0,  // created when missing
        userSettings = 1,   // application data; created when missing
        programFiles = 2,   // the program's own folder
        programFiles2 = 3,  // the same as programFiles
    };

    // The folder path. Throws QVException when the platform has none (or it cannot be
    // created), and std::runtime_error "Unknown directory type." for a type outside 0 to 3.
    static std::string getQVFolder(DirectoryType type);
};

// Creates the folder with its missing parents and tests that a file can be written in it
// (leaving an empty Info.txt). Returns true or throws QVException with code 0x8011.
bool createDirectories(const boost::filesystem::path& path);

}  // namespace talvo
