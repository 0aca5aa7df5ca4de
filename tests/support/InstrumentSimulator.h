#pragma once
// A network instrument on 127.0.0.1 for end-to-end tests of the instrument transport, the device
// thread and discovery. One thread serves everything:
//  - TCP: takes one connection at a time (a second one while connected is closed at once),
//    records every request, expects the UDP port message (a write to 0x1004) first, answers
//    every read and every write with a non-zero id by a block of that id at address | 1 from its
//    register file (reads at address 0 from its feature list, in blocks, 0x1 on the last), and
//    pushes an unsolicited command-stream block after `pushInterval` without sending anything.
//  - UDP: once told the port, streams data-stream packages (header bit 24) of demodulator
//    records at 0xC000 to the connection's peer address at `packageRate`, or discard packages
//    (bits 24 and 25) while data streaming is off. Both streams take their time stamps from
//    one clock that never stands still or goes back (but for the step-back switch), count
//    packages per stream and carry the other stream's last counter as orthogonal count.
//  - Discovery: answers a discovery request on its own UDP port with a 32-byte header (one
//    package with one block at address 0) followed by its feature list.
// Switches garble the data stream (every Nth package dropped, sent with a broken sync word, or
// stamped one tick before the last delivered one), stop UDP, stop TCP pushes, stop reading TCP
// (the host's sends back up while both streams go on), close or reset the TCP connection. Faults
// of the command stream: reads of one address answered as an illegal address access with junk
// behind it, a TCP side that goes silent while UDP streams on, and one that stalls (its packages
// are counted, so the data stream's orthogonal counts move on, but never reach the host).
// For benchmarks the data stream can come from a sender thread of its own instead (see
// `senderThread`), fast enough to load a server with millions of samples per second.
//
// What a receiver should count for the data stream of one connection: packages received =
// sent - badSync - steppedBack; packages lost = dropped + badSync + steppedBack + sendErrors,
// less those not yet followed by a delivered package (a gap shows only behind it).
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/SimWire.h"

namespace talvo::test {

struct SimulatorConfig {
    uint16_t tcpPort = 0;        // listening port on 127.0.0.1; 0 picks a free one
    uint16_t udpSourcePort = 0;  // source port of the data stream; 0 picks a free one
    bool discovery = true;
    uint16_t discoveryPort = 0;  // discovery request port; 0 picks a free one
    // Also receive requests sent to 239.253.1.1 on the loopback interface (binds the discovery
    // port on every address of the test's network namespace).
    bool discoveryMulticast = false;

    uint32_t serial = 1234;
    // The feature list served at address 0 and in discovery answers; empty: simDefaultFeatures.
    std::vector<uint8_t> featureList;
    uint32_t featureBlockWords = 200;  // words per feature-list answer block

    double packageRate = 1000.0;  // UDP packages per second
    bool dataStreaming = true;    // demodulator data; false: discard packages
    uint16_t demodMask = 0x0001;
    uint32_t recordsPerPackage = 1;
    // The words of record number `sample` (counted over the simulator's life) for demodulator
    // `demod`; empty: simStreamedSample. Called on the simulator's thread (or its sender
    // thread).
    std::function<SimDemodWords(uint64_t sample, unsigned demod)> demodSample;

    // The data stream from a thread of its own: each package kind is encoded once and only its
    // counter, orthogonal count, time stamps and sample words are patched per package; due
    // packages go out in batches. Records carry the words of `demodSample` (or
    // simStreamedSample) and, in their first status word (record bytes 16-19), the low 32 bits of
    // the sample number: a per-sample sequence that a server passes on unchanged. The garbling
    // switches do not act on this stream.
    bool senderThread = false;

    uint64_t ticksPerSecond = 60000000;  // instrument clock
    // Clock ticks; empty: steady clock since start scaled by `ticksPerSecond`. The simulator
    // makes the time stamps strictly increasing whatever this returns. Called with the
    // simulator's lock held, from its thread or the sender thread.
    std::function<uint64_t()> clock;

    std::chrono::milliseconds pushInterval{1000};  // TCP silence before a push
    uint32_t pushAddress = 0x1008;                 // address of the pushed block

    std::size_t rawCaptureLimit = 1 << 20;  // bytes of the TCP byte stream kept per connection
};

// Counters of one stream of one connection. `packages` counts counter values used, `sent` the
// packages that went out (dropped ones did not); `badSync` and `steppedBack` went out garbled.
struct SimStreamStats {
    uint64_t packages = 0;
    uint64_t sent = 0;
    uint64_t bytes = 0;
    uint64_t dropped = 0;
    uint64_t badSync = 0;
    uint64_t steppedBack = 0;
    uint64_t discard = 0;
    uint64_t sendErrors = 0;
    uint16_t lastCounter = 0;
    uint64_t lastTimeStamp = 0;
};

struct SimStats {
    uint64_t connections = 0;  // accepted over the simulator's life
    uint64_t rejectedConnections = 0;
    bool connected = false;
    // The current (or last) connection.
    SimStreamStats command;         // TCP, header bit 24 clear
    SimStreamStats data;            // UDP, header bit 24 set
    bool portMessageFirst = false;  // the first request was the UDP port message
    uint16_t hostUdpPort = 0;       // 0 until told
    uint64_t requests = 0;
    uint64_t answers = 0;
    uint64_t pushes = 0;
    uint64_t illegalAddressAnswers = 0;
    uint64_t stalledPackages = 0;  // command packages stamped while the TCP side was stalled
    uint64_t samples = 0;  // demodulator records put into data packages, dropped ones included
    bool closedByHost = false;
    // Discovery, over the simulator's life.
    uint64_t discoveryRequests = 0;
    uint64_t discoveryAnswers = 0;
    uint64_t discoveryIgnored = 0;
};

struct SimRequest {
    uint64_t connection = 0;  // 1 for the first connection
    SimHeader package;
    SimBlock block;
};

class InstrumentSimulator {
  public:
    explicit InstrumentSimulator(SimulatorConfig config = SimulatorConfig());
    ~InstrumentSimulator();
    InstrumentSimulator(const InstrumentSimulator&) = delete;
    InstrumentSimulator& operator=(const InstrumentSimulator&) = delete;

    // Binds the sockets (throws std::system_error) and starts the thread.
    void start();
    // Ends the thread and closes every socket; idempotent.
    void stop();

    uint16_t tcpPort() const { return tcpPort_; }
    uint16_t udpSourcePort() const { return udpPort_; }
    uint16_t discoveryPort() const { return discoveryPort_; }

    SimStats stats() const;
    std::vector<SimRequest> requests() const;
    std::vector<std::string> protocolErrors() const;
    // The bytes received on the current (or last) connection, up to `rawCaptureLimit`.
    std::vector<uint8_t> receivedBytes() const;
    std::vector<uint8_t> featureList() const;

    // Waits up to `timeout` until `condition` holds for the counters; false on time-out.
    bool waitFor(const std::function<bool(const SimStats&)>& condition,
                 std::chrono::milliseconds timeout) const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Register file: 32-bit words by byte address (unset words read 0).
    void setRegister(uint32_t address, uint32_t value);
    uint32_t registerValue(uint32_t address) const;
    std::map<uint32_t, uint32_t> registers() const;

    // Switches; they act from the next package on. 0 turns a periodic garbling off.
    void dropEvery(uint32_t n);
    void badSyncEvery(uint32_t n);
    void stepBackEvery(uint32_t n);
    // These two return once the simulator has taken the change: after stopUdp(true) no data
    // package and after stopTcpPushes(true) no push goes out any more.
    void stopUdp(bool stopped);
    void stopTcpPushes(bool stopped);
    // While stopped, nothing is read from the TCP connection (an instrument whose command side
    // hangs): once the socket buffers are full the host's sends wait. Streaming and pushes go
    // on; a connection the host resets or closes is still noticed. Returns once taken.
    void stopReadingTcp(bool stopped);
    void setDataStreaming(bool on);
    void setPackageRate(double perSecond);
    void setFeatureList(std::vector<uint8_t> list);
    // Reads of `address` (0: none) are answered by a block of the request's id flagged 0x8
    // ("illegal address space") with no payload, followed in the same package by a block whose
    // payload holds a sync word and a package header stamped 2^56 (counter 0x1234) with one
    // empty block at 0x3000: what a receiver finds when it searches on after the flagged block.
    void answerIllegalAddress(uint32_t address);
    // While silent, nothing more goes out on TCP (no answers, no pushes); requests are still
    // read and recorded and UDP streams on. Returns once the simulator has taken the change.
    void silenceTcp(bool silent);
    // While stalled, the TCP side's sends hang: answers and pushes are still stamped and counted
    // (the data packages carry their counters as orthogonal count), but their bytes wait in the
    // simulator instead of going out; requests are still read and UDP streams on. Ending the
    // stall sends what waited. Returns once the simulator has taken the change.
    void stallTcp(bool stalled);
    // End the current connection gracefully or with a reset; they return once it is closed.
    void closeTcp();
    void resetTcp();

  private:
    enum class Command { None, Sync, Close, Reset };

    void run();
    void acceptConnection();
    void readTcp();
    void flushTcp();
    void endConnection(bool reset);
    void handleRequest(const SimPackage& package, std::size_t index);
    void answer(uint16_t id, uint32_t address, std::vector<uint8_t> payload);
    void sendCommandPackage(std::vector<SimBlock> blocks);
    void sendIllegalAddressAnswer(const SimBlock& request);
    void sendDataPackage();
    void runSender();
    void serveDiscovery();
    // The next time stamp of either stream; with mutex_ held, so that a package's time stamp
    // and the other stream's counter it carries are taken together.
    uint64_t tick();
    void wake();
    void runCommand(Command command);
    template <class T>
    void setLocked(T& field, T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        field = value;
    }

    SimulatorConfig config_;
    uint16_t tcpPort_ = 0;
    uint16_t udpPort_ = 0;
    uint16_t discoveryPort_ = 0;

    // Sockets and stream state; touched only by the simulator thread once it runs.
    int listenFd_ = -1;
    int connFd_ = -1;
    int udpFd_ = -1;
    int discoveryFd_ = -1;
    int wakeFd_ = -1;
    sockaddr_in peer_{};
    SimStreamDecoder decoder_{SimDirection::ToInstrument};
    std::vector<uint8_t> outgoing_;
    std::chrono::steady_clock::time_point lastTcpSend_;
    std::chrono::steady_clock::time_point nextPackage_;
    std::chrono::steady_clock::time_point clockStart_;
    uint64_t lastDeliveredTimeStamp_ = 0;
    uint64_t sampleCounter_ = 0;
    bool firstRequestSeen_ = false;

    std::thread thread_;
    std::thread sender_;
    std::atomic<bool> stopping_{false};
    std::mutex commandMutex_;  // one command at a time

    // Guards everything below: counters, logs, register file, switches and the clock.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    SimStats stats_;
    std::vector<SimRequest> requests_;
    std::vector<std::string> errors_;
    std::vector<uint8_t> received_;
    std::map<uint32_t, uint32_t> registers_;
    std::vector<uint8_t> featureList_;
    uint32_t dropEvery_ = 0;
    uint32_t badSyncEvery_ = 0;
    uint32_t stepBackEvery_ = 0;
    bool udpStopped_ = false;
    bool pushesStopped_ = false;
    uint32_t illegalAddress_ = 0;
    bool tcpSilent_ = false;
    bool tcpReadStopped_ = false;
    bool tcpStalled_ = false;
    bool dataStreaming_ = true;
    double packageRate_ = 1000.0;
    Command command_ = Command::None;
    uint64_t commandsDone_ = 0;
    bool running_ = false;
    uint64_t lastTick_ = 0;
    sockaddr_in hostAddress_{};   // the connection's peer, for the sender thread
    bool senderInBatch_ = false;  // stamped packages of the sender thread not yet sent
};

}  // namespace talvo::test
