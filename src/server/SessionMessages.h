#pragma once
// Messages of the binary session protocol: the message types, the error codes, the layout of
// every answer body and of the asynchronous-reply record, and the builders of those bodies.
// The frame around a body (12-byte header) is SessionFrame.h; the gather buffer adds it when the
// body is sent. All fields are little-endian.
//
// Requests and the blocks they carry (after the u16 path length and the path, for the types
// that have one; see messageCarriesPath):
//
//   type  name                                 path  block
//   2     BINMSGTYPE_LIST_NODES                yes   u64 flags
//   4     BINMSGTYPE_GET                       yes   none
//   5     BINMSGTYPE_GET_QUEUED                yes   none
//   7/19  BINMSGTYPE_(SYNC_)SET_INT            yes   i64 value
//   8/20  BINMSGTYPE_(SYNC_)SET_DOUBLE         yes   f64 value
//   9/21  BINMSGTYPE_(SYNC_)SET_STRING         yes   u32 n, n bytes of text
//   11    BINMSGTYPE_SUBSCRIBE                 yes   none
//   13    BINMSGTYPE_UNSUBSCRIBE               yes   none
//   17    BINMSGTYPE_ECHO                      yes   ignored
//   22    BINMSGTYPE_DEVICE_CONNECT            no    u16 n, n bytes serial, u16 m, m bytes
//   interface 24    BINMSGTYPE_DEVICE_DISCONNECT         no    u16 n, n bytes serial 26
//   BINMSGTYPE_SYNC                      yes   none 28    BINMSGTYPE_SUBSCRIBE_ASYNC           yes
//   u32 tag 29    BINMSGTYPE_UNSUBSCRIBE_ASYNC         yes   u32 tag 30    BINMSGTYPE_GET_ASYNC yes
//   u32 tag 31    BINMSGTYPE_VECTOR_WRITE              yes   vector-write header (below), elements
//   33    BINMSGTYPE_VECTOR_WRITE_GET_STATUS   yes   none
//
// Vector-write header (type 31), the elements follow from offset 21:
//
//   offset  width  field
//   0       u64    totalElements
//   8       u64    blockOffset
//   16      u32    blockElements
//   20      u8     vectorElementType
//   21      ...    blockElements x vectorElementSize(vectorElementType) bytes
//
// Answers (the reference is the request's; pushed data and asynchronous replies carry 0):
//
//   type  body
//   1     u16 major, u16 minor, u16 revision            (server version, end of handshake)
//   3     list text, then one zero byte
//   6     u32 1 found / 0 not found                     (answer to 4 and 5)
//   10    u32 1 done / 0 not found                      (answer to 7, 8, 9, 19, 20, 21)
//   12    empty                                         (answer to 11)
//   14    empty                                         (answer to 13)
//   15    one client data record (nodes/ClientRecord.h)
//   16    u16 error code
//   18    empty                                         (answer to 17)
//   23    empty                                         (answer to 22)
//   25    empty                                         (answer to 24)
//   27    empty                                         (answer to 26)
//   32    u16 0                                         (answer to 31)
//   34    u16 0, u16 0                                  (answer to 33)
//
// Echo of a set (a type-15 data record following 10 {u32 1}):
//
//   offset  width  field
//   0       u16    2 after an integer or text set, 1 after a double set
//   2       u32    1
//   6       u16    L, path length
//   8       L      the path as the client sent it
//   8 + L   u64    1 after a number set (the integer 1, also after a double set),
//                  the text length after a text set
//
// Asynchronous-reply record (a type-15 data record, reference 0):
//
//   offset  width       field
//   0       u16         50 (APIVALUE_ASYNC_REPLY)
//   2       u32         count of entries
//   6       u16         19
//   8       19 bytes    "/SESSION/ASYNCREPLY"
//   27      24 x count  entries:
//
//     offset  width  field
//     0       u64    time stamp: server clock in microseconds, strictly increasing within the
//                    record
//     8       u64    value: for a completed get the time stamp the node recorded with the
//                    request; 0 for subscribe, unsubscribe and refused gets
//     16      u16    command: 4 subscribe, 5 unsubscribe, 6 get
//     18      u16    result: 0 success, 0x800E failure
//     20      u32    tag: the client's tag from the request

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/ByteOrder.h"
#include "nodes/ClientRecord.h"
#include "nodes/NodeBase.h"

namespace talvo {

enum BinaryMessageType : uint16_t {
    BINMSGTYPE_SERVER_VERSION = 1,
    BINMSGTYPE_LIST_NODES = 2,
    BINMSGTYPE_LIST_NODES_REPLY = 3,
    BINMSGTYPE_GET = 4,
    BINMSGTYPE_GET_QUEUED = 5,
    BINMSGTYPE_GET_REPLY = 6,
    BINMSGTYPE_SET_INT = 7,
    BINMSGTYPE_SET_DOUBLE = 8,
    BINMSGTYPE_SET_STRING = 9,
    BINMSGTYPE_SET_REPLY = 10,
    BINMSGTYPE_SUBSCRIBE = 11,
    BINMSGTYPE_SUBSCRIBE_REPLY = 12,
    BINMSGTYPE_UNSUBSCRIBE = 13,
    BINMSGTYPE_UNSUBSCRIBE_REPLY = 14,
    BINMSGTYPE_DATA = 15,
    BINMSGTYPE_ERROR = 16,
    BINMSGTYPE_ECHO = 17,
    BINMSGTYPE_ECHO_REPLY = 18,
    BINMSGTYPE_SYNC_SET_INT = 19,
    BINMSGTYPE_SYNC_SET_DOUBLE = 20,
    BINMSGTYPE_SYNC_SET_STRING = 21,
    BINMSGTYPE_DEVICE_CONNECT = 22,
    BINMSGTYPE_DEVICE_CONNECT_REPLY = 23,
    BINMSGTYPE_DEVICE_DISCONNECT = 24,
    BINMSGTYPE_DEVICE_DISCONNECT_REPLY = 25,
    BINMSGTYPE_SYNC = 26,
    BINMSGTYPE_SYNC_REPLY = 27,
    BINMSGTYPE_SUBSCRIBE_ASYNC = 28,
    BINMSGTYPE_UNSUBSCRIBE_ASYNC = 29,
    BINMSGTYPE_GET_ASYNC = 30,
    BINMSGTYPE_VECTOR_WRITE = 31,
    BINMSGTYPE_VECTOR_WRITE_REPLY = 32,
    BINMSGTYPE_VECTOR_WRITE_GET_STATUS = 33,
    BINMSGTYPE_VECTOR_WRITE_GET_STATUS_REPLY = 34,
};

// Codes in the body of BINMSGTYPE_ERROR that are not an exception's own code.
constexpr uint16_t kErrorRequestFailed = 0x800E;      // any other failure of a request
constexpr uint16_t kErrorVectorLength = 0x8010;       // vector block length mismatch
constexpr uint16_t kErrorReadOnly = 0x8013;           // set or vector write of a read-only node
constexpr uint16_t kErrorNoDataRecord = 0x801C;       // a get whose node yielded no record
constexpr uint16_t kErrorVectorPathMissing = 0x4003;  // vector write to a missing path

// Commands of an asynchronous-reply entry.
enum AsyncCommand : uint16_t {
    ASYNC_CMD_SUBSCRIBE = 4,
    ASYNC_CMD_UNSUBSCRIBE = 5,
    ASYNC_CMD_GET = 6,
};

constexpr std::string_view kAsyncReplyPath = "/SESSION/ASYNCREPLY";
constexpr std::size_t kAsyncReplyHeadBytes = clientrecord::kHeadBytes + kAsyncReplyPath.size();
constexpr std::size_t kAsyncReplyEntryBytes = 24;
constexpr std::size_t kVectorWriteHeaderBytes = 21;

// Every answer body is appended to `reply`, which the caller then sends.

// Server version: u16 major, u16 minor, u16 revision.
inline void appendServerVersion(std::vector<uint8_t>& reply, uint16_t major, uint16_t minor,
                                uint16_t revision) {
    appendLE<uint16_t>(reply, major);
    appendLE<uint16_t>(reply, minor);
    appendLE<uint16_t>(reply, revision);
}

// Answer of a get or a set: u32 1 when the node was found, 0 when not.
inline void appendFoundAnswer(std::vector<uint8_t>& reply, bool found) {
    appendLE<uint32_t>(reply, found ? 1 : 0);
}

// Error answer: the u16 code.
inline void appendErrorCode(std::vector<uint8_t>& reply, uint16_t code) {
    appendLE<uint16_t>(reply, code);
}

// Answer of a listing: the text and one zero byte.
inline void appendListText(std::vector<uint8_t>& reply, std::string_view text) {
    reply.insert(reply.end(), text.begin(), text.end());
    reply.push_back(0);
}

// Echo of a set: a data record with code APIVALUE_INTEGER or APIVALUE_DOUBLE, count 1, the path
// and one u64 (1 after a number set, the text length after a text set).
inline void appendSetEcho(std::vector<uint8_t>& reply, ApiValueType_enum code,
                          std::string_view path, uint64_t value) {
    appendLE<uint16_t>(reply, code);
    appendLE<uint32_t>(reply, 1);
    appendLE<uint16_t>(reply, static_cast<uint16_t>(path.size()));
    reply.insert(reply.end(), path.begin(), path.end());
    appendLE<uint64_t>(reply, value);
}

// Answer of a vector write: u16 0.
inline void appendVectorWriteAnswer(std::vector<uint8_t>& reply) {
    appendLE<uint16_t>(reply, 0);
}

// Answer of a vector-write status request: u16 0, u16 0.
inline void appendVectorStatusAnswer(std::vector<uint8_t>& reply) {
    appendLE<uint16_t>(reply, 0);
    appendLE<uint16_t>(reply, 0);
}

// An entry answering a request at once: subscribe and unsubscribe, or a refused get.
inline AsyncReplyRecord asyncReplyEntry(AsyncCommand command, uint16_t result, uint32_t tag) {
    AsyncReplyRecord entry;
    entry.value = 0;
    entry.command = command;
    entry.result = result;
    entry.tag = tag;
    return entry;
}

// The asynchronous-reply record for `count` entries. Each entry gets the server clock `now()`
// (microseconds) as its time stamp, raised where needed so that the stamps of one record
// strictly increase; the entries' own time-stamp fields are not used.
template <typename Clock>
void appendAsyncReplies(std::vector<uint8_t>& reply, const AsyncReplyRecord* entries,
                        std::size_t count, Clock&& now) {
    const std::size_t at = reply.size();
    reply.resize(at + kAsyncReplyHeadBytes + kAsyncReplyEntryBytes * count);
    uint8_t* p = reply.data() + at;
    storeLE<uint16_t>(p, APIVALUE_ASYNC_REPLY);
    storeLE<uint32_t>(p + 2, static_cast<uint32_t>(count));
    storeLE<uint16_t>(p + 6, static_cast<uint16_t>(kAsyncReplyPath.size()));
    kAsyncReplyPath.copy(reinterpret_cast<char*>(p + 8), kAsyncReplyPath.size());
    p += kAsyncReplyHeadBytes;
    uint64_t previous = now() - 1;
    for (std::size_t i = 0; i < count; ++i, p += kAsyncReplyEntryBytes) {
        uint64_t t = now();
        if (previous >= t) {
            t = previous + 1;
        }
        storeLE<uint64_t>(p, t);
        storeLE<uint64_t>(p + 8, entries[i].value);
        storeLE<uint16_t>(p + 16, entries[i].command);
        storeLE<uint16_t>(p + 18, entries[i].result);
        storeLE<uint32_t>(p + 20, entries[i].tag);
        previous = t;
    }
}

}  // namespace talvo
