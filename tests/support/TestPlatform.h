#pragma once
// A small instrument model for tests of the device thread, end to end too: the Selvane
// platform's feature list and constants with a node tree of its own, made of the kinds of node
// the device loop treats differently. Paths below /DEV<serial>:
//   /REGS/0, /REGS/1, /REGS/2     u32 registers at 0x100, 0x104, 0x108, one value per block
//                                 each (2 runs `onChange`)
//   /REGS/FREQ                    double register at 0x110
//   /REGS/READONLY                read-only u32 at 0x120
//   /REGS/WRITEONLY               write-only u32 at 0x124
//   /REGS/VECTOR                  vector at 0x140 (no read-back)
//   /REGS/PROBE                   u32 at 0x130 answered by a sample request
//   /RAW/REGS/0                   u32 at 0x200
//   /RAW/CALIBRATION/0            u32 at 0x300
//   /STATUS/FLAGS/BINARY          u32 at the STATUS block's base address
//   /RAW/SCALING/DEMODS           demodulator scaling at the DEMODRNG block's base address
//   /DEMODS/n/SAMPLE              sample node of demodulator n < DEMOD count, at 0xF0000000 + n
//   /SERVER/REFRESHES             server-held count of refresh calls (a source node)
//   and the 19 statistics nodes of the data loop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "devices/DeviceSelvane.h"
#include "support/SimWire.h"

namespace talvo {
struct ServerOptions;
}

namespace talvo::test {

constexpr uint32_t kTestStatusAddress = 0x1200;
constexpr uint32_t kTestScalingAddress = 0x1300;
constexpr uint32_t kTestRefreshesAddress = 0xF0009000;
constexpr uint32_t kTestModuleSampleAddress = 0xF01000F8;

class TestPlatform : public DeviceSelvaneBase {
  public:
    TestPlatform(std::shared_ptr<DeviceID> id, GlobalState* state);

    void registerNodes(ServerNodeHost& impl) override;
    // Counts the calls in /SERVER/REFRESHES; throws what `onRefresh` throws.
    void refresh(uint64_t timestamp) override;

    // Change callback of /REGS/2 and extra work of refresh; both run on the device thread.
    std::function<void(NodeBase&)> onChange;
    std::function<void()> onRefresh;
    std::atomic<int> refreshes{0};

  private:
    std::shared_ptr<NodeBase> refreshCount_;
};

// The feature list of the test platform, `length` bytes (zero-padded after the records):
// FW_VER `firmware`, VERSION, DEV_SFC 0, DEMOD with `demods` instances, STATUS, DEMODRNG.
std::vector<uint8_t> testPlatformFeatures(uint32_t firmware = 38985, uint32_t demods = 4,
                                          std::size_t length = 3200);
std::vector<SimFeatureRecord> testPlatformFeatureRecords(uint32_t firmware, uint32_t demods);

// The demodulator whose streamed sample (simStreamedSample: frequency word 1000 + demodulator)
// the sample node holds as its current value; -1 for a node without a sample.
int streamedDemodOf(const NodeBase& node);

// A platform factory of the device implementation that always makes a TestPlatform; `made`
// (when given) receives it.
std::function<std::shared_ptr<DeviceBase>(std::shared_ptr<DeviceID>, GlobalState*,
                                          const ServerOptions&)>
testPlatformFactory(std::shared_ptr<TestPlatform>* made = nullptr);

}  // namespace talvo::test
