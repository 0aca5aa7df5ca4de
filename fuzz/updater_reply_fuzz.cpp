// link: talvo_devices
// Replies come from another process through a message queue: any bytes of any size must give a
// poll result and a reply text bounded by the message, never read past it, and the text of a
// network configuration answer either network settings or a parse error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices/NicConfiguration.h"
#include "devices/UpdaterMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    talvo::UpdaterMessage reply;
    reply.fill(0x7F);
    const bool taken = talvo::takeUpdaterReply(data, size, reply);
    if (taken != (size == talvo::kUpdaterMessageSize)) {
        std::abort();
    }
    const std::string text = talvo::updaterReplyText(reply);
    if (!taken) {
        // A refused message leaves the reply buffer as it was.
        if (text != std::string(talvo::kUpdaterMaxReplyText, '\x7F')) {
            std::abort();
        }
        return 0;
    }
    if (text.size() > talvo::kUpdaterMaxReplyText || text.find('\0') != std::string::npos ||
        std::memcmp(text.data(), data + talvo::kUpdaterReplyTextOffset, text.size()) != 0) {
        std::abort();
    }
    if (text.size() < talvo::kUpdaterMaxReplyText &&
        data[talvo::kUpdaterReplyTextOffset + text.size()] != 0) {
        std::abort();
    }
    uint64_t result = 0;
    std::memcpy(&result, data, sizeof result);
    if (talvo::updaterReplyResult(reply) != result) {
        std::abort();
    }
    talvo::NicSettings settings;
    std::string error;
    if (!talvo::parseNicSettings(text, settings, error) && error.empty()) {
        std::abort();
    }
    if (settings.mode != 0 && settings.mode != 1) {
        std::abort();
    }
    return 0;
}
