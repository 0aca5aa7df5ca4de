#pragma once
// Shared part of the session dispatch fuzz targets: the input's layout, and the check that
// nothing escaped the dispatcher and every answer is a well-formed message of an answer type
// carrying the request's reference (asynchronous-reply records carry 0); an unknown type is
// answered by nothing.
//
// Input: u16 type, u16 reference, u8 flags (0x40: protocol v4; the targets give the other bits
// their own meaning), u8 path length, the path, then the block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ByteOrder.h"
#include "server/SessionDispatch.h"
#include "server/SessionMessages.h"

namespace talvo::fuzz {

inline void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

struct Sent {
    uint16_t type;
    uint16_t reference;
    std::vector<uint8_t> body;
};

struct RecordingOutput : SessionOutput {
    std::vector<Sent> sent;
    void send(uint16_t type, uint16_t reference, std::vector<uint8_t>& payload) override {
        sent.push_back({type, reference, payload});
        payload.clear();
    }
    void flush() override {}
};

// A data body: records of a known code laid end to end, each inside the body.
inline bool wellFormedRecords(const std::vector<uint8_t>& body, bool& asyncReply) {
    std::size_t at = 0;
    asyncReply = false;
    while (at < body.size()) {
        if (body.size() - at < 8) {
            return false;
        }
        const uint16_t code = loadLE<uint16_t>(body.data() + at);
        const uint32_t count = loadLE<uint32_t>(body.data() + at + 2);
        const uint16_t pathLength = loadLE<uint16_t>(body.data() + at + 6);
        at += 8 + pathLength;
        if (at > body.size()) {
            return false;
        }
        std::size_t entries;
        if (code == APIVALUE_ASYNC_REPLY) {
            asyncReply = true;
            entries = std::size_t{count} * kAsyncReplyEntryBytes;
        } else if (code == APIVALUE_INTEGER || code == APIVALUE_DOUBLE) {
            entries = std::size_t{count} * 8;
        } else if (code == APIVALUE_INTEGER_TS || code == APIVALUE_DOUBLE_TS) {
            entries = std::size_t{count} * 16;
        } else if (code == APIVALUE_BYTE_ARRAY || code == APIVALUE_BYTE_ARRAY_TS) {
            entries = 0;
            for (uint32_t i = 0; i < count; ++i) {
                const std::size_t head = code == APIVALUE_BYTE_ARRAY_TS ? 12 : 4;
                if (body.size() - at - entries < head) {
                    return false;
                }
                entries += head + loadLE<uint32_t>(body.data() + at + entries + head - 4);
                if (entries > body.size() - at) {
                    return false;
                }
            }
        } else {
            return false;
        }
        if (entries > body.size() - at) {
            return false;
        }
        at += entries;
    }
    return true;
}

// One decoded request of the input, its block in a buffer of its own size so that a read past it
// is caught.
struct FuzzRequest {
    // False for an input shorter than its fixed head.
    bool parse(const uint8_t* data, std::size_t size) {
        if (size < 6) {
            return false;
        }
        flags = data[4];
        const std::size_t pathLength = std::min<std::size_t>(data[5], size - 6);
        path.assign(reinterpret_cast<const char*>(data + 6), pathLength);
        block.assign(data + 6 + pathLength, data + size);
        request.type = loadLE<uint16_t>(data);
        request.reference = loadLE<uint16_t>(data + 2);
        request.path = path;
        request.blockSize = static_cast<uint32_t>(block.size());
        request.data = block.empty() ? nullptr : block.data();
        return true;
    }
    bool protocolV4() const { return (flags & 0x40) != 0; }

    uint8_t flags = 0;
    std::string path;
    std::vector<uint8_t> block;
    SessionRawSeqRD_t request;
};

// Dispatches the request and checks what came out.
inline void dispatchAndCheck(SessionDispatcher& dispatcher, const SessionRawSeqRD_t& request) {
    RecordingOutput out;
    std::vector<uint8_t> reply;
    const bool known = dispatcher.handle(request, out, reply);
    check(reply.empty());
    if (!known) {
        check(out.sent.empty());
        return;
    }
    for (const Sent& m : out.sent) {
        bool asyncReply = false;
        switch (m.type) {
            case BINMSGTYPE_GET_REPLY:
            case BINMSGTYPE_SET_REPLY:
                check(m.body.size() == 4 && loadLE<uint32_t>(m.body.data()) <= 1);
                break;
            case BINMSGTYPE_ERROR:
            case BINMSGTYPE_VECTOR_WRITE_REPLY:
                check(m.body.size() == 2);
                break;
            case BINMSGTYPE_VECTOR_WRITE_GET_STATUS_REPLY:
                check(m.body.size() == 4);
                break;
            case BINMSGTYPE_LIST_NODES_REPLY:
                check(!m.body.empty() && m.body.back() == 0);
                break;
            case BINMSGTYPE_SUBSCRIBE_REPLY:
            case BINMSGTYPE_UNSUBSCRIBE_REPLY:
            case BINMSGTYPE_ECHO_REPLY:
            case BINMSGTYPE_DEVICE_CONNECT_REPLY:
            case BINMSGTYPE_DEVICE_DISCONNECT_REPLY:
            case BINMSGTYPE_SYNC_REPLY:
                check(m.body.empty());
                break;
            case BINMSGTYPE_DATA:
                check(wellFormedRecords(m.body, asyncReply));
                break;
            default:
                check(false);
        }
        check(m.reference == (asyncReply ? 0 : request.reference));
    }
}

}  // namespace talvo::fuzz
