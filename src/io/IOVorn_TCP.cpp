#include "io/IOVorn_TCP.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/DeviceID_TCP.h"

namespace talvo {

namespace impl {

Interface_TCPIP::Interface_TCPIP(const IOVornSettings& settings)
    : tcpHandle(std::make_shared<HandleTCPIP>(settings.timeouts)),
      udpHandle(std::make_shared<HandleUDP>(settings.timeouts)),
      current(std::make_unique<GatherBufferVorn<TCPVorn>>()),
      other(std::make_unique<GatherBufferVorn<TCPVorn>>()),
      udpIntake(std::make_unique<DatagramIntake>(kUdpDatagramBuffers, kPoolBufferSize,
                                                 settings.udpReceiveTimeout, settings.clock)),
      tcpPool(std::make_unique<TcpReadPool>(kPoolBufferSize, settings.tcpReceiveTimeout,
                                            settings.clock)) {}

void Interface_TCPIP::openUdpSocket(const boost::asio::ip::udp::endpoint& endpoint,
                                    int receiveBuffer) {
    udpPortNumber = endpoint.port();
    auto& socket = udpHandle->socket();
    socket.open(endpoint.protocol());
    // Beyond the system cap only a privileged process may go (SO_RCVBUFFORCE); otherwise the
    // plain request is cut to the cap.
    const int fd = socket.native_handle();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof(receiveBuffer)) != 0) {
        socket.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    boost::asio::socket_base::receive_buffer_size obtained;
    socket.get_option(obtained);
    QV_LOG(debug) << "UDP receive buffer of " << obtained.value() << " bytes (asked for "
                  << receiveBuffer << ").";
    socket.bind(endpoint);
}

void Interface_TCPIP::sendUdpPortInfo() {
    uint8_t message[36];
    encodePackageHeader(message, 4, 0);
    encodeRequestHeader(message + 20, kUdpPortRegister, REQUEST_WRITE, 0, 4, 0, 0);
    storeLE<uint32_t>(message + 32, udpPortNumber);
    QV_LOG(debug) << "Sending UDP port info " << udpPortNumber << " over tcp.";
    boost::asio::write(tcpHandle->socket(), boost::asio::buffer(message, sizeof(message)));
}

namespace {

// Connects on the handle's own loop, giving up after `timeout` with the time-out error.
void connectWithin(HandleTCPIP& handle, const boost::asio::ip::tcp::endpoint& endpoint,
                   std::chrono::milliseconds timeout) {
    auto& io = handle.ioService();
    bool done = false;
    boost::system::error_code result;
    handle.socket().async_connect(endpoint, [&](const boost::system::error_code& ec) {
        result = ec;
        done = true;
    });
    io.restart();
    const auto stop = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < stop) {
        io.run_one_until(stop);
    }
    if (!done) {
        boost::system::error_code ignored;
        handle.socket().close(ignored);
        while (!done) {
            io.restart();
            io.run_one();
        }
        result = boost::asio::error::timed_out;
    }
    if (result) {
        throw boost::system::system_error(result, "connect");
    }
}

}  // namespace

}  // namespace impl

IOVorn_TCP::IOVorn_TCP(std::weak_ptr<DeviceID> device, const IOVornSettings& settings)
    : transport_(settings) {
    const auto identity = std::dynamic_pointer_cast<DeviceID_TCP>(device.lock());
    if (!identity) {
        QV_THROW(QVIOInternalException("The device identity of a network instrument is gone."));
    }
    udpPort_ = identity->assignUdpPort();
    transport_.openUdpSocket(
        boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), udpPort_->number),
        settings.udpReceiveBuffer);
    // Only the instrument's datagrams enter its stream.
    transport_.udpHandle->acceptOnlyFrom(identity->address());

    auto& tcp = transport_.tcpHandle->socket();
    impl::connectWithin(*transport_.tcpHandle,
                        boost::asio::ip::tcp::endpoint(identity->address(), identity->port()),
                        settings.connectTimeout);
    tcp.set_option(boost::asio::ip::tcp::no_delay(true));
    tcp.set_option(boost::asio::socket_base::reuse_address(true));

    transport_.current->setHandle(transport_.tcpHandle);
    transport_.other->setHandle(transport_.tcpHandle);
    for (auto& buffer : transport_.tcpPool->buffers()) {
        buffer.setHandle(transport_.tcpHandle);
    }
    transport_.sendUdpPortInfo();
    // From here on the TCP socket is driven by two threads (reads on the device thread, writes
    // under the I/O lock); non-blocking mode is set once now so that no later start of a
    // transfer changes the socket's state.
    tcp.non_blocking(true);

    serial_ = identity->getSerial();
    transport_.tcpPool->resetDataTime();
    transport_.udpIntake->resetDataTime();
}

IOVorn_TCP::~IOVorn_TCP() {
    boost::system::error_code ignored;
    auto& tcp = transport_.tcpHandle->socket();
    tcp.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    tcp.close(ignored);
    auto& udp = transport_.udpHandle->socket();
    udp.shutdown(boost::asio::ip::udp::socket::shutdown_both, ignored);
    udp.close(ignored);
    // The port is free again only now that its socket is closed.
    udpPort_.reset();
    // Each buffer waits for its receive, which the close aborted; running the aborted
    // completions here at once spares every buffer its own polling for them.
    for (auto* io : {&transport_.udpHandle->ioService(), &transport_.tcpHandle->ioService()}) {
        io->restart();
        io->poll(ignored);
    }
    transport_.udpIntake.reset();
    transport_.tcpPool.reset();
    // A send still in flight points into the gatherers: their memory goes only after the TCP
    // handle's loop, with any handler still queued, is gone.
    transport_.current->setHandle(nullptr);
    transport_.other->setHandle(nullptr);
    transport_.udpHandle.reset();
    transport_.tcpHandle.reset();
    transport_.current.reset();
    transport_.other.reset();
}

void IOVorn_TCP::poll(std::vector<Seq_t>& first, std::vector<Seq_t>& second) {
    TcpReadPool& tcpPool = *transport_.tcpPool;
    DatagramIntake& udpIntake = *transport_.udpIntake;
    // The TCP pool is harvested when something may be there: its last harvest found something,
    // it holds undecoded data, the last wait saw the socket readable, its silence would end the
    // connection, nothing told about the socket for a while (the loop was busy), or at the
    // latest every few passes' time (a completion that a writing client thread's run of the
    // socket loop queued shows no readiness).
    const int64_t now = steadyNowNs();
    const bool tcpDue = tcpPool.active() || tcpPool.holdsUndecoded() || tcpReadable_ ||
                        now - std::max(lastTcpHarvest_, lastTcpQuiet_) >= kTcpHarvestSpacingNs ||
                        now - lastTcpHarvest_ >= kTcpHarvestMaxGapNs || tcpPool.silent();
    const bool udpDue = !udpQuiet_;
    tcpReadable_ = false;
    udpQuiet_ = false;
    if (tcpDue) {
        lastTcpHarvest_ = now;
        pollTcp(first);
    }
    udpEngine_.setOtherStream(tcpSeen_, tcpTimestamp_, tcpCounter_);
    const std::size_t datagrams = udpDue ? udpIntake.receive(*transport_.udpHandle) : 0;
    udpIntake.process(udpEngine_, second);
    active_ = (tcpDue && tcpPool.active()) || datagrams != 0;
    if (udpIntake.timedOut()) {
        QV_THROW(QVIOConnectionResetException("UDP receive timeout"));
    }
    udpSeen_ = true;
    const PackageHeader& last = udpEngine_.accepted(kDataStream);
    udpTimestamp_ = static_cast<int64_t>(last.timeStamp);
    udpCounter_ = last.counter;
}

void IOVorn_TCP::pollTcp(std::vector<Seq_t>& first) {
    TcpReadPool& tcpPool = *transport_.tcpPool;
    if (tcpPool.anyEmpty()) {
        tcpPool.startRead();
    }
    // TCP waits while the newest UDP package is older than the newest TCP one. Only accepted
    // headers count: a refused one may carry any time stamp.
    const bool udpBehind = static_cast<int64_t>(static_cast<uint64_t>(udpTimestamp_) -
                                                static_cast<uint64_t>(tcpTimestamp_)) < 0;
    if (!(udpSeen_ && tcpSeen_ && udpBehind)) {
        tcpEngine_.setOtherStream(udpSeen_, udpTimestamp_, udpCounter_);
        tcpPool.process(tcpEngine_, first);
        tcpSeen_ = true;
        const PackageHeader& last = tcpEngine_.accepted(kCommandStream);
        tcpTimestamp_ = static_cast<int64_t>(last.timeStamp);
        tcpCounter_ = last.counter;
    } else {
        // While TCP waits its receives are still harvested, so that its silence is measured.
        tcpPool.watch(tcpEngine_);
    }
    if (tcpPool.timedOut()) {
        QV_THROW(QVIOConnectionResetException("TCP receive timeout"));
    }
}

IOStatistics IOVorn_TCP::getStatistics(IOProtoType_enum type) const {
    switch (type) {
        case IOPROTO_TCP:
            return tcpEngine_.getStatistics(IOPROTO_TCP);
        case IOPROTO_UDP:
            return udpEngine_.getStatistics(IOPROTO_UDP);
    }
    QV_THROW(QVIOException("Illegal protocol for statistics."));
}

void IOVorn_TCP::write(uint32_t address, RequestMode_enum mode, uint32_t count,
                       std::vector<uint8_t>& data, uint16_t id) {
    if (transport_.current->entryCount() + 1 > kGatherMaxEntries) {
        flushWrites();
    }
    transport_.current->transfer(address, mode, count, data, id);
}

void IOVorn_TCP::flushWrites() {
    if (transport_.current->entryCount() == 0) {
        return;
    }
    transport_.other->waitSent();
    transport_.other->reset();
    std::swap(transport_.current, transport_.other);
    transport_.other->send(packageCounter_, 0, 0, 0);
}

bool IOVorn_TCP::waitForInput(int wakeDescriptor, int64_t timeoutNs) {
    if (active_) {
        return true;
    }
    // Received bytes wait in the sockets (the TCP receives poll them in), so readiness of the
    // sockets is all that is new. A TCP completion that a client thread's write wait ran
    // meanwhile shows no readiness; the time-out bounds that case.
    //
    // The TCP socket is watched only while a receive is posted or a buffer is free for the next:
    // a command stream held back behind a lagging data stream fills every buffer, and its socket
    // then stays readable with nothing to take until the data stream moves on (or its time-out
    // ends the link); watching it would end every wait at once. (A held-back data stream needs
    // no such care: its packet engine moves on by a package at each decode.)
    const bool watchTcp = transport_.tcpPool->canReceive();
    std::array<pollfd, 3> watched{{
        {transport_.udpHandle->socket().native_handle(), POLLIN, 0},
        {watchTcp ? transport_.tcpHandle->socket().native_handle() : -1, POLLIN, 0},
        {wakeDescriptor, POLLIN, 0},
    }};
    const nfds_t count = wakeDescriptor >= 0 ? 3 : 2;
    const timespec timeout{static_cast<time_t>(timeoutNs / 1'000'000'000),
                           static_cast<long>(timeoutNs % 1'000'000'000)};
    const int ready = ::ppoll(watched.data(), count, &timeout, nullptr);
    if (ready >= 0) {
        tcpReadable_ = watchTcp && watched[1].revents != 0;
        udpQuiet_ = watched[0].revents == 0;
        if (watchTcp && !tcpReadable_) {
            lastTcpQuiet_ = steadyNowNs();
        }
    }
    return true;
}

bool IOVorn_TCP::isReadIdle() {
    return transport_.tcpPool->anyEmpty();
}

}  // namespace talvo
