/*
 * Cuts a byte stream, fed one read buffer at a time, into session messages, keeping its place
 * between calls in the engine's state and length fields. process dispatches on the state;
 * takeHeader and takePathLength check the declared lengths and choose the next state, and
 * finishMessage appends each message to the queue through emit and resets for the next header. A
 * path and block lying whole in the current buffer are handed out as pointers into it. A message
 * cut by the end of a read is copied by startCollecting and collect into collector_, which
 * finishMessage swaps into a TemporaryBuffers slot whose index the message carries.
 */
#include "server/SessionFraming.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"

namespace talvo {

namespace {

// One past the largest value a u16 can hold; every temporary index must stay below it.
constexpr std::size_t kTemporaryIndexEnd = 0x10000;

// Gives an empty view for length 0, so a path of no bytes never refers to the pointer, which may
// be null.
std::string_view textAt(const uint8_t* bytes, std::size_t length) {
    if (length == 0) {
        return std::string_view();
    }
    return std::string_view(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace

// Reuses the first empty slot while freeSlots_ says one exists, otherwise appends one, so a list
// with no free slot is not searched.
uint16_t TemporaryBuffers::swapIn(std::vector<uint8_t>& block) {
    std::size_t slot = slots_.size();
    for (std::size_t i = 0; freeSlots_ > 0 && i < slots_.size(); ++i) {
        if (slots_[i].empty()) {
            slot = i;
            --freeSlots_;
            break;
        }
    }
    if (slot == slots_.size()) {
        // The new slot's index must still fit the u16 result; past that the exception ends the
        // call before the list grows.
        if (kTemporaryBufferBase + slots_.size() >= kTemporaryIndexEnd) {
            QV_THROW(QVIOInternalException("Too many temporary buffers (0x10000)."));
        }
        slots_.emplace_back();
    }
    // The exchange gives the caller the slot's former empty storage, which may keep capacity from
    // an earlier release, so the collector reuses it.
    slots_[slot].swap(block);
    if (slots_[slot].empty()) {
        ++freeSlots_;  // an empty block leaves the slot free
    }
    return static_cast<uint16_t>(kTemporaryBufferBase + slot);
}

void TemporaryBuffers::release(uint16_t index) {
    // An index outside the slot range, or a slot already empty, is ignored, so releasing twice
    // counts the slot free only once.
    if (index < kTemporaryBufferBase ||
        static_cast<std::size_t>(index - kTemporaryBufferBase) >= slots_.size()) {
        return;
    }
    std::vector<uint8_t>& slot = slots_[index - kTemporaryBufferBase];
    if (slot.empty()) {
        return;
    }
    // clear keeps the capacity for the next cut message. Example with kKeptSlots 4: six slots
    // whose last two are empty shrink to four; an empty slot in front of a used last slot stays.
    slot.clear();
    ++freeSlots_;
    while (slots_.size() > kKeptSlots && slots_.back().empty()) {
        slots_.pop_back();
        --freeSlots_;
    }
}

StateEngineRD_SessionRaw::Result StateEngineRD_SessionRaw::process(const uint8_t* data,
                                                                   std::size_t size,
                                                                   uint16_t bufferIndex,
                                                                   SessionRequestQueue& out) {
    // Set only for a message handed out in place, which is what obliges the caller to keep this
    // buffer.
    bool emitted = false;
    const uint8_t* p = data;
    const uint8_t* const end = data + size;
    // After a failure the remaining bytes are ignored, in this call and in every later one.
    while (p < end && state_ != kFailed) {
        const std::size_t available = static_cast<std::size_t>(end - p);
        switch (state_) {
            case kHeader:
                // A header cut by the end of the read is copied aside; example: 5 bytes left here
                // give headerFill_ 5, and the next call copies the other 7 in kHeaderContinued.
                if (available < kSessionHeaderSize) {
                    std::memcpy(headerCollector_, p, available);
                    headerFill_ = available;
                    p = end;
                    state_ = kHeaderContinued;
                } else {
                    const uint8_t* header = p;
                    p += kSessionHeaderSize;
                    takeHeader(header, bufferIndex, out, emitted);
                }
                break;
            case kHeaderContinued: {
                // The header may arrive over several reads; it is decoded only once all 12 bytes
                // are in headerCollector_.
                const std::size_t n = std::min(kSessionHeaderSize - headerFill_, available);
                std::memcpy(headerCollector_ + headerFill_, p, n);
                headerFill_ += n;
                p += n;
                if (headerFill_ == kSessionHeaderSize) {
                    takeHeader(headerCollector_, bufferIndex, out, emitted);
                }
                break;
            }
            case kPathLengthLow:
                if (available >= 2) {
                    pathLength_ = loadLE<uint16_t>(p);
                    p += 2;
                    takePathLength(bufferIndex, out, emitted);
                } else {
                    // Only the low byte arrived: it is kept, and the high byte, read first in the
                    // next call, is ORed in above it.
                    pathLength_ = *p++;
                    state_ = kPathLengthHigh;
                }
                break;
            case kPathLengthHigh:
                pathLength_ = static_cast<uint16_t>(pathLength_ | (*p++ << 8));
                takePathLength(bufferIndex, out, emitted);
                break;
            case kPath:
                // Once collecting, every further byte must go to the collector so that path and
                // block stay contiguous there.
                if (!collecting_ && available >= pathLength_) {
                    pathInBuffer_ = p;
                    p += pathLength_;
                    pathTaken_ = pathLength_;
                } else {
                    if (!collecting_) {
                        startCollecting();
                    }
                    const std::size_t n =
                        std::min<std::size_t>(pathLength_ - pathTaken_, available);
                    collect(p, n);
                    p += n;
                    pathTaken_ += static_cast<uint32_t>(n);
                }
                // A message whose declared length ends with the path is finished here; otherwise
                // the block follows in kBlock.
                if (pathTaken_ == pathLength_) {
                    if (blockLength_ == 0) {
                        finishMessage(nullptr, bufferIndex, out, emitted);
                    } else {
                        state_ = kBlock;
                    }
                }
                break;
            case kBlock:
                // With the whole block here and nothing collected yet, the message points into
                // this buffer. A block cut by the read end starts collecting, which first copies a
                // path held in place, so collector_ holds path then block.
                if (!collecting_ && available >= blockLength_) {
                    const uint8_t* block = p;
                    p += blockLength_;
                    finishMessage(block, bufferIndex, out, emitted);
                } else {
                    if (!collecting_) {
                        startCollecting();
                    }
                    const std::size_t n =
                        std::min<std::size_t>(blockLength_ - blockTaken_, available);
                    collect(p, n);
                    p += n;
                    blockTaken_ += static_cast<uint32_t>(n);
                    if (blockTaken_ == blockLength_) {
                        finishMessage(nullptr, bufferIndex, out, emitted);
                    }
                }
                break;
            default:
                // kFailed never reaches this point because the loop stops on it; only a value
                // outside the enum does.
                QV_THROW(QVIOInternalException("Illegal state of RD engine."));
        }
    }
    // A path held in place inside this buffer must move before the buffer may be reused.
    if (state_ == kBlock && !collecting_ && pathInBuffer_ != nullptr) {
        startCollecting();
    }
    Result result;
    result.keepBuffer = emitted;
    result.protocolError = state_ == kFailed;
    return result;
}

bool StateEngineRD_SessionRaw::takeHeader(const uint8_t* header, uint16_t bufferIndex,
                                          SessionRequestQueue& out, bool& emitted) {
    // Every per-message field is reset before the checks, so a failure leaves no lengths of the
    // previous message behind.
    const SessionFrameHeader fields = decodeSessionHeader(header);
    type_ = fields.type;
    totalLength_ = fields.totalLength;
    reference_ = fields.reference;
    headerFill_ = 0;
    pathLength_ = 0;
    pathTaken_ = 0;
    pathInBuffer_ = nullptr;
    blockLength_ = 0;
    blockTaken_ = 0;
    collecting_ = false;

    // Checked first, so an oversized length fails before collect could reserve anything for it.
    if (totalLength_ > kSessionMaxMessageLength) {
        fail("Message length " + std::to_string(totalLength_) +
             " exceeds the limit. Serious protocol error.");
        return false;
    }
    // A bare header is a complete message of any type, a path type included, with empty path and
    // no block.
    if (totalLength_ == kSessionHeaderSize) {
        finishMessage(nullptr, bufferIndex, out, emitted);
        return true;
    }
    if (!messageCarriesPath(type_)) {
        if (totalLength_ < kSessionHeaderSize) {
            fail("Block length too short. Serious protocol error.");
            return false;
        }
        // Example: type 1 with total length 20 gives a block of 8 bytes.
        blockLength_ = totalLength_ - static_cast<uint32_t>(kSessionHeaderSize);
        state_ = kBlock;
        return true;
    }
    // A path type needs room for the u16 path length; a total length of 13 fails here.
    if (totalLength_ < kSessionPathHeaderSize) {
        fail("Illegal path length detected. Serious protocol error.");
        return false;
    }
    state_ = kPathLengthLow;
    return true;
}

bool StateEngineRD_SessionRaw::takePathLength(uint16_t bufferIndex, SessionRequestQueue& out,
                                              bool& emitted) {
    // Example: total length 20 and path length 4 give a block of 2; path length 7 would need 21
    // and fails.
    if (totalLength_ < static_cast<uint32_t>(pathLength_) + kSessionPathHeaderSize) {
        fail("Block length too short. Serious protocol error.");
        return false;
    }
    blockLength_ = totalLength_ - static_cast<uint32_t>(kSessionPathHeaderSize) - pathLength_;
    if (pathLength_ != 0) {
        state_ = kPath;
    } else if (blockLength_ == 0) {
        finishMessage(nullptr, bufferIndex, out, emitted);
    } else {
        state_ = kBlock;
    }
    return true;
}

void StateEngineRD_SessionRaw::finishMessage(const uint8_t* block, uint16_t bufferIndex,
                                             SessionRequestQueue& out, bool& emitted) {
    // The collected bytes are handed over by swapIn, which leaves collector_ with the slot's empty
    // storage; the message refers to the slot by its temporary index instead of the read buffer.
    if (collecting_) {
        // Path and block were collected: they now live in a temporary buffer.
        const uint16_t index = temporaries_.swapIn(collector_);
        collecting_ = false;
        const std::vector<uint8_t>& stored = temporaries_.slot(index);
        SessionRawSeqRD_t& message = emit(out);
        message.bufferIndex = index;
        message.path = textAt(stored.data(), pathLength_);
        message.blockSize = blockLength_;
        message.data = blockLength_ != 0 ? stored.data() + pathLength_ : nullptr;
    } else {
        SessionRawSeqRD_t& message = emit(out);
        // In place: path and block point into the read buffer, so emitted tells the caller to keep
        // that buffer.
        message.bufferIndex = bufferIndex;
        message.path = textAt(pathInBuffer_, pathLength_);
        message.blockSize = blockLength_;
        message.data = blockLength_ != 0 ? block : nullptr;
        emitted = true;
    }
    // blockLength_ is left as it is; takeHeader resets it with the next header.
    pathInBuffer_ = nullptr;
    pathTaken_ = 0;
    blockTaken_ = 0;
    state_ = kHeader;
}

void StateEngineRD_SessionRaw::startCollecting() {
    collecting_ = true;
    collector_.clear();
    // A path held in the read buffer is copied first, so the block follows it at offset
    // pathLength_, as finishMessage expects.
    if (pathInBuffer_ != nullptr) {
        collect(pathInBuffer_, pathLength_);
        pathInBuffer_ = nullptr;
    }
}

void StateEngineRD_SessionRaw::collect(const uint8_t* bytes, std::size_t count) {
    // Capacity doubles with the bytes that arrived but is capped at path plus block length.
    // Example: a 1000-byte message arriving 100 bytes at a time reserves 100, 200, 400, 800, then
    // 1000.
    const std::size_t needed = static_cast<std::size_t>(pathLength_) + blockLength_;
    const std::size_t wanted = collector_.size() + count;
    if (wanted > collector_.capacity()) {
        // Grow with what arrived, never beyond the message: a declared length is not trusted.
        collector_.reserve(std::min(needed, std::max(wanted, 2 * collector_.capacity())));
    }
    collector_.insert(collector_.end(), bytes, bytes + count);
}

SessionRawSeqRD_t& StateEngineRD_SessionRaw::emit(SessionRequestQueue& out) {
    // sequence_ numbers every emitted message, in place or collected, in stream order.
    SessionRawSeqRD_t& message = out.emplace_back();
    message.type = type_;
    message.reference = reference_;
    message.sequence = sequence_++;
    return message;
}

void StateEngineRD_SessionRaw::fail(std::string text) {
    // Nothing in this class leaves kFailed once set, so process decodes no further bytes.
    QV_LOG(error) << text;
    failure_ = std::move(text);
    state_ = kFailed;
}

}  // namespace talvo
