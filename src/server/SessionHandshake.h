#pragma once
// The client's reply line of the session handshake. After the greeting a client sends one line,
// "proto bin", optionally " v4" (time-stamped data records), then " r" and its revision:
//
//   proto bin( v4)?( r[0-9]+)?      the whole line, newline removed; nothing else, no CR
//
// Checking it is pure: the line in, the verdict out; the session raises a refusal and logs an
// acceptance.

#include <cstdint>
#include <string>
#include <string_view>

namespace talvo {

// Oldest client revision served.
constexpr uint32_t kMinClientRevision = 38136;

struct HandshakeVerdict {
    bool accepted = false;
    bool protocolV4 = false;  // the client asked for the v4 extensions
    uint32_t revision = 0;
    // Accepted: the status line to log. Refused: the reason.
    std::string text;
};

HandshakeVerdict checkHandshakeLine(std::string_view line);

// The debug line that records the reply as it came.
std::string handshakeReplyLogText(std::string_view line);

}  // namespace talvo
