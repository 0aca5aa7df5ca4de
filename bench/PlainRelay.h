#pragma once
// The baselines of the system benchmark: what plain code does with the same bytes, in the same
// run and on the same cores as the server.
// - PlainRelay: connects to the instrument as a host does (the UDP port message first) and takes
//   its data stream on one thread into a socket with the server's receive-buffer size, in
//   batches of up to 64 datagrams per receive (recvmmsg, waiting only for the first). Without
//   clients it only counts the records (a plain receiver). With clients it is the relay one would
//   write for this job: a batch gathers for 1 ms (the relay's added latency), is decoded once
//   into 64-byte sample entries in type-15 messages of up to 64 KiB, and is handed, as it is, to
//   a writer thread per client, which writes all it was handed since its last write with one
//   gathering send (so a slow client holds up neither the intake nor the other clients). Its
//   threads run at the raised priority the server gives its device and session threads.
// - LoopbackEcho: answers each request of a given size with an answer of a given size (a round
//   trip of plain loopback TCP).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProcessProbes.h"
#include "SampleStream.h"
#include "support/SimWire.h"

namespace talvo::bench {

inline sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

inline uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

inline int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopbackAddress(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

inline bool sendAll(int fd, const uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

inline int listenLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopbackAddress(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(fd, 64) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    return fd;
}

// Gives the calling thread the priority the server gives its device and session threads: a nice
// value 10 below the process's main thread, where the system allows it. The relay's threads
// meet a busy machine as the server's do.
inline void raiseCallingThreadPriority() {
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (errno == 0) {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)),
                      std::max(-20, base - 10));
    }
}

// One decoded batch: sample entries in messages, each a head and its entries; shared, unchanged,
// by the writers of every client until each has written it.
struct RelayBatch {
    std::vector<uint8_t> entries;
    std::vector<std::vector<uint8_t>> heads;
    std::vector<iovec> parts;     // head, entries, head, entries, ...
    std::atomic<int> writers{0};  // clients that have not written it yet
};

// All of `parts` on a blocking socket: one sendmsg, and more only for what a short send left.
inline void sendGathered(int fd, std::vector<iovec>& parts) {
    std::size_t first = 0;
    while (first < parts.size()) {
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = std::min<std::size_t>(parts.size() - first, IOV_MAX);
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        while (first < parts.size() && static_cast<std::size_t>(n) >= parts[first].iov_len) {
            n -= static_cast<ssize_t>(parts[first].iov_len);
            ++first;
        }
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + n;
            parts[first].iov_len -= static_cast<std::size_t>(n);
        }
    }
}

// The writer thread of one relay client: writes every batch it is handed, those handed while it
// wrote together with one gathering send; owns the client's socket.
class RelayWriter {
  public:
    explicit RelayWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~RelayWriter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        ::shutdown(fd_, SHUT_RDWR);  // ends a send to a client that reads no more
        thread_.join();
        for (RelayBatch* batch : queue_) {
            batch->writers.fetch_sub(1, std::memory_order_release);
        }
        ::close(fd_);
    }
    RelayWriter(const RelayWriter&) = delete;
    RelayWriter& operator=(const RelayWriter&) = delete;

    void post(RelayBatch* batch) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(batch);
        }
        wake_.notify_one();
    }
    double cpuSeconds() const { return cpuSeconds_.load(std::memory_order_relaxed); }

  private:
    void run() {
        raiseCallingThreadPriority();
        std::vector<RelayBatch*> taken;
        std::vector<iovec> parts;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (stop_) {
                    return;
                }
                taken.swap(queue_);
            }
            parts.clear();
            for (const RelayBatch* batch : taken) {
                parts.insert(parts.end(), batch->parts.begin(), batch->parts.end());
            }
            sendGathered(fd_, parts);
            for (RelayBatch* batch : taken) {
                batch->writers.fetch_sub(1, std::memory_order_release);
            }
            taken.clear();
            cpuSeconds_.store(callingThreadCpuSeconds(), std::memory_order_relaxed);
        }
    }

    int fd_;
    std::atomic<double> cpuSeconds_{0};
    std::mutex mutex_;  // guards queue_ and stop_
    std::condition_variable wake_;
    std::vector<RelayBatch*> queue_;
    bool stop_ = false;
    std::thread thread_;
};

class PlainRelay {
  public:
    struct Counts {
        uint64_t datagrams = 0;
        uint64_t samples = 0;
        double cpuSeconds = 0;  // of the intake thread and the writers
    };

    // `receiveBuffer`: the receive buffer asked for, as the server asks for it.
    PlainRelay(uint16_t instrumentPort, int receiveBuffer) {
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (::setsockopt(udp_, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof(receiveBuffer)) !=
            0) {
            ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        const sockaddr_in local = loopbackAddress(0);
        ::bind(udp_, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
        socklen_t size = sizeof(receiveBufferBytes_);
        ::getsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes_, &size);
        // A receive waits at most this long, so that the thread sees the stop and publishes its
        // CPU time while the stream is idle.
        timeval wait{0, 20000};
        ::setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        listen_ = listenLoopback();
        command_ = connectLoopback(instrumentPort);
        const std::vector<uint8_t> message = test::simUdpPortMessage(localPort(udp_));
        sendAll(command_, message.data(), message.size());
        thread_ = std::thread([this] { run(); });
    }
    ~PlainRelay() {
        stop_ = true;
        thread_.join();
        writers_.clear();  // before the batches they may hold
        for (int fd : {udp_, listen_, command_}) {
            ::close(fd);
        }
        for (int fd : newClients_) {
            ::close(fd);
        }
    }
    PlainRelay(const PlainRelay&) = delete;
    PlainRelay& operator=(const PlainRelay&) = delete;

    uint16_t udpPort() const { return localPort(udp_); }
    uint16_t clientPort() const { return localPort(listen_); }
    int receiveBufferBytes() const { return receiveBufferBytes_; }  // SO_RCVBUF as the kernel says

    // Takes `count` clients that connected to clientPort(); from the next batch on every record
    // goes to each of them (and no longer to the clients before).
    void acceptClients(int count) {
        std::vector<int> accepted;
        for (int i = 0; i < count; ++i) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            accepted.push_back(fd);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : newClients_) {
            ::close(fd);
        }
        newClients_ = std::move(accepted);
        clientsChanged_ = true;
    }

    Counts counts() const {
        Counts c;
        c.datagrams = datagrams_.load(std::memory_order_relaxed);
        c.samples = samples_.load(std::memory_order_relaxed);
        c.cpuSeconds = cpuSeconds_.load(std::memory_order_relaxed);
        return c;
    }

  private:
    static constexpr std::size_t kBatch = 64;  // datagrams per receive, as the server takes them
    static constexpr std::size_t kDatagramBytes = 65536;
    static constexpr std::size_t kMessageBudget = 64 * 1024;  // entries' bytes per message
    static constexpr auto kPublishSpacing = std::chrono::milliseconds(5);
    // How long a batch gathers before it is handed on: the relay's added latency.
    static constexpr auto kHoldTime = std::chrono::milliseconds(1);
    // Receives of one batch: a relay that is behind hands on what it took now and then, instead
    // of growing one batch while the clients wait.
    static constexpr std::size_t kMostReceives = 8;
    // Batches written by none or only some clients yet: when all are, the intake waits (and the
    // socket's receive buffer fills) until a writer is done with one.
    static constexpr std::size_t kMostBatches = 128;
    static constexpr double kValueScale = 1.0 / 1073741824.0;
    static constexpr double kPhaseScale = 6.283185307179586 / 65536.0;

    // The intake thread. A batch starts with the first datagram after a pause (a receive that
    // waits for one and takes what else is there); with clients the thread then leaves the
    // socket alone for the hold time, takes everything that has come meanwhile without waiting,
    // decodes it once and hands it to every client's writer. A batch that starts with a full
    // receive (the relay is behind) is taken without the hold, and a batch has at most
    // kMostReceives receives; without clients nothing is held (there is nothing to write).
    void run() {
        raiseCallingThreadPriority();
        std::vector<uint8_t> storage(kBatch * kDatagramBytes);
        std::array<mmsghdr, kBatch> messages{};
        std::array<iovec, kBatch> vectors{};
        for (std::size_t i = 0; i < kBatch; ++i) {
            vectors[i] = {storage.data() + i * kDatagramBytes, kDatagramBytes};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        RelayBatch* batch = nullptr;
        const auto take = [&](int got) {
            uint64_t samples = 0;
            for (int i = 0; i < got; ++i) {
                samples += toEntries(storage.data() + i * kDatagramBytes, messages[i].msg_len,
                                     batch != nullptr ? &batch->entries : nullptr);
            }
            datagrams_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
            samples_.fetch_add(samples, std::memory_order_relaxed);
        };
        auto nextPublish = std::chrono::steady_clock::now();
        while (!stop_.load(std::memory_order_relaxed)) {
            int got = ::recvmmsg(udp_, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
            if (clientsChanged_.load(std::memory_order_acquire)) {
                takeNewClients();
            }
            if (got > 0) {
                batch = writers_.empty() ? nullptr : freeBatch();
                const bool behind = static_cast<std::size_t>(got) == kBatch;
                take(got);
                if (!behind && batch != nullptr) {
                    std::this_thread::sleep_for(kHoldTime);
                }
                std::size_t receives = 1;
                do {
                    got = ::recvmmsg(udp_, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
                    take(std::max(got, 0));
                } while (static_cast<std::size_t>(got) == kBatch && ++receives < kMostReceives);
                if (batch != nullptr) {
                    handOn(*batch);
                }
            }
            // The CPU time is read now and then, as reading it is not the relay's work.
            const auto now = std::chrono::steady_clock::now();
            if (got <= 0 || now >= nextPublish) {
                double cpu = callingThreadCpuSeconds() + retiredWritersCpu_;
                for (const auto& writer : writers_) {
                    cpu += writer->cpuSeconds();
                }
                cpuSeconds_.store(cpu, std::memory_order_relaxed);
                nextPublish = now + kPublishSpacing;
            }
        }
    }

    void takeNewClients() {
        std::vector<int> fds;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fds = std::move(newClients_);
            newClients_.clear();
            clientsChanged_ = false;
        }
        for (const auto& writer : writers_) {
            retiredWritersCpu_ += writer->cpuSeconds();
        }
        writers_.clear();
        for (int fd : fds) {
            writers_.push_back(std::make_unique<RelayWriter>(fd));
        }
    }

    // A batch no writer holds, emptied; a new one while there are fewer than kMostBatches,
    // else the intake waits for one (none once the relay stops).
    RelayBatch* freeBatch() {
        for (;;) {
            for (const auto& batch : batches_) {
                if (batch->writers.load(std::memory_order_acquire) == 0) {
                    batch->entries.clear();
                    return batch.get();
                }
            }
            if (batches_.size() < kMostBatches) {
                batches_.push_back(std::make_unique<RelayBatch>());
                return batches_.back().get();
            }
            if (stop_.load(std::memory_order_relaxed)) {
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    // The batch's entries in messages of up to 64 KiB (frame header and record head, then the
    // entries as they are), handed to every writer.
    void handOn(RelayBatch& batch) {
        static const std::string path = "/dev0/demods/0/sample";
        const std::vector<uint8_t>& entries = batch.entries;
        if (entries.empty()) {
            return;
        }
        const std::size_t perMessage =
            (kMessageBudget / SampleStream::kEntryBytes) * SampleStream::kEntryBytes;
        const std::size_t frames = (entries.size() + perMessage - 1) / perMessage;
        batch.heads.resize(frames);
        batch.parts.clear();
        for (std::size_t frame = 0; frame < frames; ++frame) {
            const std::size_t first = frame * perMessage;
            const std::size_t bytes = std::min(entries.size() - first, perMessage);
            std::vector<uint8_t>& head = batch.heads[frame];
            head.assign(12, 0);
            head[0] = 15;
            test::simPut16(head, 3);
            test::simPut32(head, static_cast<uint32_t>(bytes / SampleStream::kEntryBytes));
            test::simPut16(head, static_cast<uint16_t>(path.size()));
            head.insert(head.end(), path.begin(), path.end());
            test::simSet32(head.data() + 4, static_cast<uint32_t>(head.size() + bytes));
            batch.parts.push_back({head.data(), head.size()});
            batch.parts.push_back({const_cast<uint8_t*>(entries.data() + first), bytes});
        }
        batch.writers.store(static_cast<int>(writers_.size()), std::memory_order_relaxed);
        for (const auto& writer : writers_) {
            writer->post(&batch);
        }
    }

    // The first demodulator of each record of the package as a sample entry, appended to
    // `entries` when given; returns the records.
    static uint32_t toEntries(const uint8_t* p, std::size_t size, std::vector<uint8_t>* entries) {
        uint32_t records = 0;
        std::size_t at = 20;  // sync word and package header
        while (at + 12 <= size) {
            const std::size_t payload = 4 * static_cast<std::size_t>(test::simGet32(p + at + 4));
            const uint32_t address = test::simGet32(p + at + 8) & ~3u;
            const uint8_t* record = p + at + 12;
            at += 12 + payload;
            if (at > size) {
                break;
            }
            if (address != test::kSimDemodAddress || payload < 48) {
                continue;
            }
            ++records;
            if (entries != nullptr) {
                entries->resize(entries->size() + SampleStream::kEntryBytes);
                toEntry(record, entries->data() + entries->size() - SampleStream::kEntryBytes);
            }
        }
        return records;
    }

    // A demodulator record as the 64-byte entry a client reads: time stamp, x, y, frequency and
    // phase as doubles, the two status words, the auxiliary inputs as doubles.
    static void toEntry(const uint8_t* record, uint8_t* entry) {
        const auto word = [&](std::size_t at) {
            return static_cast<int64_t>(test::simGet64(record + at));
        };
        const int64_t x = word(24);
        const int64_t w = word(40);
        const double values[4] = {
            static_cast<double>(x & ~int64_t{0x3FF}) * kValueScale,
            static_cast<double>(word(32) & ~int64_t{0x3FF}) * kValueScale,
            static_cast<double>(w >> 16) * static_cast<double>(x & 0x3FF),
            static_cast<double>(w & 0xFFFF) * kPhaseScale,
        };
        const double aux[2] = {
            static_cast<double>(static_cast<int16_t>(test::simGet16(record + 20))),
            static_cast<double>(static_cast<int16_t>(test::simGet16(record + 22)))};
        std::memcpy(entry, record, 8);  // time stamp
        std::memcpy(entry + 8, values, sizeof(values));
        std::memcpy(entry + SampleStream::kStatusAOffset, record + 16, 4);
        std::memcpy(entry + SampleStream::kStatusAOffset + 4, record + 12, 4);
        std::memcpy(entry + 48, aux, sizeof(aux));
    }

    int udp_ = -1;
    int listen_ = -1;
    int command_ = -1;
    int receiveBufferBytes_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> datagrams_{0};
    std::atomic<uint64_t> samples_{0};
    std::atomic<double> cpuSeconds_{0};
    // The intake thread's.
    std::vector<std::unique_ptr<RelayBatch>> batches_;
    std::vector<std::unique_ptr<RelayWriter>> writers_;
    double retiredWritersCpu_ = 0;

    std::mutex mutex_;  // guards newClients_
    std::vector<int> newClients_;
    std::atomic<bool> clientsChanged_{false};
    std::thread thread_;
};

// A loopback TCP peer that answers every request of `requestBytes` with `answerBytes`.
class LoopbackEcho {
  public:
    LoopbackEcho(std::size_t requestBytes, std::size_t answerBytes) {
        const int listening = listenLoopback();
        client_ = connectLoopback(localPort(listening));
        peer_ = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listening);
        const int on = 1;
        ::setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        thread_ = std::thread([this, requestBytes, answerBytes] {
            std::vector<uint8_t> request(requestBytes);
            const std::vector<uint8_t> answer(answerBytes, 1);
            while (receive(peer_, request) && sendAll(peer_, answer.data(), answer.size())) {
            }
        });
    }
    ~LoopbackEcho() {
        ::shutdown(client_, SHUT_RDWR);
        thread_.join();
        ::close(client_);
        ::close(peer_);
    }
    LoopbackEcho(const LoopbackEcho&) = delete;
    LoopbackEcho& operator=(const LoopbackEcho&) = delete;

    // One round trip.
    bool roundTrip(const std::vector<uint8_t>& request, std::vector<uint8_t>& answer) {
        return sendAll(client_, request.data(), request.size()) && receive(client_, answer);
    }

  private:
    static bool receive(int fd, std::vector<uint8_t>& into) {
        std::size_t got = 0;
        while (got < into.size()) {
            const ssize_t n = ::recv(fd, into.data() + got, into.size() - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    int client_ = -1;
    int peer_ = -1;
    std::thread thread_;
};

}  // namespace talvo::bench
