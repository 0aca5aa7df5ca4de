#pragma once
// Wire layout of one message of the binary session protocol (both directions, little-endian):
//
//   offset  width  field
//   0       u16    message type
//   2       u16    0 (ignored by the reader)
//   4       u32    total length of the message in bytes, header included
//   8       u16    reference: chosen by the client in a request and echoed in the answer;
//                  0 in messages that the server sends on its own
//   10      u16    0 (ignored by the reader)
//   12      ...    body: total length - 12 bytes
//
//   +--------+--------+----------------+--------+--------+------------------------
//   | type   | 0      | total length   | ref    | 0      | body ...
//   +--------+--------+----------------+--------+--------+------------------------
//   0        2        4                8        10       12
//
// Body of a type that carries a path:
//
//   12      u16    path length P
//   14      P      path text, no terminator
//   14 + P  ...    block: total length - 14 - P bytes
//
// The types 1, 3, 6, 10, 12, 14, 15, 16, 22, 23, 24, 25, 32 and 34 carry no path: their whole
// body is the block (total length - 12 bytes). A message of total length 12 has neither path
// nor block, whatever its type.

#include <cstddef>
#include <cstdint>

#include "foundation/ByteOrder.h"

namespace talvo {

constexpr std::size_t kSessionHeaderSize = 12;
// Header plus the u16 path length: the shortest message of a path type that has a body.
constexpr std::size_t kSessionPathHeaderSize = 14;
// Largest total length the reader accepts; a longer frame is a protocol error, refused before
// anything is allocated for it. Generous: a vector-write block or a data record is far smaller.
constexpr uint32_t kSessionMaxMessageLength = 256u * 1024u * 1024u;

// The fields of a header that the reader uses.
struct SessionFrameHeader {
    uint16_t type = 0;
    uint32_t totalLength = 0;
    uint16_t reference = 0;
};

// Whether the body of a message of this type begins with a u16 path length and the path.
// Every type outside the list of path-less types (also an unknown one) carries a path.
inline bool messageCarriesPath(uint16_t type) {
    constexpr uint64_t kWithoutPath = (1ull << 1) | (1ull << 3) | (1ull << 6) | (1ull << 10) |
                                      (1ull << 12) | (1ull << 14) | (1ull << 15) | (1ull << 16) |
                                      (1ull << 22) | (1ull << 23) | (1ull << 24) | (1ull << 25) |
                                      (1ull << 32) | (1ull << 34);
    return type >= 64 || ((kWithoutPath >> type) & 1u) == 0;
}

// Reads the 12 header bytes at p.
inline SessionFrameHeader decodeSessionHeader(const uint8_t* p) {
    SessionFrameHeader header;
    header.type = loadLE<uint16_t>(p);
    header.totalLength = loadLE<uint32_t>(p + 4);
    header.reference = loadLE<uint16_t>(p + 8);
    return header;
}

// Writes the 12 header bytes of a message of `totalLength` bytes (header included) to out.
inline void encodeSessionHeader(uint8_t* out, uint16_t type, uint32_t totalLength,
                                uint16_t reference) {
    storeLE<uint16_t>(out, type);
    storeLE<uint16_t>(out + 2, 0);
    storeLE<uint32_t>(out + 4, totalLength);
    storeLE<uint16_t>(out + 8, reference);
    storeLE<uint16_t>(out + 10, 0);
}

}  // namespace talvo
