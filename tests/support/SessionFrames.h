#pragma once
// Session frames for tests: a builder of well-formed and malformed frames, owned copies of
// decoded messages, and FramingFeed, a fake transport for the framing engine that cuts a byte
// stream into reads anywhere and releases what it consumed the way the read pool does.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/SessionFrame.h"
#include "server/SessionFraming.h"
#include "server/SessionRequestQueue.h"

namespace talvo::test {

inline void appendU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void appendU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// A header with any total length and nothing behind it (for malformed frames).
inline void appendHeader(std::vector<uint8_t>& out, uint16_t type, uint32_t totalLength,
                         uint16_t reference) {
    appendU16(out, type);
    appendU16(out, 0);
    appendU32(out, totalLength);
    appendU16(out, reference);
    appendU16(out, 0);
}

// A well-formed frame: the path goes in for the types that carry one.
inline void appendFrame(std::vector<uint8_t>& out, uint16_t type, uint16_t reference,
                        std::string_view path, const std::vector<uint8_t>& block) {
    const bool withPath = messageCarriesPath(type);
    const std::size_t body = (withPath ? 2 + path.size() : 0) + block.size();
    appendHeader(out, type, static_cast<uint32_t>(kSessionHeaderSize + body), reference);
    if (withPath) {
        appendU16(out, static_cast<uint16_t>(path.size()));
        out.insert(out.end(), path.begin(), path.end());
    }
    out.insert(out.end(), block.begin(), block.end());
}

// An owned copy of a decoded message.
struct DecodedMessage {
    uint16_t type = 0;
    uint16_t reference = 0;
    std::string path;
    std::vector<uint8_t> block;
    bool hasData = false;  // data pointer set
    uint16_t bufferIndex = 0;
    uint64_t sequence = 0;

    // Same content and place in the stream (where it was stored may differ).
    bool sameAs(const DecodedMessage& other) const {
        return type == other.type && reference == other.reference && path == other.path &&
               block == other.block && hasData == other.hasData && sequence == other.sequence;
    }
};

inline DecodedMessage copyOf(const SessionRawSeqRD_t& message) {
    DecodedMessage copy;
    copy.type = message.type;
    copy.reference = message.reference;
    copy.path = std::string(message.path);
    if (message.data != nullptr) {
        copy.block.assign(message.data, message.data + message.blockSize);
    }
    copy.hasData = message.data != nullptr;
    copy.bufferIndex = message.bufferIndex;
    copy.sequence = message.sequence;
    return copy;
}

// Feeds the framing engine as the read pool does: every read in a buffer of its own, kept while
// messages point into it and otherwise wiped at once (its index then serves a later read), so
// that a message still pointing into a wiped read shows garbage.
class FramingFeed {
  public:
    static constexpr uint8_t kWiped = 0xDD;

    // One read. Returns the engine's result.
    StateEngineRD_SessionRaw::Result feed(const uint8_t* bytes, std::size_t length) {
        uint16_t index;
        if (!freeReads_.empty()) {
            index = freeReads_.back();
            freeReads_.pop_back();
        } else {
            if (reads_.size() >= kTemporaryBufferBase) {
                throw std::length_error("too many reads held at once");
            }
            index = static_cast<uint16_t>(reads_.size());
            reads_.emplace_back();
        }
        // A fresh vector: a message still pointing into the read this index had before points
        // into freed memory.
        reads_[index] = std::make_unique<std::vector<uint8_t>>(bytes, bytes + length);
        std::vector<uint8_t>& read = *reads_[index];
        const StateEngineRD_SessionRaw::Result result =
            engine_.process(read.data(), read.size(), index, queue_);
        if (!result.keepBuffer) {
            giveBack(index);
        }
        return result;
    }

    // Feeds the stream cut before each offset of `cuts` (ascending). After every read, when
    // `consume` is set, every message is copied out, marked processed and released.
    // Returns false at a protocol error.
    bool feedCut(const std::vector<uint8_t>& stream, const std::vector<std::size_t>& cuts,
                 bool consume = false) {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= cuts.size(); ++i) {
            const std::size_t stop = i < cuts.size() ? cuts[i] : stream.size();
            if (stop > start) {
                if (feed(stream.data() + start, stop - start).protocolError) {
                    return false;
                }
                if (consume) {
                    consumeAll();
                }
            }
            start = stop;
        }
        return true;
    }

    // Cuts at random points, each read 1 to maxChunk bytes long.
    bool feedRandom(const std::vector<uint8_t>& stream, uint32_t seed, std::size_t maxChunk,
                    bool consume = false) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<std::size_t> chunk(1, maxChunk);
        std::vector<std::size_t> cuts;
        for (std::size_t at = chunk(random); at < stream.size(); at += chunk(random)) {
            cuts.push_back(at);
        }
        return feedCut(stream, cuts, consume);
    }

    // Copies every message out, marks it processed and releases the buffers under it.
    void consumeAll() {
        for (SessionRawSeqRD_t& message : queue_) {
            if (!message.isProcessed()) {
                consumed_.push_back(copyOf(message));
                message.markProcessed();
            }
        }
        for (SessionRawSeqRD_t& message : queue_) {
            if (message.isReleased()) {
                continue;
            }
            if (message.bufferIndex >= kTemporaryBufferBase) {
                engine_.temporaryBuffers().release(message.bufferIndex);
            } else if (reads_[message.bufferIndex]) {
                giveBack(message.bufferIndex);
            }
            message.flags |= kSeqReleased;
        }
        queue_.clear();
    }

    // Every message so far: those consumed, then copies of those still queued.
    std::vector<DecodedMessage> messages() const {
        std::vector<DecodedMessage> all = consumed_;
        for (const SessionRawSeqRD_t& message : queue_) {
            if (!message.isProcessed()) {
                all.push_back(copyOf(message));
            }
        }
        return all;
    }

    SessionRequestQueue& queue() { return queue_; }
    StateEngineRD_SessionRaw& engine() { return engine_; }

  private:
    // Wipes a read and frees its index for the next read.
    void giveBack(uint16_t index) {
        std::vector<uint8_t>& read = *reads_[index];
        std::fill(read.begin(), read.end(), kWiped);
        retired_.push_back(std::move(reads_[index]));
        freeReads_.push_back(index);
    }

    StateEngineRD_SessionRaw engine_;
    SessionRequestQueue queue_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> reads_;  // held reads by index
    std::vector<uint16_t> freeReads_;
    // Wiped reads stay allocated until the feed ends, so a stale pointer reads the wipe pattern
    // instead of memory handed out again.
    std::vector<std::unique_ptr<std::vector<uint8_t>>> retired_;
    std::vector<DecodedMessage> consumed_;
};

}  // namespace talvo::test
