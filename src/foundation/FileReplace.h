#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace talvo {

// Replaces the file at `path` by `bytes` so that it is either the old file or the whole new
// one, also across a crash: the bytes go to a temporary file beside it, which is flushed to the
// disk and renamed over the old file. Throws QVException naming the step and the system's reason
// when that fails; the old file is then untouched and the temporary file removed.
void replaceFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace talvo
