/*
 * Simulates an instrument on loopback sockets: a TCP listener for one host connection at a time, a
 * UDP socket for the data stream and an optional discovery socket. A single thread in run() polls
 * all of them plus an eventfd for waking. It decodes requests, stores register writes, answers
 * reads and the feature list, and sends periodic pushes; unless the sender thread is configured,
 * it also sends the timed data stream. runSender() is that separate sender, batching data packages
 * with sendmmsg. mutex_ guards the statistics, the recorded requests and errors, the registers and
 * every fault switch, and changed_ is notified on each change so tests can wait on them.
 */
#include "support/InstrumentSimulator.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

namespace talvo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Listen backlog; acceptConnection accepts and at once closes every connection beyond the first.
constexpr int kBacklog = 4;
constexpr std::size_t kMaxPackagesPerPass = 256;          // bounds one pass of the data stream
// Both senders restart their schedule rather than send a burst when they fall further behind than
// this.
constexpr auto kMaxLag = std::chrono::milliseconds(100);  // a stream further behind skips ahead
// The longest ppoll wait, so the loop rechecks its switches at least this often even with nothing
// to do.
constexpr auto kMaxPollWait = std::chrono::milliseconds(50);
constexpr std::size_t kSenderBatch = 64;  // packages of the sender thread per sendmmsg
constexpr auto kCommandWait = std::chrono::seconds(5);
constexpr uint32_t kMaxAnswerWords = kSimMaxPackageWords - 3;
constexpr char kMulticastGroup[] = "239.253.1.1";

// errno is read here, so nothing that changes it may run in between; openBound saves it across
// close for that reason.
[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Sets fd to -1 after closing, so repeated calls on the same descriptor close it once.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Asks the kernel for the bound port, which is how a configured port of 0 becomes the real one.
uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throwErrno("getsockname");
    }
    return ntohs(a.sin_port);
}

// Sockets are non-blocking so the poll loop never waits on a single call. On a failed bind the
// descriptor is closed with errno kept, so the exception names the bind error.
int openBound(int type, const sockaddr_in& address, bool reuse) {
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throwErrno("socket");
    }
    const int one = 1;
    if (reuse) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        throwErrno("bind");
    }
    return fd;
}

}  // namespace

InstrumentSimulator::InstrumentSimulator(SimulatorConfig config) : config_(std::move(config)) {
    // An empty configured list means the default features for the configured serial are encoded.
    featureList_ = config_.featureList.empty()
                       ? simEncodeFeatureList(simDefaultFeatures(config_.serial))
                       : config_.featureList;
    dataStreaming_ = config_.dataStreaming;
    packageRate_ = config_.packageRate;
    // handleRequest splits the feature list into blocks of this many words, and zero would never
    // advance the offset there.
    if (config_.featureBlockWords == 0) {
        config_.featureBlockWords = 1;
    }
}

InstrumentSimulator::~InstrumentSimulator() {
    stop();
    // The eventfd outlives stop() so a later start() reuses it, and it is closed only here.
    closeFd(wakeFd_);
}

void InstrumentSimulator::start() {
    // A running simulator is left as it is.
    if (thread_.joinable()) {
        return;
    }
    try {
        // SO_REUSEADDR lets the TCP port be bound again while connections of an earlier run are
        // still in TIME_WAIT.
        listenFd_ = openBound(SOCK_STREAM, loopback(config_.tcpPort), true);
        if (::listen(listenFd_, kBacklog) != 0) {
            throwErrno("listen");
        }
        tcpPort_ = boundPort(listenFd_);
        udpFd_ = openBound(SOCK_DGRAM, loopback(config_.udpSourcePort), false);
        udpPort_ = boundPort(udpFd_);
        if (config_.discovery) {
            sockaddr_in address = loopback(config_.discoveryPort);
            if (config_.discoveryMulticast) {
                // Group datagrams reach only sockets bound to the wildcard address.
                address.sin_addr.s_addr = htonl(INADDR_ANY);
            }
            // With multicast the socket binds with SO_REUSEADDR and then joins the group on the
            // loopback interface.
            discoveryFd_ = openBound(SOCK_DGRAM, address, config_.discoveryMulticast);
            if (config_.discoveryMulticast) {
                ip_mreq group{};
                ::inet_pton(AF_INET, kMulticastGroup, &group.imr_multiaddr);
                group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
                if (::setsockopt(discoveryFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group,
                                 sizeof(group)) != 0) {
                    throwErrno("IP_ADD_MEMBERSHIP");
                }
            }
            discoveryPort_ = boundPort(discoveryFd_);
        }
        if (wakeFd_ < 0) {
            wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        }
        if (wakeFd_ < 0) {
            throwErrno("eventfd");
        }
    } catch (...) {
        // On any failure the sockets opened so far are closed before the exception goes on,
        // leaving the simulator stopped.
        closeFd(listenFd_);
        closeFd(udpFd_);
        closeFd(discoveryFd_);
        throw;
    }
    // Ticks count from here, but lastTick_ is kept, so stamps after a restart still rise.
    clockStart_ = Clock::now();
    stopping_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // runCommand waits only while running_ holds, and a command left over from an earlier run
        // is cleared.
        running_ = true;
        command_ = Command::None;
    }
    thread_ = std::thread([this] { run(); });
    if (config_.senderThread) {
        sender_ = std::thread([this] { runSender(); });
    }
}

void InstrumentSimulator::stop() {
    if (!thread_.joinable()) {
        return;
    }
    // Both threads check stopping_. The eventfd write breaks run() out of ppoll, and the notify
    // wakes runSender from its waits.
    stopping_ = true;
    wake();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();  // the sender thread waits on it
    }
    thread_.join();
    if (sender_.joinable()) {
        sender_.join();
    }
    closeFd(connFd_);
    closeFd(listenFd_);
    closeFd(udpFd_);
    closeFd(discoveryFd_);
    // Setting running_ false releases any runCommand still waiting, and connected goes false
    // because the connection was closed above.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    stats_.connected = false;
    changed_.notify_all();
}

void InstrumentSimulator::wake() {
    // Each write adds one to the eventfd counter and run() reads it back to zero, so several wakes
    // before a pass merge into one.
    const uint64_t one = 1;
    if (wakeFd_ >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
    }
}

// Each getter returns a copy taken under mutex_, so tests can read while both threads run.
SimStats InstrumentSimulator::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

std::vector<SimRequest> InstrumentSimulator::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> InstrumentSimulator::protocolErrors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

std::vector<uint8_t> InstrumentSimulator::receivedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<uint8_t> InstrumentSimulator::featureList() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return featureList_;
}

bool InstrumentSimulator::waitFor(const std::function<bool(const SimStats&)>& condition,
                                  std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is evaluated under mutex_ at each notify of changed_. The call returns false
    // on timeout.
    return changed_.wait_for(lock, timeout, [&] { return condition(stats_); });
}

bool InstrumentSimulator::waitForRequests(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void InstrumentSimulator::setRegister(uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_[address] = value;
}

uint32_t InstrumentSimulator::registerValue(uint32_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = registers_.find(address);
    return it == registers_.end() ? 0 : it->second;
}

std::map<uint32_t, uint32_t> InstrumentSimulator::registers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_;
}

// A value n makes every n-th data package faulty, and 0 turns the fault off; sendDataPackage
// applies it.
void InstrumentSimulator::dropEvery(uint32_t n) {
    setLocked(dropEvery_, n);
}

void InstrumentSimulator::badSyncEvery(uint32_t n) {
    setLocked(badSyncEvery_, n);
}

void InstrumentSimulator::stepBackEvery(uint32_t n) {
    setLocked(stepBackEvery_, n);
}

void InstrumentSimulator::stopUdp(bool stopped) {
    setLocked(udpStopped_, stopped);
    runCommand(Command::Sync);
    // Packages the sender thread stamped before the switch are out once it ends its batch.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kCommandWait, [&] { return !senderInBatch_; });
}

void InstrumentSimulator::stopTcpPushes(bool stopped) {
    // Each switch that a send reads is followed by a sync, so once this returns every later send
    // of the poll thread sees the new value.
    setLocked(pushesStopped_, stopped);
    runCommand(Command::Sync);
}

void InstrumentSimulator::answerIllegalAddress(uint32_t address) {
    setLocked(illegalAddress_, address);
}

void InstrumentSimulator::silenceTcp(bool silent) {
    setLocked(tcpSilent_, silent);
    runCommand(Command::Sync);
}

void InstrumentSimulator::stallTcp(bool stalled) {
    setLocked(tcpStalled_, stalled);
    runCommand(Command::Sync);
}

void InstrumentSimulator::stopReadingTcp(bool stopped) {
    setLocked(tcpReadStopped_, stopped);
    runCommand(Command::Sync);
}

void InstrumentSimulator::setDataStreaming(bool on) {
    setLocked(dataStreaming_, on);
}

void InstrumentSimulator::setPackageRate(double perSecond) {
    // Waking makes run() compute its next deadline with the new rate at once rather than after the
    // current wait.
    setLocked(packageRate_, perSecond);
    wake();
}

void InstrumentSimulator::setFeatureList(std::vector<uint8_t> list) {
    std::lock_guard<std::mutex> lock(mutex_);
    featureList_ = std::move(list);
}

void InstrumentSimulator::closeTcp() {
    runCommand(Command::Close);
}

void InstrumentSimulator::resetTcp() {
    runCommand(Command::Reset);
}

void InstrumentSimulator::runCommand(Command command) {
    // Commands are served one at a time, in the order they were given.
    std::lock_guard<std::mutex> serial(commandMutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    command_ = command;
    // The target is one past the current count, so only the pass that serves this command ends the
    // wait. The wait also ends after 5 seconds or when the simulator stops.
    const uint64_t target = commandsDone_ + 1;
    lock.unlock();
    wake();
    lock.lock();
    changed_.wait_for(lock, kCommandWait, [&] { return commandsDone_ >= target || !running_; });
}

uint64_t InstrumentSimulator::tick() {
    uint64_t raw;
    // A configured clock replaces the real one. Every caller holds mutex_, so both threads draw
    // their stamps from one rising sequence.
    if (config_.clock) {
        raw = config_.clock();
    } else {
        const uint64_t ns = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - clockStart_)
                .count());
        const uint64_t perSecond = config_.ticksPerSecond;
        // Whole seconds and the remainder are scaled separately to keep the products small. At 2.5
        // s and 60,000,000 ticks per second, 2 × 60,000,000 + 500,000,000 × 60,000,000 / 10^9 + 1
        // = 150,000,001. The +1 keeps the first stamp above zero.
        raw = ns / 1000000000u * perSecond + ns % 1000000000u * perSecond / 1000000000u + 1;
    }
    // One clock for both streams, never standing still: every package gets a later stamp.
    lastTick_ = std::max(raw, lastTick_ + 1);
    return lastTick_;
}

void InstrumentSimulator::run() {
    while (!stopping_) {
        const auto now = Clock::now();
        bool streaming;
        bool pushing;
        bool reading;
        bool stalled;
        double rate;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taken once per pass under the lock. The stream runs here only when no sender thread
            // is configured, a host is connected and has sent its UDP port, UDP is not stopped and
            // the rate is positive.
            streaming = !config_.senderThread && connFd_ >= 0 && stats_.hostUdpPort != 0 &&
                        !udpStopped_ && packageRate_ > 0;
            pushing = connFd_ >= 0 && !pushesStopped_ && !tcpSilent_;
            reading = !tcpReadStopped_;
            stalled = tcpStalled_;
            rate = packageRate_;
        }
        // The wait ends at the earliest of 50 ms, the next data package and the next push.
        auto deadline = now + kMaxPollWait;
        if (streaming) {
            deadline = std::min(deadline, nextPackage_);
        }
        if (pushing) {
            deadline = std::min(deadline, lastTcpSend_ + config_.pushInterval);
        }
        pollfd fds[4];
        nfds_t count = 0;
        fds[count++] = {wakeFd_, POLLIN, 0};
        fds[count++] = {listenFd_, POLLIN, 0};
        const nfds_t connIndex = count;
        if (connFd_ >= 0) {
            // Write readiness is asked for only while bytes wait and no stall holds, so a stall
            // leaves them queued. With reading stopped, POLLIN is left out so the host's bytes
            // stay unread.
            const short events = static_cast<short>((reading ? POLLIN : 0) |
                                                    (outgoing_.empty() || stalled ? 0 : POLLOUT));
            fds[count++] = {connFd_, events, 0};
        }
        const nfds_t discoveryIndex = count;
        if (discoveryFd_ >= 0) {
            fds[count++] = {discoveryFd_, POLLIN, 0};
        }
        const auto wait = std::max(deadline - now, Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // EINTR only repeats the pass; any other ppoll failure ends the thread.
        if (::ppoll(fds, count, &timeout, nullptr) < 0 && errno != EINTR) {
            break;
        }
        if (stopping_) {
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &value, sizeof(value));
            Command command;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                command = command_;
                command_ = Command::None;
            }
            if (command != Command::None) {
                // A sync only marks the pass: the sends below read the switches afresh.
                if (command != Command::Sync && connFd_ >= 0) {
                    // Close and Reset end the connection here on the poll thread, which owns
                    // connFd_. The count then rises and wakes runCommand even when no connection
                    // was open.
                    endConnection(command == Command::Reset);
                }
                std::lock_guard<std::mutex> lock(mutex_);
                ++commandsDone_;
                changed_.notify_all();
            }
        }
        if (fds[1].revents & POLLIN) {
            acceptConnection();
        }
        // These checks skip the slot when no connection was polled or the connection was closed
        // during this pass.
        if (connIndex < count && fds[connIndex].fd == connFd_ && connFd_ >= 0) {
            {
                // Read afresh: a stop taken by this pass's command holds already.
                std::lock_guard<std::mutex> lock(mutex_);
                reading = !tcpReadStopped_;
            }
            // POLLERR and POLLHUP lead to readTcp even while reading is stopped, so a failed or
            // closed connection is still found there.
            if (fds[connIndex].revents & ((reading ? POLLIN : 0) | POLLERR | POLLHUP)) {
                readTcp();
            }
            if (connFd_ >= 0 && (fds[connIndex].revents & POLLOUT)) {
                flushTcp();
            }
        }
        if (discoveryIndex < count && (fds[discoveryIndex].revents & POLLIN)) {
            serveDiscovery();
        }
        if (streaming && connFd_ >= 0) {
            // At 1000 packages per second the period is 1 ms; a pass that runs 20 ms after the due
            // time sends 21 packages, never more than 256. A lag beyond 100 ms restarts the
            // schedule at the current time instead.
            const auto period = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(1.0 / rate));
            const auto current = Clock::now();
            if (current - nextPackage_ > kMaxLag) {
                nextPackage_ = current;
            }
            for (std::size_t n = 0; n < kMaxPackagesPerPass && nextPackage_ <= current; ++n) {
                sendDataPackage();
                nextPackage_ += period;
            }
        }
        // The switches are read again under the lock because a command in this pass may have
        // stopped pushes. Each push carries the connection's push count as one word at
        // pushAddress.
        if (pushing && connFd_ >= 0 && Clock::now() - lastTcpSend_ >= config_.pushInterval) {
            uint64_t pushes = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!pushesStopped_ && !tcpSilent_) {
                    pushes = ++stats_.pushes;
                }
            }
            if (pushes != 0) {
                sendCommandPackage({simDataBlock(0, 0, config_.pushAddress,
                                                 simWords({static_cast<uint32_t>(pushes)}))});
            }
        }
    }
}

void InstrumentSimulator::acceptConnection() {
    // Accepts until the non-blocking listener has no connection left to give.
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (connFd_ >= 0) {
            // One host at a time, as an instrument owned by one server.
            ::close(fd);
            // A rejected connection is counted and notified so a test can wait for the refusal.
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.rejectedConnections;
            changed_.notify_all();
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Per-connection state starts afresh: the decoder, unsent bytes, the first-request check,
        // the push timer and the step-back reference.
        connFd_ = fd;
        peer_ = peer;
        decoder_.reset();
        outgoing_.clear();
        firstRequestSeen_ = false;
        lastTcpSend_ = Clock::now();
        lastDeliveredTimeStamp_ = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        // Statistics restart for the new connection, except the connection, rejection and
        // discovery counters, which run over the simulator's life. The raw capture restarts as
        // well.
        const SimStats previous = stats_;
        stats_ = SimStats();
        stats_.connections = previous.connections + 1;
        stats_.rejectedConnections = previous.rejectedConnections;
        stats_.discoveryRequests = previous.discoveryRequests;
        stats_.discoveryAnswers = previous.discoveryAnswers;
        stats_.discoveryIgnored = previous.discoveryIgnored;
        stats_.connected = true;
        hostAddress_ = peer;
        received_.clear();
        changed_.notify_all();
    }
}

void InstrumentSimulator::endConnection(bool reset) {
    if (reset) {
        // A zero linger makes close send a reset rather than an orderly shutdown.
        const linger hard{1, 0};
        ::setsockopt(connFd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    closeFd(connFd_);
    // Unsent answers of the closed connection are dropped.
    outgoing_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.connected = false;
    changed_.notify_all();
}

void InstrumentSimulator::readTcp() {
    uint8_t chunk[65536];
    // At most 16 receives of 64 KiB per call, so one busy host cannot hold the loop.
    for (int pass = 0; pass < 16 && connFd_ >= 0; ++pass) {
        const ssize_t n = ::recv(connFd_, chunk, sizeof(chunk), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
        }
        // A zero read is the host's orderly close; any other error is treated the same way.
        if (n <= 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stats_.closedByHost = true;
            }
            endConnection(false);
            return;
        }
        decoder_.feed(chunk, static_cast<std::size_t>(n));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Raw bytes are kept up to rawCaptureLimit: with a limit of 1000, 900 already kept and
            // a 300-byte chunk, only 100 more are stored.
            const std::size_t room =
                config_.rawCaptureLimit - std::min(config_.rawCaptureLimit, received_.size());
            received_.insert(received_.end(), chunk,
                             chunk + std::min(room, static_cast<std::size_t>(n)));
        }
        while (auto package = decoder_.next()) {
            if (!package->fault.empty()) {
                std::lock_guard<std::mutex> lock(mutex_);
                errors_.push_back("connection " + std::to_string(stats_.connections) + ": " +
                                  package->fault);
                changed_.notify_all();
            }
            // Stops when handling a block has ended the connection, for example through a failed
            // send.
            for (std::size_t i = 0; i < package->blocks.size() && connFd_ >= 0; ++i) {
                handleRequest(*package, i);
            }
        }
    }
    if (connFd_ >= 0) {
        flushTcp();
    }
}

void InstrumentSimulator::handleRequest(const SimPackage& package, std::size_t index) {
    const SimBlock& block = package.blocks[index];
    // The port message is a write of exactly one word to kSimUdpPortRegister.
    const bool isPortMessage = !block.isRead() && block.address() == kSimUdpPortRegister &&
                               block.lengthWord == 1 && block.payload.size() == 4;
    std::vector<uint8_t> featureList;
    bool silent;
    bool illegal;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        silent = tcpSilent_;
        illegal = illegalAddress_ != 0 && block.isRead() && block.address() == illegalAddress_;
        requests_.push_back(SimRequest{stats_.connections, package.header, block});
        ++stats_.requests;
        // Only the first request of each connection is checked. It must be the port message alone
        // in its package, with flags 0 and mode 2, or an error is logged.
        if (!firstRequestSeen_) {
            firstRequestSeen_ = true;
            stats_.portMessageFirst = isPortMessage && package.blocks.size() == 1 &&
                                      block.flags == 0 && block.mode() == 2;
            if (!stats_.portMessageFirst) {
                errors_.push_back("connection " + std::to_string(stats_.connections) +
                                  ": the first request is not the UDP port message");
            }
        }
        if (!block.isRead()) {
            // Every whole word of a write lands in registers_ at consecutive addresses, and a
            // trailing partial word is ignored.
            for (std::size_t w = 0; w + 4 <= block.payload.size(); w += 4) {
                registers_[block.address() + static_cast<uint32_t>(w)] =
                    simGet32(block.payload.data() + w);
            }
            if (isPortMessage) {
                // Only the connection's first port message restarts run()'s stream clock, so the
                // first data package is due at once; later ones only change the port.
                const bool first = stats_.hostUdpPort == 0;
                stats_.hostUdpPort = static_cast<uint16_t>(simGet32(block.payload.data()));
                if (first) {
                    nextPackage_ = Clock::now();
                }
            }
        } else if (block.address() == 0) {
            featureList = featureList_;
        }
        changed_.notify_all();
    }
    const bool isRead = block.isRead();
    // A silent connection never answers, and a write with id 0 gets no answer.
    if (silent || (!isRead && block.id == 0)) {
        return;
    }
    if (illegal) {
        sendIllegalAddressAnswer(block);
        return;
    }
    // A write is answered with the register values at its addresses, so its payload size gives the
    // word count.
    const uint32_t words =
        isRead ? block.lengthWord : static_cast<uint32_t>(block.payload.size() / 4);
    // Over-long requests are logged and left without any answer.
    if (words > kMaxAnswerWords) {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back("read of " + std::to_string(words) + " words not answered");
        return;
    }
    if (isRead && block.address() == 0) {
        // The feature list fills the words asked for, padded with zeros, in blocks; the last
        // one carries the end marker.
        featureList.resize(4 * static_cast<std::size_t>(words), 0);
        // With 5 words asked and featureBlockWords 2, the blocks hold 8, 8 and 4 bytes and only
        // the third carries kSimLastBlock. A read of 0 words still sends one empty last block,
        // because the do-while runs once.
        const std::size_t blockBytes = 4 * static_cast<std::size_t>(config_.featureBlockWords);
        std::size_t offset = 0;
        do {
            const std::size_t size = std::min(blockBytes, featureList.size() - offset);
            const bool last = offset + size == featureList.size();
            std::vector<uint8_t> part(
                featureList.begin() + static_cast<std::ptrdiff_t>(offset),
                featureList.begin() + static_cast<std::ptrdiff_t>(offset + size));
            sendCommandPackage(
                {simDataBlock(block.id, last ? kSimLastBlock : 0, 1u, std::move(part))});
            offset += size;
        } while (offset < featureList.size());
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.answers;
        return;
    }
    // Registers never written read as 0.
    std::vector<uint32_t> values(words);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint32_t w = 0; w < words; ++w) {
            const auto it = registers_.find(block.address() + 4 * w);
            values[w] = it == registers_.end() ? 0 : it->second;
        }
        ++stats_.answers;
    }
    // The answer's address is the request's address with its low bit set.
    sendCommandPackage(
        {simDataBlock(block.id, kSimLastBlock, block.address() | 1u, simWords(values))});
}

void InstrumentSimulator::sendIllegalAddressAnswer(const SimBlock& request) {
    // The junk: a sync word, a header (3 words, stamped 2^56, counter 0x1234) and an empty
    // block at 0x3000.
    std::vector<uint8_t> junk;
    simPut32(junk, kSimSyncWord);
    simPut32(junk, 3);
    simPut64(junk, uint64_t{1} << 56);
    simPut16(junk, 0x1234);
    simPut16(junk, 0);
    simPut16(junk, 0);
    simPut16(junk, 0);
    simPut32(junk, 0);
    simPut32(junk, 0x3000);
    // The first block marks the read with kSimFlagIllegalAddress and has no payload. The second,
    // with the next id and address, carries the junk as its payload.
    sendCommandPackage({simDataBlock(request.id, kSimFlagIllegalAddress, request.address(), {}),
                        simDataBlock(static_cast<uint16_t>(request.id + 1), 0,
                                     request.address() + 4, std::move(junk))});
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.illegalAddressAnswers;
    changed_.notify_all();
}

void InstrumentSimulator::sendCommandPackage(std::vector<SimBlock> blocks) {
    // Answers of a closed connection are dropped.
    if (connFd_ < 0) {
        return;
    }
    SimHeader header;
    {
        // Stamped and counted at once: a data package stamped later carries this counter.
        std::lock_guard<std::mutex> lock(mutex_);
        header.timeStamp = tick();
        // The counter is the package count cut to 16 bits, so the 65,537th package carries counter
        // 0 again. The orthogonal field carries the data stream's last counter, or 0 before any
        // data package.
        header.counter = static_cast<uint16_t>(stats_.command.packages);
        header.orthogonal = stats_.data.packages > 0 ? stats_.data.lastCounter : 0;
        SimStreamStats& s = stats_.command;
        stats_.stalledPackages += tcpStalled_ ? 1 : 0;
        ++s.packages;
        ++s.sent;
        s.lastCounter = header.counter;
        s.lastTimeStamp = header.timeStamp;
    }
    const std::vector<uint8_t> bytes = simEncodePackage(header, blocks);
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
    // Any command package restarts the push interval, so answers delay the next push.
    lastTcpSend_ = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.command.bytes += bytes.size();
        changed_.notify_all();
    }
    // Sends at once; whatever the socket cannot take stays in outgoing_ for a later POLLOUT pass.
    flushTcp();
}

void InstrumentSimulator::flushTcp() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tcpStalled_) {
            return;  // the bytes wait for the end of the stall
        }
    }
    std::size_t done = 0;
    // Sends until the socket would block. Only the part sent is removed, so a partial send resumes
    // on the next POLLOUT.
    while (done < outgoing_.size() && connFd_ >= 0) {
        const ssize_t n =
            ::send(connFd_, outgoing_.data() + done, outgoing_.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
        }
        // A send failure is treated as the host's close.
        if (n < 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stats_.closedByHost = true;
            }
            endConnection(false);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(done));
}

void InstrumentSimulator::sendDataPackage() {
    SimHeader header;
    header.flags = kSimFlagDataStream;
    bool drop = false;
    bool badSync = false;
    bool stepBack = false;
    bool data;
    uint16_t mask = config_.demodMask;
    uint16_t hostPort;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (udpStopped_) {
            return;
        }
        header.timeStamp = tick();
        // number counts packages from 1. With dropEvery 3 and badSyncEvery 2, package 6 is dropped
        // while packages 2 and 4 are sent with byte 3 overwritten. A dropped package still uses
        // its counter, so the host sees a gap.
        const uint64_t number = stats_.data.packages + 1;
        header.counter = static_cast<uint16_t>(stats_.data.packages);
        header.orthogonal = stats_.command.packages > 0 ? stats_.command.lastCounter : 0;
        drop = dropEvery_ != 0 && number % dropEvery_ == 0;
        badSync = !drop && badSyncEvery_ != 0 && number % badSyncEvery_ == 0;
        stepBack = !drop && !badSync && stepBackEvery_ != 0 && number % stepBackEvery_ == 0;
        data = dataStreaming_;
        hostPort = stats_.hostUdpPort;
    }
    std::vector<SimBlock> blocks;
    uint64_t records = 0;
    if (data) {
        std::vector<SimDemodWords> demods;
        // The positions of the set bits among the low 8 mask bits give the demodulators, in order.
        // The vector is sized once and refilled for each record.
        for (unsigned n = 0; n < 8; ++n) {
            if (mask & (1u << n)) {
                demods.push_back(SimDemodWords{});
            }
        }
        for (uint32_t r = 0; r < config_.recordsPerPackage; ++r) {
            std::size_t k = 0;
            for (unsigned n = 0; n < 8; ++n) {
                if (mask & (1u << n)) {
                    // Sample values come from the configured generator or simStreamedSample, keyed
                    // by the running sample number and the demodulator index.
                    demods[k++] = config_.demodSample ? config_.demodSample(sampleCounter_, n)
                                                      : simStreamedSample(sampleCounter_, n);
                }
            }
            SimDemodHead head;
            head.timeStamp = static_cast<int64_t>(header.timeStamp);
            head.mask = mask;
            blocks.push_back(
                simDataBlock(0, 0, kSimDemodAddress, simEncodeDemodRecord(head, demods)));
            ++sampleCounter_;
            ++records;
        }
    } else {
        // With data streaming off, the package carries the discard flag and one record head with
        // no demodulator values.
        header.flags |= kSimFlagDiscard;
        SimDemodHead head;
        head.timeStamp = static_cast<int64_t>(header.timeStamp);
        blocks.push_back(simDataBlock(0, 0, kSimDemodAddress, simEncodeDemodRecord(head, {})));
    }
    if (stepBack) {
        // One tick before the last package the host will have taken.
        header.timeStamp = lastDeliveredTimeStamp_ - 1;
    }
    std::vector<uint8_t> bytes = simEncodePackage(header, blocks);
    if (badSync) {
        // Byte 3 is overwritten after encoding, so the rest of the package stays as encoded.
        bytes[3] = 0x01;
    }
    bool sendFailed = false;
    if (!drop) {
        sockaddr_in to = peer_;
        to.sin_port = htons(hostPort);
        const ssize_t n = ::sendto(udpFd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        sendFailed = n != static_cast<ssize_t>(bytes.size());
    }
    // Only a cleanly sent package becomes the reference for the next step-back.
    if (!drop && !badSync && !stepBack && !sendFailed) {
        lastDeliveredTimeStamp_ = header.timeStamp;
    }
    // Dropped, failed and sent packages all advance the counters, stamps and sample count. Only
    // sent packages add bytes and fault counts.
    std::lock_guard<std::mutex> lock(mutex_);
    SimStreamStats& s = stats_.data;
    ++s.packages;
    s.lastCounter = header.counter;
    s.lastTimeStamp = header.timeStamp;
    stats_.samples += records;
    if (drop) {
        ++s.dropped;
    } else if (sendFailed) {
        ++s.sendErrors;
    } else {
        ++s.sent;
        s.bytes += bytes.size();
        s.badSync += badSync ? 1 : 0;
        s.steppedBack += stepBack ? 1 : 0;
        s.discard += data ? 0 : 1;
    }
    changed_.notify_all();
}

void InstrumentSimulator::runSender() {
    // Package images, encoded once: one of `recordsPerPackage` demodulator records and the
    // discard package of an idle stream.
    std::vector<unsigned> present;
    for (unsigned n = 0; n < 8; ++n) {
        if (config_.demodMask & (1u << n)) {
            present.push_back(n);
        }
    }
    SimDemodHead head;
    head.mask = config_.demodMask;
    const std::vector<uint8_t> record =
        simEncodeDemodRecord(head, std::vector<SimDemodWords>(present.size()));
    const uint32_t records = config_.recordsPerPackage;
    SimHeader header;
    header.flags = kSimFlagDataStream;
    const std::vector<uint8_t> dataImage = simEncodePackage(
        header, std::vector<SimBlock>(records, simDataBlock(0, 0, kSimDemodAddress, record)));
    header.flags |= kSimFlagDiscard;
    const std::vector<uint8_t> discardImage = simEncodePackage(
        header, {simDataBlock(0, 0, kSimDemodAddress, simEncodeDemodRecord(SimDemodHead{}, {}))});
    // Record r starts at byte 32 + r × recordStride, since each later record follows its own
    // 12-byte block header.
    constexpr std::size_t kFirstRecord = 20 + 12;  // package header, block header
    const std::size_t recordStride = 12 + record.size();

    // Buffers for one batch, kept across batches so an image is copied only when a slot first
    // meets a kind of package.
    std::vector<std::vector<uint8_t>> slots(kSenderBatch);
    std::vector<uint64_t> stamps(kSenderBatch);
    std::vector<mmsghdr> messages(kSenderBatch);
    std::vector<iovec> vectors(kSenderBatch);

    // The schedule of the stream: packages due since `start` at `rate`, `scheduled` of them
    // sent. It starts afresh with every connection, port and rate.
    uint64_t connection = 0;
    uint16_t port = 0;
    double rate = 0;
    Clock::time_point start;
    uint64_t scheduled = 0;
    uint64_t sample = 0;  // sample number over the simulator's life

    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // Idle until a host is connected and has sent its port, UDP is not stopped and the rate is
        // positive. `!(packageRate_ > 0)` also catches a NaN rate.
        if (!stats_.connected || stats_.hostUdpPort == 0 || udpStopped_ || !(packageRate_ > 0)) {
            changed_.wait_for(lock, kMaxPollWait);
            continue;
        }
        const Clock::time_point now = Clock::now();
        // A new connection, port or rate restarts the schedule at this moment.
        if (stats_.connections != connection || stats_.hostUdpPort != port ||
            packageRate_ != rate) {
            connection = stats_.connections;
            port = stats_.hostUdpPort;
            rate = packageRate_;
            start = now;
            scheduled = 0;
        }
        auto dueAt = [&](uint64_t package) {
            return start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(package) / rate));
        };
        if (now - dueAt(scheduled) > kMaxLag) {
            // Too far behind: skip ahead rather than burst.
            start = now;
            scheduled = 0;
        }
        // Waits until the next package is due; a notify of changed_ ends the wait early and the
        // loop checks again.
        if (dueAt(scheduled) > now) {
            changed_.wait_until(lock, dueAt(scheduled));
            continue;
        }
        const auto elapsed = std::chrono::duration<double>(now - start).count();
        // The packages due so far, less those already sent, clamped to 1..64. At 1000 per second,
        // 10.5 ms after start with 5 sent, floor(10.5) + 1 − 5 = 6 go into this batch.
        const double due = std::floor(elapsed * rate) + 1 - static_cast<double>(scheduled);
        const std::size_t count =
            static_cast<std::size_t>(std::clamp(due, 1.0, static_cast<double>(kSenderBatch)));

        // Stamped under the lock, with the command stream's counter of the same moment.
        const bool data = dataStreaming_;
        const uint16_t orthogonal = stats_.command.packages > 0 ? stats_.command.lastCounter : 0;
        const uint16_t firstCounter = static_cast<uint16_t>(stats_.data.packages);
        for (std::size_t i = 0; i < count; ++i) {
            // Stamps are taken under the lock so they interleave with command packages in one
            // rising sequence. The batch's counters run on consecutively from firstCounter.
            stamps[i] = tick();
        }
        SimStreamStats& s = stats_.data;
        s.packages += count;
        s.lastCounter = static_cast<uint16_t>(firstCounter + count - 1);
        s.lastTimeStamp = stamps[count - 1];
        const uint64_t firstSample = sample;
        if (data) {
            sample += count * records;
            stats_.samples += count * records;
        }
        sockaddr_in to = hostAddress_;
        to.sin_port = htons(port);
        // Set while the batch is sent without the lock, so stopUdp can wait for packages already
        // stamped.
        senderInBatch_ = true;
        lock.unlock();

        const std::vector<uint8_t>& image = data ? dataImage : discardImage;
        uint64_t number = firstSample;
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<uint8_t>& slot = slots[i];
            if (slot.size() != image.size() || slot[7] != image[7]) {  // byte 7: the flags
                slot = image;  // first use, or the other kind of package
            }
            uint8_t* p = slot.data();
            // Each copy gets its own stamp at byte 8, its counter at 16 and the orthogonal counter
            // at 18. Each record gets the stamp, its sample number at +16 and three 64-bit words
            // per demodulator from +24.
            simSet64(p + 8, stamps[i]);
            simSet16(p + 16, static_cast<uint16_t>(firstCounter + i));
            simSet16(p + 18, orthogonal);
            for (uint32_t r = 0; data && r < records; ++r, ++number) {
                uint8_t* rec = p + kFirstRecord + r * recordStride;
                simSet64(rec, stamps[i]);
                simSet32(rec + 16, static_cast<uint32_t>(number));
                for (std::size_t k = 0; k < present.size(); ++k) {
                    const SimDemodWords w = config_.demodSample
                                                ? config_.demodSample(number, present[k])
                                                : simStreamedSample(number, present[k]);
                    simSet64(rec + 24 + 24 * k, w.w0);
                    simSet64(rec + 32 + 24 * k, w.w1);
                    simSet64(rec + 40 + 24 * k, w.w2);
                }
            }
            vectors[i] = {p, slot.size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof(to);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        std::size_t done = 0;
        uint64_t sent = 0;
        uint64_t bytes = 0;
        while (done < count) {
            const int n = ::sendmmsg(udpFd_, &messages[done], static_cast<unsigned>(count - done),
                                     MSG_NOSIGNAL);
            if (n > 0) {
                for (int i = 0; i < n; ++i) {
                    bytes += messages[done + static_cast<std::size_t>(i)].msg_len;
                }
                done += static_cast<std::size_t>(n);
                sent += static_cast<uint64_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
                pollfd entry{udpFd_, POLLOUT, 0};
                if (::poll(&entry, 1, 10) <= 0) {
                    break;  // the rest counts as send errors
                }
            } else {
                // Any other error skips one message, which then counts among the send errors.
                ++done;  // this one failed; go on with the next
            }
        }

        lock.lock();
        // Counts are added only if no new connection came meanwhile, since its accept reset
        // stats_. The schedule advances either way.
        if (stats_.connections == connection) {
            s.sent += sent;
            s.bytes += bytes;
            s.sendErrors += count - sent;
            s.discard += data ? 0 : sent;
        }
        scheduled += count;
        senderInBatch_ = false;
        changed_.notify_all();
    }
}

void InstrumentSimulator::serveDiscovery() {
    uint8_t buffer[2048];
    // At most 64 datagrams per call. A failed recvfrom, as when none is waiting, ends the call.
    for (int pass = 0; pass < 64; ++pass) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(discoveryFd_, buffer, sizeof(buffer), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            return;
        }
        const auto packages =
            simDecodePackages(std::vector<uint8_t>(buffer, buffer + n), SimDirection::ToInstrument);
        // Only a single fault-free package holding one read of address 0 is answered; anything
        // else is counted as ignored and logged.
        const bool valid = packages.size() == 1 && packages[0].fault.empty() &&
                           packages[0].blocks.size() == 1 && packages[0].blocks[0].isRead() &&
                           packages[0].blocks[0].address() == 0;
        std::vector<uint8_t> list;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.discoveryRequests;
            if (!valid) {
                ++stats_.discoveryIgnored;
                errors_.push_back("discovery: ignored a datagram of " + std::to_string(n) +
                                  " bytes");
                changed_.notify_all();
                continue;
            }
            list = featureList_;
        }
        // The list is padded with zeros to whole words, so 3201 bytes become 3204.
        list.resize((list.size() + 3) / 4 * 4, 0);
        SimHeader header;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            header.timeStamp = tick();
        }
        const std::vector<uint8_t> answer = simEncodePackage(
            header, {simDataBlock(packages[0].blocks[0].id, kSimLastBlock, 1u, std::move(list))});
        // The answer goes back to the sender's address, and only a complete send counts as an
        // answer.
        const ssize_t sent = ::sendto(discoveryFd_, answer.data(), answer.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&from), len);
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.discoveryAnswers += sent == static_cast<ssize_t>(answer.size()) ? 1 : 0;
        changed_.notify_all();
    }
}

}  // namespace talvo::test
