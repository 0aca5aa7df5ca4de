#pragma once
// The client side of a demodulator sample stream, for benchmarks: reads the session messages of
// a socket, cuts them into frames and tallies the demodulator samples of their data records
// (type 15, record code 3, 64-byte entries). Each entry carries a sequence that must count up by
// one from sample to sample: a u64 (the time stamp of an in-process bench instrument) or a u32
// that wraps (the first status word, into which the bench instrument writes its sample number).
//
// Message: u16 type, u16 0, u32 total length (header included), u16 reference, u16 0, body.
// Record:  u16 code, u32 count, u16 path length L, L bytes of path, count entries.
// Entry (code 3): u64 ts, f64 x, f64 y, f64 frequency, f64 phase, u32 statusA, u32 statusB,
//                 f64 auxIn0, f64 auxIn1.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace talvo::bench {

class SampleStream {
  public:
    static constexpr std::size_t kEntryBytes = 64;
    static constexpr std::size_t kTimestampOffset = 0;
    static constexpr std::size_t kStatusAOffset = 40;

    // The sequence is the `sequenceBytes` (4 or 8) little-endian bytes at `sequenceOffset` of
    // every entry.
    SampleStream(std::size_t sequenceOffset, std::size_t sequenceBytes)
        : offset_(sequenceOffset), width_(sequenceBytes) {}

    // The samples a forward jump skipped: `count` sequences from `first` on.
    struct Gap {
        uint64_t first = 0;
        uint64_t count = 0;
    };
    static constexpr std::size_t kKeptGaps = 4096;

    struct Counts {
        uint64_t bytes = 0;
        uint64_t samples = 0;
        uint64_t records = 0;   // data records of demodulator samples
        uint64_t missing = 0;   // samples skipped by forward jumps of the sequence
        uint64_t gaps = 0;      // forward jumps
        uint64_t disorder = 0;  // steps back or repeats
        bool started = false;   // a sample has arrived
        bool closed = false;    // the server closed the connection
        uint64_t last = 0;      // sequence of the last sample
        // The latest forward jumps, oldest first: at most kKeptGaps; `forgotten` tells that older
        // ones were let go, the last of them ending at sequence `forgottenEnd`.
        std::vector<Gap> recentGaps;
        bool forgotten = false;
        uint64_t forgottenEnd = 0;

        // Every sample since the first one arrived, in order.
        bool whole() const { return missing == 0 && disorder == 0; }
    };

    // Reads what arrives within `span`. False once the server closed the connection.
    bool readFor(int fd, std::chrono::duration<double> span) {
        const auto stop = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
        while (std::chrono::steady_clock::now() < stop) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(fd, buffer_.data() + filled_, buffer_.size() - filled_, 0);
            if (n <= 0) {
                counts.closed = true;
                return false;
            }
            filled_ += static_cast<std::size_t>(n);
            counts.bytes += static_cast<uint64_t>(n);
            consume();
        }
        return true;
    }

    // Counts start anew; the position in the stream and the expected sequence stay.
    void resetCounts() {
        Counts fresh;
        fresh.started = counts.started;
        fresh.closed = counts.closed;
        fresh.last = counts.last;
        counts = fresh;
    }

    Counts counts;

  private:
    static uint64_t load(const uint8_t* p, std::size_t width) {
        uint64_t v = 0;
        std::memcpy(&v, p, width);  // little-endian host
        return v;
    }

    void consume() {
        std::size_t at = 0;
        while (filled_ - at >= 12) {
            const uint8_t* frame = buffer_.data() + at;
            const uint32_t total = static_cast<uint32_t>(load(frame + 4, 4));
            if (total < 12) {
                throw std::runtime_error("session stream out of step");
            }
            if (filled_ - at < total) {
                if (total > buffer_.size()) {
                    buffer_.resize(2 * static_cast<std::size_t>(total));
                }
                break;
            }
            if (load(frame, 2) == 15 && total >= 20) {
                tally(frame + 12, total - 12);
            }
            at += total;
        }
        std::memmove(buffer_.data(), buffer_.data() + at, filled_ - at);
        filled_ -= at;
    }

    void tally(const uint8_t* body, std::size_t size) {
        const uint64_t mask = width_ >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width_)) - 1;
        std::size_t at = 0;
        while (size - at >= 8) {
            const uint64_t code = load(body + at, 2);
            const uint64_t count = load(body + at + 2, 4);
            const std::size_t pathLength = static_cast<std::size_t>(load(body + at + 6, 2));
            if (code != 3) {
                return;  // other records are not counted; their size is not needed here
            }
            const std::size_t length = 8 + pathLength + kEntryBytes * count;
            if (length > size - at) {
                throw std::runtime_error("sample record beyond its message");
            }
            const uint8_t* entries = body + at + 8 + pathLength;
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t sequence = load(entries + kEntryBytes * i + offset_, width_);
                if (counts.started) {
                    const uint64_t step = (sequence - counts.last) & mask;
                    if (step == 0 || step > mask / 2) {
                        ++counts.disorder;
                    } else if (step > 1) {
                        ++counts.gaps;
                        counts.missing += step - 1;
                        keepGap({(counts.last + 1) & mask, step - 1}, mask);
                    }
                }
                counts.started = true;
                counts.last = sequence;
            }
            counts.samples += count;
            ++counts.records;
            at += length;
        }
    }

    void keepGap(const Gap& gap, uint64_t mask) {
        std::vector<Gap>& gaps = counts.recentGaps;
        if (gaps.size() == kKeptGaps) {
            // Let the older half go at once: a copy of the counts stays small and cheap.
            const Gap& newest = gaps[kKeptGaps / 2 - 1];
            counts.forgotten = true;
            counts.forgottenEnd = (newest.first + newest.count - 1) & mask;
            gaps.erase(gaps.begin(), gaps.begin() + kKeptGaps / 2);
        }
        gaps.push_back(gap);
    }

    std::size_t offset_;
    std::size_t width_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(1 << 20);
    std::size_t filled_ = 0;
};

}  // namespace talvo::bench
