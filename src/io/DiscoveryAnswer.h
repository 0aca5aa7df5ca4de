#pragma once
// Instrument discovery answers: an instrument that hears the 32-byte discovery request (sent to
// 239.253.1.1:8012 or straight to it) answers with one datagram:
//
//   offset  width      field
//   0       32         header (one package with one block at address 0); not inspected
//   32      n - 32     the instrument's feature list (Vorn format, see nodes/FeatureList.h)
//
// Datagrams shorter than 32 bytes and of exactly 216 bytes are no answers. The feature list
// gives the instrument's DeviceInfo, each field read as the first word of its tag's record:
//
//   REQ_IFCE  the answer counts only when the word is not 0
//   DEV_TYPE  device type (default 2)        DEVICEID  serial (default 0)
//   CONNECT   owner host, the word's bytes least significant first as dotted decimal
//   INTERFAC  available bits 0-7, active bits 16-23
//   FW_VER, VERSION   revision in bits 0-30, factory flag in bit 31
//   DEV_SFC   option bits: one word, or two words low then high; otherwise 0
//   SERV_VER  lowest server revision (default 0xFFFFFFFF)
// A list without DEVICEID or CONNECT, or one that does not parse, is illegal content.
// Pure: bytes in, DeviceInfo out; the discovery client owns the socket.
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/DeviceID.h"

namespace talvo {

// Size of the header before the feature list of an answer.
constexpr std::size_t kDiscoveryAnswerHeaderSize = 32;
// An answer of this size is ignored whatever it holds.
constexpr std::size_t kDiscoveryIgnoredAnswerSize = 216;

enum class DiscoveryAnswerKind_enum {
    ignored,       // too short or exactly 216 bytes; nothing logged
    illegal,       // no DEVICEID or CONNECT, or a broken feature list; warning logged
    notRequested,  // REQ_IFCE 0 or without a word; dropped without a warning
    device         // `info` describes the instrument
};

struct DiscoveryAnswerResult {
    DiscoveryAnswerKind_enum kind = DiscoveryAnswerKind_enum::ignored;
    DeviceInfo info;
};

// Reads one answer datagram of `size` bytes from the sender (address text and "address:port"
// endpoint text, for the log and the device text). Every length is checked; nothing the
// datagram holds throws.
DiscoveryAnswerResult parseDiscoveryAnswer(const uint8_t* data, std::size_t size,
                                           const std::string& senderAddress,
                                           const std::string& senderEndpoint);

// The dotted-decimal text of a CONNECT word, its bytes least significant first.
std::string connectWordText(uint32_t word);

}  // namespace talvo
