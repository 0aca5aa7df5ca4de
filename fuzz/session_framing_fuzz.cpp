// link: talvo_server
// Drives the session framing decoder with random bytes cut at random read boundaries. The same
// bytes decoded in one read must give the same messages and the same verdict; every message
// must lie inside the read or temporary buffer it names; consumed buffers go back as the read
// pool gives them back.
//
// Input: byte 0 = count n (0..15) of read-length bytes that follow; read i is
// 1 + b * b / 4 bytes long for b = the (i mod n)-th of them (the whole stream when n is 0);
// every byte after them is the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/SessionFraming.h"
#include "server/SessionRequestQueue.h"

namespace {

using talvo::kTemporaryBufferBase;
using talvo::SessionRawSeqRD_t;
using talvo::SessionRequestQueue;
using talvo::StateEngineRD_SessionRaw;

struct Copy {
    uint16_t type;
    uint16_t reference;
    std::string path;
    std::vector<uint8_t> block;
    uint64_t sequence;
    bool operator==(const Copy& o) const {
        return type == o.type && reference == o.reference && path == o.path && block == o.block &&
               sequence == o.sequence;
    }
};

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

bool inside(const uint8_t* p, std::size_t n, const std::vector<uint8_t>& buffer) {
    return p >= buffer.data() && n <= buffer.size() &&
           static_cast<std::size_t>(p - buffer.data()) <= buffer.size() - n;
}

Copy copyOf(const SessionRawSeqRD_t& m) {
    check((m.data != nullptr) == (m.blockSize != 0));
    Copy c{m.type, m.reference, std::string(m.path), {}, m.sequence};
    if (m.data != nullptr) {
        c.block.assign(m.data, m.data + m.blockSize);
    }
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t lengthCount = data[0] % 16;
    if (1 + lengthCount > size) {
        return 0;
    }
    const uint8_t* lengths = data + 1;
    const uint8_t* stream = data + 1 + lengthCount;
    const std::size_t streamSize = size - 1 - lengthCount;

    // Reference: the whole stream in one read.
    StateEngineRD_SessionRaw whole;
    SessionRequestQueue wholeQueue;
    const bool wholeFailed = whole.process(stream, streamSize, 0, wholeQueue).protocolError;
    std::vector<Copy> expected;
    for (const SessionRawSeqRD_t& m : wholeQueue) {
        check(m.bufferIndex == 0);
        if (m.data != nullptr) {
            check(m.data >= stream && m.data + m.blockSize <= stream + streamSize);
        }
        expected.push_back(copyOf(m));
    }

    // The same bytes in reads of their own, consumed after every other read.
    StateEngineRD_SessionRaw engine;
    SessionRequestQueue queue;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> reads;
    std::vector<uint16_t> freeReads;
    std::vector<Copy> got;
    bool failed = false;
    std::size_t at = 0;
    for (std::size_t i = 0; at < streamSize && !failed; ++i) {
        std::size_t length = streamSize - at;
        if (lengthCount > 0) {
            const std::size_t b = lengths[i % lengthCount];
            length = std::min(length, 1 + b * b / 4);
        }
        uint16_t index;
        if (!freeReads.empty()) {
            index = freeReads.back();
            freeReads.pop_back();
        } else {
            check(reads.size() < kTemporaryBufferBase);
            index = static_cast<uint16_t>(reads.size());
            reads.emplace_back();
        }
        reads[index] = std::make_unique<std::vector<uint8_t>>(stream + at, stream + at + length);
        at += length;

        const std::size_t before = queue.size();
        const auto result = engine.process(reads[index]->data(), length, index, queue);
        failed = result.protocolError;
        for (std::size_t k = before; k < queue.size(); ++k) {
            const SessionRawSeqRD_t& m = queue[k];
            const std::vector<uint8_t>& under = m.bufferIndex >= kTemporaryBufferBase
                                                    ? engine.temporaryBuffers().slot(m.bufferIndex)
                                                    : *reads[m.bufferIndex];
            check(m.bufferIndex >= kTemporaryBufferBase || m.bufferIndex == index);
            if (m.data != nullptr) {
                check(inside(m.data, m.blockSize, under));
            }
            if (!m.path.empty()) {
                check(
                    inside(reinterpret_cast<const uint8_t*>(m.path.data()), m.path.size(), under));
            }
            got.push_back(copyOf(m));
        }
        if (!result.keepBuffer) {
            reads[index].reset();
            freeReads.push_back(index);
        }
        if (i % 2 == 1) {
            for (SessionRawSeqRD_t& m : queue) {
                if (m.bufferIndex >= kTemporaryBufferBase) {
                    engine.temporaryBuffers().release(m.bufferIndex);
                } else if (reads[m.bufferIndex]) {
                    reads[m.bufferIndex].reset();
                    freeReads.push_back(m.bufferIndex);
                }
            }
            queue.clear();
        }
    }

    check(failed == wholeFailed);
    check(engine.failed() == whole.failed());
    check(got == expected);
    if (failed) {
        check(engine.failure() == whole.failure());
        // A failed engine decodes nothing more.
        const std::size_t before = queue.size();
        check(engine.process(stream, streamSize, 0, queue).protocolError);
        check(queue.size() == before);
    }
    return 0;
}
