// link: talvo_server
// Dispatches one arbitrary decoded request into a core that answers, or fails in a chosen way.
// Nothing may escape the dispatcher; every answer must be a well-formed message of an answer type
// carrying the request's reference, except asynchronous-reply records, which carry 0; an unknown
// type is answered by nothing.
//
// Input as in SessionAnswerCheck.h; the flag byte also picks the core's behaviour (low 3 bits:
// 0 answer, 1 not found, 2 read-only, 3 a coded failure, 4 a standard failure, 5 an allocation
// failure; 0x80: a get yields no node).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "SessionAnswerCheck.h"
#include "foundation/QVException.h"
#include "nodes/Node.h"
#include "server/SessionDispatch.h"
#include "server/SessionMessages.h"

namespace {

using namespace talvo;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzRequest input;
    if (!input.parse(data, size)) {
        return 0;
    }
    Core core;
    core.behaviour = input.flags;
    SessionDataPush push(0x8000, input.protocolV4());
    SessionDispatcher dispatcher(core, core, push, 0x8000, input.protocolV4());
    fuzz::dispatchAndCheck(dispatcher, input.request);
    return 0;
}
