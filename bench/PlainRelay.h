#pragma once
// The baselines of the system benchmark: what plain code does with the same bytes, in the same
// run and on the same cores as the server.
// - PlainRelay: connects to the instrument as a host does (the UDP port message first) and takes
//   its data stream on one thread with one blocking receive per datagram, into a socket with the
//   server's receive-buffer size. Without clients it only counts (a plain receiver); with clients
//   that thread turns each record into a 64-byte sample entry and a second thread writes the
//   entries in type-15 messages of up to 64 KiB to every client (a plain relay: loopback TCP of
//   the bytes a server sends, split into an intake and a writing thread as a server is).
// - LoopbackEcho: answers each request of a given size with an answer of a given size (a round
//   trip of plain loopback TCP).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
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

class PlainRelay {
  public:
    struct Counts {
        uint64_t datagrams = 0;
        uint64_t samples = 0;
        double cpuSeconds = 0;  // of the receiving and the writing thread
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
        timeval wait{0, 20000};
        ::setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        listen_ = listenLoopback();
        command_ = connectLoopback(instrumentPort);
        const std::vector<uint8_t> message = test::simUdpPortMessage(localPort(udp_));
        sendAll(command_, message.data(), message.size());
        receiver_ = std::thread([this] { receive(); });
        writer_ = std::thread([this] { write(); });
    }
    ~PlainRelay() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            wake_.notify_all();
        }
        receiver_.join();
        writer_.join();
        for (int fd : {udp_, listen_, command_}) {
            ::close(fd);
        }
        for (int fd : clients_) {
            ::close(fd);
        }
    }
    PlainRelay(const PlainRelay&) = delete;
    PlainRelay& operator=(const PlainRelay&) = delete;

    uint16_t udpPort() const { return localPort(udp_); }
    uint16_t clientPort() const { return localPort(listen_); }
    int receiveBufferBytes() const { return receiveBufferBytes_; }  // SO_RCVBUF as the kernel says

    // Takes `count` clients that connected to clientPort(); from then on every record goes to
    // each of them (and no longer to the clients before).
    void acceptClients(int count) {
        std::vector<int> accepted;
        for (int i = 0; i < count; ++i) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            accepted.push_back(fd);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        newClients_ = std::move(accepted);
        relaying_ = true;
    }

    Counts counts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        Counts c = counts_;
        c.cpuSeconds = receiverCpu_ + writerCpu_;
        return c;
    }

  private:
    static constexpr std::size_t kMessageBudget = 64 * 1024;

    // One receive per datagram, waiting only while there is nothing to pass on; the records go
    // to the writer as sample entries, in batches of up to 64 KiB or whatever was there.
    void receive() {
        std::vector<uint8_t> datagram(65536);
        std::vector<uint8_t> entries;
        Counts counts;
        bool relaying = false;
        for (;;) {
            const ssize_t n =
                ::recv(udp_, datagram.data(), datagram.size(), entries.empty() ? 0 : MSG_DONTWAIT);
            if (n > 0) {
                ++counts.datagrams;
                counts.samples += toEntries(datagram.data(), static_cast<std::size_t>(n),
                                            relaying ? &entries : nullptr);
            }
            const bool handOver = !entries.empty() && (n <= 0 || entries.size() >= kMessageBudget);
            // The counts are published now and then, as the clock read and the lock are not the
            // receiver's work.
            if (!handOver && n > 0 && counts.datagrams % 256 != 0) {
                continue;
            }
            const double cpu = callingThreadCpuSeconds();
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) {
                return;
            }
            counts_ = counts;
            receiverCpu_ = cpu;
            relaying = relaying_;
            if (handOver) {
                pending_.insert(pending_.end(), entries.begin(), entries.end());
                entries.clear();
                wake_.notify_one();
            }
        }
    }

    // The first demodulator of each record of the package as a sample entry; returns the
    // records.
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
                uint8_t entry[SampleStream::kEntryBytes] = {};
                std::memcpy(entry, record, 8);                                      // time stamp
                std::memcpy(entry + SampleStream::kStatusAOffset, record + 16, 4);  // status
                std::memcpy(entry + 8, record + 24, 24);  // demodulator words
                entries->insert(entries->end(), entry, entry + sizeof(entry));
            }
        }
        return records;
    }

    // Takes what the receiver passed on and writes it to every client in messages of up to
    // 64 KiB: frame header and record head, then the entries as they are.
    void write() {
        const std::string path = "/dev0/demods/0/sample";
        std::vector<uint8_t> entries;
        std::vector<uint8_t> head;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !pending_.empty(); });
                if (stop_) {
                    return;
                }
                entries.swap(pending_);
                if (!newClients_.empty()) {
                    for (int fd : clients_) {
                        ::close(fd);
                    }
                    clients_ = std::move(newClients_);
                    newClients_.clear();
                }
            }
            const std::size_t perMessage = kMessageBudget / SampleStream::kEntryBytes;
            for (std::size_t first = 0; first < entries.size();) {
                const std::size_t bytes =
                    std::min(entries.size() - first, perMessage * SampleStream::kEntryBytes);
                head.assign(12, 0);
                head[0] = 15;
                test::simPut16(head, 3);
                test::simPut32(head, static_cast<uint32_t>(bytes / SampleStream::kEntryBytes));
                test::simPut16(head, static_cast<uint16_t>(path.size()));
                head.insert(head.end(), path.begin(), path.end());
                test::simSet32(head.data() + 4, static_cast<uint32_t>(head.size() + bytes));
                for (int fd : clients_) {
                    sendBoth(fd, head.data(), head.size(), entries.data() + first, bytes);
                }
                first += bytes;
            }
            entries.clear();
            const double cpu = callingThreadCpuSeconds();
            std::lock_guard<std::mutex> lock(mutex_);
            writerCpu_ = cpu;
        }
    }

    // Both parts with one gathering send each time.
    static void sendBoth(int fd, const uint8_t* a, std::size_t aLength, const uint8_t* b,
                         std::size_t bLength) {
        iovec parts[2] = {{const_cast<uint8_t*>(a), aLength}, {const_cast<uint8_t*>(b), bLength}};
        int first = 0;
        while (first < 2) {
            msghdr message{};
            message.msg_iov = parts + first;
            message.msg_iovlen = static_cast<std::size_t>(2 - first);
            ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            while (first < 2 && static_cast<std::size_t>(n) >= parts[first].iov_len) {
                n -= static_cast<ssize_t>(parts[first].iov_len);
                ++first;
            }
            if (first < 2) {
                parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + n;
                parts[first].iov_len -= static_cast<std::size_t>(n);
            }
        }
    }

    int udp_ = -1;
    int listen_ = -1;
    int command_ = -1;
    int receiveBufferBytes_ = 0;
    std::thread receiver_;
    std::thread writer_;
    std::vector<int> clients_;  // the writer's

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    bool stop_ = false;
    bool relaying_ = false;  // clients were given
    std::vector<int> newClients_;
    std::vector<uint8_t> pending_;  // entries for the writer
    Counts counts_;
    double receiverCpu_ = 0;
    double writerCpu_ = 0;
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
