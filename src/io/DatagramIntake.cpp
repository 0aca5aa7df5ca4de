#include "io/DatagramIntake.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>

#include "io/IOBuffer_TCPIP.h"
#include "platform/ErrorCodes.h"

namespace talvo {

DatagramIntake::DatagramIntake(std::size_t bufferCount, uint64_t bufferSize,
                               uint64_t receiveTimeoutMicroseconds, SteadyClock clock)
    : buffers_(bufferCount), receiveTimeout_(receiveTimeoutMicroseconds), clock_(std::move(clock)) {
    for (DatagramBuffer& buffer : buffers_) {
        buffer.setCapacity(bufferSize);
    }
    lastDataTime_ = clock_();
}

namespace {

// Whether the datagram received with `header` came from `peer`; notes it on the handle when not.
bool sentBy(const msghdr& header, const boost::asio::ip::address& peer, HandleUDP& handle) {
    boost::asio::ip::udp::endpoint sender;
    const socklen_t nameLength = header.msg_namelen;
    if (nameLength <= sender.capacity()) {
        std::memcpy(sender.data(), header.msg_name, nameLength);
        sender.resize(nameLength);
    }
    if (sender.address() == peer) {
        return true;
    }
    handle.noteForeignSender(sender);
    return false;
}

}  // namespace

std::size_t DatagramIntake::receive(HandleUDP& handle) {
    const int fd = handle.socket().native_handle();
    const auto& peer = handle.acceptedPeer();
    const std::size_t count = buffers_.size();
    std::size_t taken = 0;
    while (queued_ < count) {
        // The free buffers from the tail on, up to the end of the array (the next call wraps).
        const std::size_t tail = (head_ + queued_) % count;
        const std::size_t ask = std::min({kBatch, count - queued_, count - tail});
        for (std::size_t i = 0; i < ask; ++i) {
            DatagramBuffer& buffer = buffers_[tail + i];
            vectors_[i] = {buffer.data(), buffer.storageSize()};
            messages_[i].msg_hdr = {};
            messages_[i].msg_hdr.msg_iov = &vectors_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
            if (peer) {
                messages_[i].msg_hdr.msg_name = &senders_[i];
                messages_[i].msg_hdr.msg_namelen = sizeof(senders_[i]);
            }
        }
        // MSG_TRUNC: a datagram's full length is reported, so one that did not fit is an error
        // instead of silently cut data.
        const int got = ::recvmmsg(fd, messages_.data(), static_cast<unsigned>(ask),
                                   MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                break;
            }
            impl::checkReadResult(platform::windowsErrorNumber(
                boost::system::error_code(errno, boost::system::system_category())));
            break;
        }
        std::size_t kept = 0;
        bool fromPeer = false;
        for (int i = 0; i < got; ++i) {
            // The sender first: a datagram of another host is dropped whatever its size and
            // leaves no trace here (not even in the silence measurement).
            if (peer && !sentBy(messages_[i].msg_hdr, *peer, handle)) {
                continue;
            }
            fromPeer = true;
            const std::size_t length = messages_[i].msg_len;
            if (length > vectors_[i].iov_len) {
                queued_ += kept;
                impl::checkReadResult(platform::windowsErrorNumber(
                    boost::system::error_code(boost::asio::error::message_size)));
            }
            if (length == 0) {
                continue;
            }
            // Kept datagrams close up behind the queue in arrival order.
            DatagramBuffer& target = buffers_[tail + kept];
            if (static_cast<std::size_t>(i) != kept) {
                std::memcpy(target.data(), buffers_[tail + i].data(), length);
            }
            target.fill(length);
            ++kept;
        }
        queued_ += kept;
        taken += kept;
        if (fromPeer) {
            lastDataTime_ = clock_();
        }
        if (static_cast<std::size_t>(got) < ask) {
            break;  // the socket is empty
        }
    }
    return taken;
}

}  // namespace talvo
