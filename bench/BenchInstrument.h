#pragma once
// A bench instrument for the device-thread benchmarks: an I/O object that writes nowhere and
// serves the test platform's feature list while the device connects, and an identity that hands
// it to the device. A benchmark's I/O derives from BenchIO and fills poll (and, for a thread that
// waits for input, waitForInput).
#include <cstdint>
#include <memory>
#include <vector>

#include "io/DeviceID.h"
#include "io/IODeviceBase.h"
#include "support/TestPlatform.h"

namespace talvo::bench {

class BenchIO : public IODeviceBase {
  public:
    explicit BenchIO(uint32_t demods) : features_(test::testPlatformFeatures(38985, demods)) {}

    // The first poll's answer: the whole feature list in one block. False once it was served.
    bool serveFeatures(std::vector<Seq_t>& first) {
        if (featuresServed_) {
            return false;
        }
        Seq_t block;
        block.data = features_.data();
        block.length = features_.size();
        block.flags = kSeqFlagLastBlock;
        first.push_back(block);
        featuresServed_ = true;
        return true;
    }

    IOStatistics getStatistics(IOProtoType_enum) const override { return {}; }
    void write(uint32_t, RequestMode_enum, uint32_t, std::vector<uint8_t>&, uint16_t) override {}
    void flushWrites() override {}
    bool isReadIdle() override { return true; }
    uint32_t getSerial() const override { return 1234; }
    void keepAlive(bool, uint64_t) override {}

  private:
    std::vector<uint8_t> features_;
    bool featuresServed_ = false;
};

// Instrument 1234 on the network, whose I/O is `IO`.
template <typename IO>
class BenchDeviceID : public DeviceID {
  public:
    BenchDeviceID() : DeviceID(DeviceUID{2, 2, 1234}, 2) { info.serial = 1234; }
    std::shared_ptr<IODeviceBase> createIO() override { return io; }
    void logDescription() override {}
    std::shared_ptr<IO> io = std::make_shared<IO>();
};

}  // namespace talvo::bench
