#pragma once
// Decoded incoming session messages and the double-ended queue in which the consumer keeps them
// in arrival order: the reader appends at the end and removes released records from the front.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo {

// Buffer indexes from this value up name temporary buffers, below it read buffers.
constexpr uint16_t kTemporaryBufferBase = 0x8000;

// Flags of a decoded message.
constexpr uint16_t kSeqProcessed = 0x1;  // set by the consumer when it is done with the message
constexpr uint16_t kSeqReleased = 0x2;   // set by the reader when the buffer under it went back

// One decoded incoming message. `data` and `path` point into a read buffer or a temporary
// buffer and stay valid until the message is released.
struct SessionRawSeqRD_t {
    uint16_t type = 0;
    uint16_t reference = 0;
    uint32_t blockSize = 0;         // bytes of the block; 0 when there is none
    const uint8_t* data = nullptr;  // first byte of the block, null when it is empty
    std::string_view path;          // empty for types without a path
    uint16_t bufferIndex = 0;       // read buffer (< 0x8000) or temporary buffer (0x8000 and up)
    uint16_t flags = 0;
    uint64_t sequence = 0;  // running number of the connection's messages, from 0

    bool isProcessed() const { return (flags & kSeqProcessed) != 0; }
    bool isReleased() const { return (flags & kSeqReleased) != 0; }
    void markProcessed() { flags |= kSeqProcessed; }
};

// Double-ended queue of decoded messages on a ring of slots that only grows, so a steady stream
// of messages costs no allocation.
class SessionRequestQueue {
  public:
    template <typename Queue, typename Value>
    class Iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = SessionRawSeqRD_t;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        Iterator(Queue* queue, std::size_t index) : queue_(queue), index_(index) {}
        reference operator*() const { return (*queue_)[index_]; }
        pointer operator->() const { return &(*queue_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index_;
            return before;
        }
        Iterator& operator--() {
            --index_;
            return *this;
        }
        Iterator& operator+=(difference_type n) {
            index_ += n;
            return *this;
        }
        Iterator operator+(difference_type n) const { return Iterator(queue_, index_ + n); }
        difference_type operator-(const Iterator& other) const {
            return static_cast<difference_type>(index_) -
                   static_cast<difference_type>(other.index_);
        }
        reference operator[](difference_type n) const { return (*queue_)[index_ + n]; }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }
        bool operator!=(const Iterator& other) const { return index_ != other.index_; }
        bool operator<(const Iterator& other) const { return index_ < other.index_; }

      private:
        Queue* queue_;
        std::size_t index_;
    };
    using iterator = Iterator<SessionRequestQueue, SessionRawSeqRD_t>;
    using const_iterator = Iterator<const SessionRequestQueue, const SessionRawSeqRD_t>;

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }

    SessionRawSeqRD_t& operator[](std::size_t i) { return ring_[(head_ + i) & mask_]; }
    const SessionRawSeqRD_t& operator[](std::size_t i) const { return ring_[(head_ + i) & mask_]; }
    SessionRawSeqRD_t& front() { return (*this)[0]; }
    const SessionRawSeqRD_t& front() const { return (*this)[0]; }
    SessionRawSeqRD_t& back() { return (*this)[count_ - 1]; }
    const SessionRawSeqRD_t& back() const { return (*this)[count_ - 1]; }

    // Appends a default record and returns it.
    SessionRawSeqRD_t& emplace_back() {
        if (count_ == ring_.size()) {
            grow();
        }
        SessionRawSeqRD_t& slot = ring_[(head_ + count_) & mask_];
        slot = SessionRawSeqRD_t();
        ++count_;
        return slot;
    }
    void push_back(const SessionRawSeqRD_t& record) { emplace_back() = record; }

    void pop_front() {
        head_ = (head_ + 1) & mask_;
        --count_;
    }
    void clear() {
        head_ = 0;
        count_ = 0;
    }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, count_); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, count_); }

  private:
    void grow() {
        std::vector<SessionRawSeqRD_t> bigger(ring_.empty() ? 64 : ring_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) {
            bigger[i] = (*this)[i];
        }
        ring_ = std::move(bigger);
        mask_ = ring_.size() - 1;
        head_ = 0;
    }

    std::vector<SessionRawSeqRD_t> ring_;  // size is 0 or a power of two
    std::size_t mask_ = 0;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace talvo
