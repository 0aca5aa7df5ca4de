/*
 * Checks IODXL_PCIE against a fake PCIe driver: how write and read requests are packed into
 * packages, when packages are handed over, that refused requests leave no trace, the keep-alive
 * limit, and double-buffered polling of device reads. Writes accumulate into a package that
 * flushWrites, or a full package, hands to the driver, which records each sent buffer for
 * byte-level checks. As the expected bytes show, a package has a 20-byte header with its word
 * count at offset 4 and its counter at offset 16, followed by 12-byte block headers and data.
 */
#include "io/IODXL_PCIE.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/QVException.h"
#include "support/DevicePackets.h"
#include "support/ExpectThrow.h"
#include "support/FakePcieDriver.h"
#include "support/LogCapture.h"
#include "support/PathIdentity.h"

namespace talvo {
namespace {

using test::expectThrowText;
using Bytes = std::vector<uint8_t>;

// Bulk write with the plain write bit added; a full 960-byte package carries no mode bits in its
// address, while shorter ones keep them.
constexpr auto kBulkWrite2 = static_cast<RequestMode_enum>(REQUEST_BULKWRITE | REQUEST_WRITE);

using test::FakePcieDriver;

class PcieTest : public ::testing::Test {
  protected:
    // Each call opens a new instance on the same fake driver, so two devices' state can be
    // compared.
    std::unique_ptr<IODXL_PCIE> open() { return std::make_unique<IODXL_PCIE>(id, driver); }

    std::shared_ptr<FakePcieDriver> driver = std::make_shared<FakePcieDriver>();
    std::shared_ptr<DeviceID> id = std::make_shared<test::PathIdentity>(u"pcie-0", 8, 4);
    std::vector<Seq_t> out;
    std::vector<Seq_t> second;
};

TEST(PcieSystemTest, NoDeviceIsListedOrOpened) {
    test::LogCapture log;
    // Without a driver passed in, no device is found; the constructor throws, the handle release
    // is still logged with -1 and the destructor message is not.
    Interface_DXLPCIE pcie;
    EXPECT_TRUE(pcie.getDeviceList().empty());
    auto id = std::make_shared<test::PathIdentity>(u"pcie-0", 8, 4);
    expectThrowText<QVIOInternalException>(
        [&] { IODXL_PCIE io(id); },
        "The specified device could not be found. Was it disconnected meanwhile?");
    EXPECT_TRUE(log.contains("Will open PCIe device."));
    EXPECT_FALSE(log.contains("IODXL_PCIE destructed"));
    EXPECT_TRUE(log.contains("Releasing PCIe handle. -1"));
}

TEST_F(PcieTest, PlainRequestsPackExactly) {
    auto io = open();
    Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
    // Becomes a block of id 5 and 2 words, with the address 0x1000 carrying 0x02 in its low bits
    // as the expected bytes show.
    io->write(0x1000, REQUEST_WRITE, 0, data, 5);
    Bytes none;
    io->write(0, REQUEST_READ, 800, none, 6);
    io->flushWrites();
    ASSERT_EQ(driver->sent.size(), 1u);
    // Package 0 counts 5 words (a 12-byte block header plus 8 bytes); package 1 counts 3 words for
    // its 12-byte read block, whose length 800 appears as 0x20, 0x03, and its counter at offset 16
    // is 1.
    const Bytes expected{
        0x47, 0x5A, 0, 0, 5,    0,    0, 0, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // package 0
        5,    0,    0, 0, 2,    0,    0, 0, 0x02, 0x10, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,  // block
        0x47, 0x5A, 0, 0, 3,    0,    0, 0, 0,    0,    0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // package 1
        6,    0,    0, 0, 0x20, 0x03, 0, 0, 3,    0,    0, 0,  // read of 800
    };
    EXPECT_EQ(driver->sent[0], expected);
    io->flushWrites();  // nothing packed: nothing handed over
    EXPECT_EQ(driver->sent.size(), 1u);
}

TEST_F(PcieTest, LongWriteGoesOutIn960BytePackages) {
    auto io = open();
    // 2000 bytes split as 960 + 960 + 80; the two full packages are handed over during write, the
    // 80-byte rest only by flushWrites.
    Bytes data = test::countingBytes(2000);
    io->write(0x4000, kBulkWrite2, 0, data, 9);
    ASSERT_EQ(driver->sent.size(), 2u);  // flushed after the first two packages only
    io->flushWrites();
    ASSERT_EQ(driver->sent.size(), 3u);
    const struct {
        std::size_t bytes;
        uint32_t address;
    } packages[] = {{960, 0x4000}, {960, 0x4000 + 960}, {80, 0x4000 + 1920}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Bytes& p = driver->sent[i];
        ASSERT_EQ(p.size(), 32 + packages[i].bytes);
        // Each header counts the data words plus the 3 block-header words, e.g. 960 / 4 + 3 = 243,
        // and the address advances by 960 per package.
        EXPECT_EQ(loadLE<uint32_t>(&p[4]), packages[i].bytes / 4 + 3);
        EXPECT_EQ(loadLE<uint16_t>(&p[16]), i);
        EXPECT_EQ(loadLE<uint32_t>(&p[24]), packages[i].bytes / 4);
        EXPECT_EQ(loadLE<uint32_t>(&p[28]), packages[i].address);  // no mode bits
        EXPECT_EQ(Bytes(p.begin() + 32, p.end()),
                  Bytes(data.begin() + 960 * i, data.begin() + 960 * i + packages[i].bytes));
    }
}

TEST_F(PcieTest, ShortLongWriteIsPaddedWithAWarning) {
    test::LogCapture log;
    auto io = open();
    Bytes data = test::countingBytes(10, 1);
    // 10 bytes are padded to 12 in the caller's own vector with two zero bytes, and 0x100 becomes
    // 0x102 with the mode bits.
    io->write(0x100, kBulkWrite2, 0, data, 1);
    EXPECT_TRUE(log.contains("data length 10 not a multiple of 32bit words, rounding to 12"));
    EXPECT_EQ(data.size(), 12u);
    io->flushWrites();
    const Bytes& p = driver->sent.at(0);
    EXPECT_EQ(loadLE<uint32_t>(&p[28]), 0x102u);  // below 960 bytes the mode bits stay
    EXPECT_EQ(Bytes(p.end() - 2, p.end()), (Bytes{0, 0}));

    Bytes empty;
    // An empty bulk write still sends the 20-byte package header and the 12-byte block header, 32
    // bytes.
    io->write(0x200, REQUEST_BULKWRITE, 0, empty, 2);
    io->flushWrites();
    EXPECT_EQ(driver->sent.at(1).size(), 32u);
}

TEST_F(PcieTest, RefusedWritesLeaveNothingBehind) {
    // With a write capacity of 100, 72 data bytes pack into 104 sent bytes (20 + 12 + 72) while 76
    // are refused; 6 bytes, not whole words, are refused for a plain write.
    driver->opened.writeCapacity = 100;
    auto io = open();
    Bytes fits(72, 1);
    Bytes tooLong(76, 1);
    Bytes broken(6, 1);
    expectThrowText<QVIOException>([&] { io->write(0, REQUEST_WRITE, 0, tooLong, 1); },
                                   "Write buffer overflow.");
    EXPECT_THROW(io->write(0, REQUEST_WRITE, 0, broken, 1), QVIOInternalException);
    io->write(0, REQUEST_WRITE, 0, fits, 1);
    io->flushWrites();
    ASSERT_EQ(driver->sent.size(), 1u);
    EXPECT_EQ(driver->sent[0].size(), 104u);
    EXPECT_EQ(loadLE<uint16_t>(&driver->sent[0][16]), 0);  // the refused ones took no counter
}

TEST_F(PcieTest, EighthUnchangedKeepAliveThrows) {
    auto io = open();
    // The first call stores 5 and the next seven return quietly, so the ninth call, the eighth
    // without change, throws.
    for (int i = 0; i < 8; ++i) {
        io->keepAlive(true, 5);  // the first stores 5, seven more return
    }
    expectThrowText<QVException>(
        [&] { io->keepAlive(true, 5); },
        "PCIe connection was terminated by the device. No timestamp change observed for 8s");

    auto other = open();
    other->keepAlive(true, 5);
    // A changed value restarts the count: after 6 is stored, seven repeats pass and the eighth
    // throws.
    other->keepAlive(true, 6);
    for (int i = 0; i < 7; ++i) {
        other->keepAlive(true, 6);
    }
    EXPECT_THROW(other->keepAlive(true, 6), QVException);
}

TEST_F(PcieTest, PollAlternatesTheReadBuffers) {
    auto io = open();
    // The first poll asks buffer 0 for a read, counted as one pending and one processing transfer;
    // nothing has arrived yet.
    io->poll(out, second);
    ASSERT_EQ(driver->requested.size(), 1u);
    EXPECT_EQ(io->getStatistics(IOPROTO_TCP).pending, 1u);
    EXPECT_EQ(io->getStatistics(IOPROTO_TCP).processing, 1u);
    EXPECT_TRUE(out.empty());

    io->poll(out, second);  // buffer 0's read still runs
    EXPECT_EQ(driver->requested.size(), 1u);

    // A device package with one block of id 3 and 8 bytes; once filled into the first request, the
    // next poll returns it and buffer 1 requests the next read.
    const Bytes package = test::devicePackage(0, 100, 0, {{3, 0, 0x1001, Bytes(8, 0x5A)}});
    FakePcieDriver::fill(*driver->requested[0], package);
    io->poll(out, second);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 3);
    EXPECT_EQ(Bytes(out[0].data, out[0].data + out[0].length), Bytes(8, 0x5A));
    ASSERT_EQ(driver->requested.size(), 2u);  // buffer 1 asked for the next read
    EXPECT_TRUE(io->isReadIdle());
}

}  // namespace
}  // namespace talvo
