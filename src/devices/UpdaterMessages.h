#pragma once
// Messages between the server and the separate updater process: both directions carry exactly
// 512 bytes through Boost.Interprocess message queues.
//
// Request, server -> updater (request queue, priority 0):
//
//   0                          63 64                                               511
//   +----------------------------+--------------------------------------------------+
//   | reply-queue name           | command text                                     |
//   | <= 63 chars, zero-filled;  | <= 447 chars, zero-filled; byte 511 is always 0  |
//   | byte 63 is always 0        |                                                  |
//   +----------------------------+--------------------------------------------------+
//
// Reply, updater -> server (the reply queue named in the request):
//
//   0            7 8                                                               511
//   +--------------+----------------------------------------------------------------+
//   | result (u64  | reply text up to its first zero byte or the end of the message |
//   | LE), 0 = ok  | (at most 504 chars)                                            |
//   +--------------+----------------------------------------------------------------+
//
// Longer names and commands are cut without notice. Parsing here is pure: the queues live in
// UpdateMessenger.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace talvo {

constexpr std::size_t kUpdaterMessageSize = 512;
constexpr std::size_t kUpdaterCommandOffset = 64;
constexpr std::size_t kUpdaterMaxNameLength = kUpdaterCommandOffset - 1;  // 63
constexpr std::size_t kUpdaterMaxCommandLength =
    kUpdaterMessageSize - 1 - kUpdaterCommandOffset;  // 447
constexpr std::size_t kUpdaterReplyTextOffset = 8;
constexpr std::size_t kUpdaterMaxReplyText = kUpdaterMessageSize - kUpdaterReplyTextOffset;  // 504

using UpdaterMessage = std::array<uint8_t, kUpdaterMessageSize>;

// The request asking for `command`, answered to the queue `replyQueue`.
UpdaterMessage makeUpdaterRequest(const std::string& replyQueue, const std::string& command);

// Takes a received message as the reply when it has exactly the message size; otherwise leaves
// `reply` alone and returns false.
bool takeUpdaterReply(const uint8_t* data, std::size_t size, UpdaterMessage& reply);

// The result word of a reply: 0 for success.
uint64_t updaterReplyResult(const UpdaterMessage& reply);

// The text of a reply, bounded by the message whether or not a zero byte ends it.
std::string updaterReplyText(const UpdaterMessage& reply);

}  // namespace talvo
