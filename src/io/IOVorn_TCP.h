#pragma once
// The I/O object of an instrument on the network. A TCP connection to the instrument carries
// requests (gathered, io/GatherBufferVorn.h) and their replies; a UDP socket on the host takes
// the instrument's streamed data. At construction the host's UDP port goes to the instrument's
// register 0x1004 over TCP, as the first thing on the connection. Each stream has its own read
// pool and packet engine; poll decodes both and keeps them from drifting apart in time.
//
// The UDP port message (36 bytes, little-endian words):
//
//   word  value        meaning
//   0     0x00005A47   sync word
//   1     0x00000004   package length 4 words, flags 0
//   2, 3  0, 0         time stamp
//   4     0            package counter 0, orthogonal count 0
//   5     0            block id 0, block flags 0
//   6     1            block length 1 word
//   7     0x00001006   address 0x1004 | REQUEST_WRITE
//   8     port         the host UDP port

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/DatagramIntake.h"
#include "io/DeviceID.h"
#include "io/GatherBufferVorn.h"
#include "io/HandleTCPIP.h"
#include "io/HandleUDP.h"
#include "io/IOBuffer_TCPIP.h"
#include "io/IODeviceBase.h"
#include "io/PortMap.h"
#include "io/ReadBufferPool.h"
#include "io/StateEngineRD_Vorn.h"

namespace talvo {

// Device register that takes the host's UDP data port.
constexpr uint32_t kUdpPortRegister = 0x1004;
// A connect that has not completed by then fails as timed out.
constexpr std::chrono::milliseconds kInstrumentConnectTimeout{5000};
// Receive buffer asked for on the UDP socket, so that bursts of the data stream wait in the
// kernel instead of being dropped while the device thread is busy.
constexpr int kUdpReceiveBufferBytes = 8 * 1024 * 1024;
// Silence that ends the connection, per stream.
constexpr uint64_t kTcpReceiveTimeoutMicroseconds = 10000000;
constexpr uint64_t kUdpReceiveTimeoutMicroseconds = 15000000;

// 32 TCP receives stay posted (two handler runs per harvest); the UDP stream is taken in
// batches into 512 datagram buffers.
using TcpReadBufferVorn = ReadBuffer_TCPIP<ProtocolVorn, HardwareTCPIP>;
using TcpReadPool = ReadBufferPool<TcpReadBufferVorn, 32, 2>;
constexpr std::size_t kUdpDatagramBuffers = 512;
// A TCP pool without news is harvested this long after its last harvest or after a wait saw
// its socket quiet, and at the latest this long after its last harvest.
constexpr int64_t kTcpHarvestSpacingNs = 200'000;
constexpr int64_t kTcpHarvestMaxGapNs = 2'000'000;

// Limits of one connection; tests shorten them.
struct IOVornSettings {
    IOTimeouts timeouts;  // write waits on the TCP connection
    std::chrono::milliseconds connectTimeout = kInstrumentConnectTimeout;
    int udpReceiveBuffer = kUdpReceiveBufferBytes;
    uint64_t tcpReceiveTimeout = kTcpReceiveTimeoutMicroseconds;
    uint64_t udpReceiveTimeout = kUdpReceiveTimeoutMicroseconds;
    SteadyClock clock = steadyNowNs;
};

namespace impl {

// The socket part of IOVorn_TCP: both handles, the request gatherers, the TCP read pool and
// the UDP intake.
struct Interface_TCPIP {
    explicit Interface_TCPIP(const IOVornSettings& settings);

    // Opens the UDP socket on `endpoint`, asks for a large receive buffer and binds.
    void openUdpSocket(const boost::asio::ip::udp::endpoint& endpoint, int receiveBuffer);
    // Sends the UDP port message with one synchronous send.
    void sendUdpPortInfo();

    std::shared_ptr<HandleTCPIP> tcpHandle;
    std::shared_ptr<HandleUDP> udpHandle;
    uint16_t udpPortNumber = kFixedUdpPort;
    std::unique_ptr<GatherBufferVorn<TCPVorn>> current;
    std::unique_ptr<GatherBufferVorn<TCPVorn>> other;
    std::unique_ptr<DatagramIntake> udpIntake;
    std::unique_ptr<TcpReadPool> tcpPool;
};

}  // namespace impl

class IOVorn_TCP : public IODeviceBase {
  public:
    // Connects to the instrument behind `device` (a DeviceID_TCP); throws on any failure of
    // opening, binding, connecting or sending the port message.
    explicit IOVorn_TCP(std::weak_ptr<DeviceID> device,
                        const IOVornSettings& settings = IOVornSettings());
    ~IOVorn_TCP() override;

    IOVorn_TCP(const IOVorn_TCP&) = delete;
    IOVorn_TCP& operator=(const IOVorn_TCP&) = delete;

    // TCP records into `first`, UDP records into `second`; throws QVIOConnectionResetException
    // "TCP receive timeout" / "UDP receive timeout" after a stream's silence.
    void poll(std::vector<Seq_t>& first, std::vector<Seq_t>& second) override;
    IOStatistics getStatistics(IOProtoType_enum type) const override;
    // Gathers up to seven requests per package; an eighth sends the seven first.
    void write(uint32_t address, RequestMode_enum mode, uint32_t count, std::vector<uint8_t>& data,
               uint16_t id) override;
    // Waits for the package sent before, then sends the gathered one (without waiting).
    void flushWrites() override;
    bool isReadIdle() override;
    uint32_t getSerial() const override { return serial_; }
    void keepAlive(bool, uint64_t) override {}
    // Waits on the UDP socket, `wakeDescriptor` and the TCP socket while its receives have room,
    // unless the last poll harvested anything.
    bool waitForInput(int wakeDescriptor, int64_t timeoutNs) override;

    // The host UDP port the instrument streams to.
    uint16_t udpPortNumber() const { return transport_.udpPortNumber; }

  private:
    uint16_t packageCounter_ = 0;
    impl::Interface_TCPIP transport_;
    uint32_t serial_ = 0;
    std::shared_ptr<UdpPort> udpPort_;
    StateEngineRD_Vorn tcpEngine_;
    StateEngineRD_Vorn udpEngine_;
    bool tcpSeen_ = false;
    int64_t tcpTimestamp_ = 0;
    bool udpSeen_ = false;
    int64_t udpTimestamp_ = 0;
    uint16_t tcpCounter_ = 0;
    uint16_t udpCounter_ = 0;
    // TCP step of poll: harvest, decode unless TCP waits for UDP, silence.
    void pollTcp(std::vector<Seq_t>& first);

    // The last poll took in data on either socket: the next may find more without a wait.
    bool active_ = true;
    // What the last wait saw: the TCP socket readable, the UDP socket not.
    bool tcpReadable_ = false;
    bool udpQuiet_ = false;
    int64_t lastTcpHarvest_ = 0;
    int64_t lastTcpQuiet_ = 0;  // a wait last saw the TCP socket not readable
};

}  // namespace talvo
