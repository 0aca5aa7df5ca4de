#pragma once
// A PCIe driver for the tests: lists the given paths, opens any path it does not refuse,
// records the requested reads and the sent buffers, and completes a requested read at once
// with the next scripted reply when one is queued (otherwise the read stays pending until a
// test fills it).
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/QVException.h"
#include "io/Interface_DXLPCIE.h"

namespace talvo::test {

class FakePcieDriver : public PcieDriverPort {
  public:
    using Bytes = std::vector<uint8_t>;

    Opened opened{7, 65536, 16384, 0};
    std::vector<std::u16string> paths{u"pcie-0"};
    // Paths whose open fails as on a system without the instrument.
    std::set<std::u16string> refused;
    std::vector<std::u16string> openedPaths;
    std::vector<ReadBufferPCIE*> requested;
    std::vector<Bytes> sent;
    // Replies that complete the next requested reads, one each.
    std::deque<Bytes> replies;
    // Called with every sent buffer, after it was recorded (it may queue replies).
    std::function<void(const Bytes&)> onSend;

    std::vector<std::u16string> deviceList() override { return paths; }
    Opened open(const std::u16string& path) override {
        if (refused.count(path) != 0) {
            QV_THROW(QVIOInternalException(
                "The specified device could not be found. Was it disconnected meanwhile?"));
        }
        openedPaths.push_back(path);
        return opened;
    }
    void readRequested(ReadBufferPCIE& buffer) override {
        requested.push_back(&buffer);
        if (!replies.empty()) {
            fill(buffer, replies.front());
            replies.pop_front();
        }
    }
    void send(WriteBufferPCIE& buffer) override {
        sent.emplace_back(buffer.bytes.begin(), buffer.bytes.end());
        buffer.bytes.clear();
        if (onSend) {
            onSend(sent.back());
        }
    }
    // Completes a requested read with `bytes`.
    static void fill(ReadBufferPCIE& buffer, const Bytes& bytes) {
        buffer.bytes.assign(bytes.begin(), bytes.end());
        buffer.fill(bytes.size());
        buffer.finished = true;
    }
};

}  // namespace talvo::test
