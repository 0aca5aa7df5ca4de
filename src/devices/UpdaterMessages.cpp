/*
 * Builds and reads the 512-byte updater messages as plain byte arrays, with no queue access: a
 * request is assembled from a reply-queue name and a command, and a received reply is copied
 * whole, then read as a result word and a bounded text.
 */
#include "devices/UpdaterMessages.h"

#include <algorithm>
#include <cstring>

#include "foundation/ByteOrder.h"

namespace talvo {

UpdaterMessage makeUpdaterRequest(const std::string& replyQueue, const std::string& command) {
    // Value-initialising zero-fills all 512 bytes, so a name or command cut to its maximum still
    // ends with a zero at byte 63 or byte 511.
    UpdaterMessage message{};
    std::memcpy(message.data(), replyQueue.data(),
                std::min(replyQueue.size(), kUpdaterMaxNameLength));
    std::memcpy(message.data() + kUpdaterCommandOffset, command.data(),
                std::min(command.size(), kUpdaterMaxCommandLength));
    return message;
}

bool takeUpdaterReply(const uint8_t* data, std::size_t size, UpdaterMessage& reply) {
    if (size != kUpdaterMessageSize) {
        return false;
    }
    std::memcpy(reply.data(), data, size);
    return true;
}

uint64_t updaterReplyResult(const UpdaterMessage& reply) {
    return loadLE<uint64_t>(reply.data());
}

std::string updaterReplyText(const UpdaterMessage& reply) {
    const uint8_t* text = reply.data() + kUpdaterReplyTextOffset;
    // Example: a zero at text offset 12 gives a 12-character string; with no zero in the 504 text
    // bytes, all 504 are taken.
    const void* end = std::memchr(text, 0, kUpdaterMaxReplyText);
    const std::size_t length =
        end ? static_cast<std::size_t>(static_cast<const uint8_t*>(end) - text)
            : kUpdaterMaxReplyText;
    return std::string(reinterpret_cast<const char*>(text), length);
}

}  // namespace talvo
