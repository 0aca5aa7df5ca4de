// link: talvo_server
// Dispatches one arbitrary decoded request into a core that answers, or fails in a chosen way.
// Nothing may escape the dispatcher; every answer must be a well-formed message of an answer type
// carrying the request's reference, except asynchronous-reply records, which carry 0; an unknown
// type is answered by nothing.
//
// Input: u16 type, u16 reference, u8 core behaviour (low 3 bits: 0 answer, 1 not found,
// 2 read-only, 3 a coded failure, 4 a standard failure, 5 an allocation failure), u8 path
// length, the path, then the block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/QVException.h"
#include "nodes/Node.h"
#include "server/SessionDispatch.h"
#include "server/SessionMessages.h"

namespace {

using namespace talvo;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

struct Core : SessionCoreAccess, DeviceConnectAccess {
    uint8_t behaviour = 0;
    std::shared_ptr<NodeBase> node =
        std::make_shared<Node<StringDeviceAll>>("/QV/TEXT", 0xF0000001, 0, 0, 0);

    void act() {
        switch (behaviour & 7) {
            case 1:
                QV_THROW(QVNotFoundException("The path does not exist."));
            case 2:
                QV_THROW(QVReadOnlyException("Node is read only."));
            case 3:
                QV_THROW(QVException("failed", 0x8000 + (behaviour >> 3)));
            case 4:
                throw std::runtime_error("standard failure");
            case 5:
                throw std::bad_alloc();
            default:
                break;
        }
    }
    std::string listNodes(const std::string& path, uint64_t) override {
        act();
        return path;
    }
    std::shared_ptr<NodeBase> get(const std::string& path) override {
        act();
        node->setString(path, 1);
        return (behaviour & 0x80) != 0 ? nullptr : node;
    }
    void getAsync(const std::string&, uint32_t) override { act(); }
    void set(const std::string&, double, bool) override { act(); }
    void set(const std::string&, const std::string&, bool) override { act(); }
    void subscribe(const std::string&) override { act(); }
    void unsubscribe(const std::string&) override { act(); }
    void sync() override { act(); }
    void vectorWrite(const std::string&, uint64_t, uint64_t, uint32_t, uint8_t,
                     const uint8_t*) override {
        act();
    }
    void readAll(std::vector<NodeMap>&) override { act(); }
    uint64_t serverTimestamp() override { return 1000; }

    std::string text(const std::string& path) override {
        act();
        return path;
    }
    double number(const std::string&) override { return 1; }
    void setText(const std::string&, const std::string&) override { act(); }
    void setNumber(const std::string&, double) override { act(); }
    Clock::time_point now() override { return clock += std::chrono::seconds(1); }
    void sleep(std::chrono::milliseconds) override {}
    Clock::time_point clock{};
};

struct Sent {
    uint16_t type;
    uint16_t reference;
    std::vector<uint8_t> body;
};

struct Output : SessionOutput {
    std::vector<Sent> sent;
    void send(uint16_t type, uint16_t reference, std::vector<uint8_t>& payload) override {
        sent.push_back({type, reference, payload});
        payload.clear();
    }
    void flush() override {}
};

// A data body: records of a known code laid end to end, each inside the body.
bool wellFormedRecords(const std::vector<uint8_t>& body, bool& asyncReply) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) {
        return 0;
    }
    Core core;
    SessionDataPush push(0x8000, (data[4] & 0x40) != 0);
    SessionDispatcher dispatcher(core, core, push, 0x8000, (data[4] & 0x40) != 0);
    core.behaviour = data[4];
    const std::size_t pathLength = std::min<std::size_t>(data[5], size - 6);
    const std::string path(reinterpret_cast<const char*>(data + 6), pathLength);
    // The block in a buffer of its own size, so that a read past it is caught.
    const std::vector<uint8_t> block(data + 6 + pathLength, data + size);

    SessionRawSeqRD_t request;
    request.type = loadLE<uint16_t>(data);
    request.reference = loadLE<uint16_t>(data + 2);
    request.path = path;
    request.blockSize = static_cast<uint32_t>(block.size());
    request.data = block.empty() ? nullptr : block.data();

    Output out;
    std::vector<uint8_t> reply;
    const bool known = dispatcher.handle(request, out, reply);
    check(reply.empty());
    if (!known) {
        check(out.sent.empty());
        return 0;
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
    return 0;
}
