/*
 * Tests IOKesta_USB against a fake driver that answers every IOCTL through FakeKesta::answer and
 * records each request. Constructing IOKesta_USB runs the whole start-up: timeout and settings
 * requests, identity register reads, draining waiting packages over the read pipe, and sending an
 * empty bitstream. Later tests clear the recorded IOCTLs after construction and then check single
 * requests, the texts thrown when the fake refuses a code, the drain loop, and the programming
 * path, whose status answers FakeKesta hands out in order.
 */
#include "io/IOKesta_USB.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "foundation/QVException.h"
#include "support/ExpectThrow.h"
#include "support/FakeKestaDriver.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

using test::expectThrowText;
using test::FakeIoctl;
using test::FakeKestaDriver;
using Bytes = std::vector<uint8_t>;

// A path identity whose I/O object the test makes itself.
class KestaIdentity : public DeviceID {
  public:
    explicit KestaIdentity(std::u16string path)
        : DeviceID(DeviceUID{1, 1, devicePathIndex(path)}, 1, path) {}
    std::shared_ptr<IODeviceBase> createIO() override { return nullptr; }
    void logDescription() override {}
};

// A Kesta instrument as the driver presents it: register bytes, version bytes, the packages
// waiting, and the configuration status answers in turn (the last one repeats).
struct FakeKesta {
    std::shared_ptr<FakeKestaDriver> driver = std::make_shared<FakeKestaDriver>();
    std::shared_ptr<DeviceID> id = std::make_shared<KestaIdentity>(u"kesta-1");
    // Filled with each register's own index, so the bytes a read returns show which addresses were
    // read.
    Bytes registers = Bytes(256, 0);
    Bytes versionReply{0, 0, 0x11, 0x22, 0x33, 0x44, 0x01, 0x02};
    // Sent back in the high four bits of reply byte 2 of the statistics answer.
    uint8_t pendingPackages = 0;
    std::vector<std::pair<uint8_t, uint16_t>> statuses{{0x80, 0}};  // (flags, count), state 0
    std::vector<uint8_t> busy;  // state byte per status answer (0 when missing)
    std::size_t statusIndex = 0;
    std::map<uint32_t, uint8_t> refuse;  // code -> reply byte 1

    FakeKesta() {
        driver->interfaces = {{u"kesta-1"}};
        for (int i = 0; i < 256; ++i) {
            registers[i] = static_cast<uint8_t>(i);
        }
        // Every IOCTL succeeds at the driver level and returns its full output size; a refusal is
        // expressed only through reply byte 1.
        driver->onIoctl = [this](const FakeIoctl& ioctl, uint8_t* out, uint32_t& returned) {
            Bytes reply(ioctl.outputSize, 0);
            answer(ioctl, reply);
            std::copy(reply.begin(), reply.end(), out);
            returned = ioctl.outputSize;
            return 0;
        };
        // Drain reads complete at once with a package.
        driver->onTransfer = [](test::FakeTransfer& t, uint32_t& transferred) {
            transferred = t.length;
            return 0;
        };
    }

    // Reply bytes not set here stay 0.
    void answer(const FakeIoctl& ioctl, Bytes& reply) {
        auto refused = refuse.find(ioctl.code);
        if (refused != refuse.end()) {
            reply[1] = refused->second;
            return;
        }
        if (ioctl.code == kIoctlGetVersions) {
            reply = versionReply;
        } else if (ioctl.code == kIoctlReadRegister) {
            // input[0] is the byte count and input[1] the start address; the uint8_t cast wraps
            // addresses past 255, and data starts at reply offset 4.
            for (uint8_t i = 0; i < ioctl.input[0]; ++i) {
                reply[4 + i] = registers[static_cast<uint8_t>(ioctl.input[1] + i)];
            }
        } else if (ioctl.code == kIoctlGetStats) {
            reply[2] = static_cast<uint8_t>(pendingPackages << 4);
        } else if (ioctl.code == kIoctlGetConfigStatus) {
            // The index stops at the last answer so it repeats; flags go to byte 2, the count
            // little-endian to bytes 3 and 4, the busy byte to byte 7.
            const std::size_t i = std::min(statusIndex++, statuses.size() - 1);
            reply[2] = statuses[i].first;
            reply[3] = static_cast<uint8_t>(statuses[i].second);
            reply[4] = static_cast<uint8_t>(statuses[i].second >> 8);
            reply[7] = i < busy.size() ? busy[i] : 0;
        }
    }

    // Codes and inputs of all recorded IOCTLs in order, for comparing whole request sequences.
    std::vector<std::pair<uint32_t, Bytes>> sequence() const {
        std::vector<std::pair<uint32_t, Bytes>> out;
        for (const auto& ioctl : driver->ioctls) {
            out.emplace_back(ioctl.code, ioctl.input);
        }
        return out;
    }
};

TEST(IOKestaUsbTest, StartUpSendsTheSequenceAndReadsTheIdentity) {
    FakeKesta kesta;
    // With two packages waiting, the start-up drain has something to read.
    kesta.pendingPackages = 2;
    IOKesta_USB io(kesta.id, kesta.driver);

    const Bytes timeout{0x00, 0x2D, 0x31, 0x01};  // 2000 ms in units of 100 ns
    // The three register reads fetch 4 bytes each at 32, 36 and 40, which supply the serial, the
    // part number and register40.
    const std::vector<std::pair<uint32_t, Bytes>> expected{
        {0x43226024, timeout}, {0x43226028, timeout},
        {0x43226030, {1}},     {0x43226004, {}},
        {0x43226020, {4, 32}}, {0x43226020, {4, 36}},
        {0x43226020, {4, 40}}, {0x4322601C, {1}},
        {0x43226014, {6}},     {0x43226018, {}},
        {0x43226014, {6}},     {0x4322601C, {0}},
        {0x43226030, {0}},     {0x4322600C, {0x00, 0x10, 0x00, 0x01}},
        {0x43226010, {}},
    };
    EXPECT_EQ(kesta.sequence(), expected);
    for (const auto& ioctl : kesta.driver->ioctls) {
        EXPECT_EQ(ioctl.outputSize, 8u);
    }

    // Registers 32 to 35 hold 0x20 to 0x23, read little-endian as 0x23222120; 36 to 39 likewise
    // give 0x27262524.
    EXPECT_EQ(io.getSerial(), 0x23222120u);
    EXPECT_EQ(io.partNumber(), 0x27262524u);
    EXPECT_EQ(io.register40(), (std::array<uint8_t, 4>{40, 41, 42, 43}));
    // versions() places reply bytes 4 and 5 before bytes 2 and 3.
    EXPECT_EQ(io.versions(), (std::array<uint8_t, 4>{0x33, 0x44, 0x11, 0x22}));

    // Two drains of two 512-byte reads, then the empty bitstream.
    EXPECT_EQ(kesta.driver->count(test::kFakeKestaReadPipe), 4u);
    ASSERT_EQ(kesta.driver->count(test::kFakeKestaWritePipe), 1u);
    // The empty bitstream goes out as 4096 zero bytes on the write pipe.
    EXPECT_EQ(kesta.driver->transfers.back().sent, Bytes(4096, 0));
}

TEST(IOKestaUsbTest, RequestsAndTheirInputs) {
    FakeKesta kesta;
    IOKesta_USB io(kesta.id, kesta.driver);
    kesta.driver->ioctls.clear();

    Bytes six(6);
    // Six bytes are fetched as a 4-byte read at 0x10 and a 2-byte read at 0x14; the empty request
    // sends nothing.
    io.readRegister(0x10, six);
    EXPECT_EQ(six, (Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));
    Bytes none;
    io.readRegister(0x10, none);
    io.getStats(0x86);
    io.reset(7);
    io.startProgram(0x12345678, 2);
    // Statistics for pipe 0x86 send 0x06; startProgram sends the three low address bytes
    // little-endian, then the mode, dropping 0x12.
    EXPECT_EQ(kesta.sequence(), (std::vector<std::pair<uint32_t, Bytes>>{
                                    {0x43226020, {4, 0x10}},
                                    {0x43226020, {2, 0x14}},
                                    {0x43226014, {0x06}},
                                    {0x43226008, {7}},
                                    {0x4322600C, {0x78, 0x56, 0x34, 0x02}},
                                }));

    const Version version = io.getVersions();
    // getVersions keeps reply bytes 2 to 5 in order and reads bytes 6 and 7 big-endian as 0x0102.
    EXPECT_EQ(version.bytes, (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(version.number, 0x0102);
}

TEST(IOKestaUsbTest, RefusedRequestsThrowTheirTexts) {
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {kIoctlGetVersions, "The IOCTL for getting the version data failed."},
        {kIoctlReadRegister, "The IOCTL for reading device registers failed."},
        {kIoctlGetStats, "The IOCTL for getting the device statistic failed."},
        {kIoctlVendorReset, "QVIOInternalException"},
    };
    for (const auto& c : cases) {
        FakeKesta kesta;
        // Reply byte 1 set to 1 makes the constructor fail at that request; the driver file must
        // be closed again, so filesAlive is 0.
        kesta.refuse[c.code] = 1;
        expectThrowText<QVIOInternalException>([&] { IOKesta_USB io(kesta.id, kesta.driver); },
                                               c.text);
        EXPECT_EQ(kesta.driver->filesAlive, 0);
    }
}

TEST(IOKestaUsbTest, DrainStopsAtTheFirstReadTimeout) {
    FakeKesta kesta;
    IOKesta_USB io(kesta.id, kesta.driver);
    kesta.pendingPackages = 3;
    int reads = 0;
    // Each read returns a full package; the second returns 121, which ends the drain without an
    // error.
    kesta.driver->onTransfer = [&reads](test::FakeTransfer& t, uint32_t& transferred) {
        ++reads;
        transferred = t.length;
        return reads == 2 ? 121 : 0;
    };
    io.drainReads();
    EXPECT_EQ(reads, 2);

    kesta.pendingPackages = 0;
    // With no packages waiting, no read is made.
    io.drainReads();
    EXPECT_EQ(reads, 2);

    kesta.pendingPackages = 1;
    // Any other read error is thrown.
    kesta.driver->onTransfer = [](test::FakeTransfer&, uint32_t&) { return 31; };
    EXPECT_THROW(io.drainReads(), QVIOInternalException);
}

class KestaProgramTest : public ::testing::Test {
  protected:
    // Construction consumes status answers and records IOCTLs, so both are reset before each test;
    // the bitstream is 100 bytes of 0xAB.
    KestaProgramTest() : io(kesta.id, kesta.driver) {
        kesta.driver->ioctls.clear();
        kesta.statusIndex = 0;
        bitstream.data.assign(100, 0xAB);
    }

    // Counts write-pipe transfers whose bytes differ from the bitstream, such as the zero fills.
    std::size_t zeroWrites() const {
        std::size_t count = 0;
        for (const auto& t : kesta.driver->transfers) {
            if (t.pipe == test::kFakeKestaWritePipe && t.sent != bitstream.data) {
                ++count;
            }
        }
        return count;
    }

    FakeKesta kesta;
    IOKesta_USB io;
    Bitstream bitstream;
};

TEST_F(KestaProgramTest, UnfinishedConfigurationFailsOnlyForModesOtherThanOne) {
    // Flags 0x00 pass in mode 1 but fail mode 2; flags 0x80 let mode 2 pass.
    kesta.statuses = {{0x00, 0}};
    io.program(bitstream, 1, 0);
    expectThrowText<QVIOProgramFailedException>([&] { io.program(bitstream, 2, 0); },
                                                "QVIOProgramFailedException");
    kesta.statuses = {{0x80, 0}};
    io.program(bitstream, 2, 0);
}

TEST_F(KestaProgramTest, StatusLoopFillsWhileBusy) {
    // While the busy byte is 2, each status answer's count brings a zero write: 3000 gives 1024
    // bytes and 200 gives 200; the third answer ends the loop after three status requests.
    kesta.statuses = {{0x00, 3000}, {0x00, 200}, {0x80, 0}};
    kesta.busy = {0x02, 0x02, 0x00};
    const std::size_t before = kesta.driver->transfers.size();
    io.program(bitstream, 2, 0);
    ASSERT_EQ(kesta.driver->transfers.size(), before + 3);
    EXPECT_EQ(kesta.driver->transfers[before].sent, bitstream.data);
    EXPECT_EQ(kesta.driver->transfers[before + 1].sent, Bytes(1024, 0));
    EXPECT_EQ(kesta.driver->transfers[before + 2].sent, Bytes(200, 0));
    EXPECT_EQ(kesta.statusIndex, 3u);
}

TEST_F(KestaProgramTest, RetriesAreBounded) {
    test::LogCapture log;
    kesta.statuses = {{0x00, 0}};
    // Flags 0 make each pass log the missing INIT bit and retry: kProgramRetries resets with input
    // 1 and one start more than the retries, then the failure is thrown.
    expectThrowText<QVIOProgramFailedException>([&] { io.program(bitstream, 2, 1); },
                                                "QVIOProgramFailedException");
    EXPECT_EQ(log.count("Detected a missing CONFIG_STATUS_BIT_INIT which indicates a CRC error "
                        "during programming (PIC flags 0x00). Will retry calibration."),
              static_cast<std::size_t>(kProgramRetries));
    std::size_t resets = 0;
    std::size_t starts = 0;
    for (const auto& ioctl : kesta.driver->ioctls) {
        resets += ioctl.code == kIoctlReset && ioctl.input == Bytes{1};
        starts += ioctl.code == kIoctlStartProgram;
    }
    EXPECT_EQ(resets, static_cast<std::size_t>(kProgramRetries));
    EXPECT_EQ(starts, static_cast<std::size_t>(kProgramRetries) + 1);

    // With the INIT bit the next pass runs without retry: mode 1 then ends quietly.
    kesta.driver->ioctls.clear();
    // statusIndex is reset as well, so the first answer, now carrying CONFIG_STATUS_BIT_INIT, is
    // used again.
    kesta.statuses = {{CONFIG_STATUS_BIT_INIT, 0}};
    kesta.statusIndex = 0;
    io.program(bitstream, 1, 1);
    starts = 0;
    for (const auto& ioctl : kesta.driver->ioctls) {
        starts += ioctl.code == kIoctlStartProgram;
    }
    EXPECT_EQ(starts, 2u);
}

TEST_F(KestaProgramTest, FailingStatusRequestFailsTheProgramming) {
    test::LogCapture log;
    // A refused status request after the bitstream is logged and turned into a programming failure
    // even in mode 1.
    kesta.refuse[kIoctlGetConfigStatus] = 1;
    expectThrowText<QVIOProgramFailedException>([&] { io.program(bitstream, 1, 0); },
                                                "QVIOProgramFailedException");
    EXPECT_TRUE(log.contains("getConfigStatus after programming failed."));
}

}  // namespace
}  // namespace talvo
