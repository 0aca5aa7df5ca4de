#pragma once

#include <string>

// Well-known folders of the user and the process, as Linux provides them. Each returns an empty
// text when the folder cannot be determined; none creates anything.
namespace talvo::platform {

// $XDG_DOCUMENTS_DIR, else ~/Documents.
std::string documentsFolder();

// User settings (application data): $XDG_CONFIG_HOME, else ~/.config.
std::string settingsFolder();

// The folder holding the running executable.
std::string programFolder();

// $TMPDIR, else /tmp.
std::string temporaryFolder();

}  // namespace talvo::platform
