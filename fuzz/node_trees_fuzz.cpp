// link: talvo_devices talvo_test_support
// The node trees come from the instrument's feature list: a list built from the fuzzer's bytes
// (blocks, counts, strides, versions, missing blocks) is registered on both platforms. Either
// the connect fails with an exception of the QVException family, or the tree is bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "devices/DeviceDrumel.h"
#include "devices/DeviceSelvane.h"
#include "foundation/QVException.h"
#include "nodes/DeviceTexts.h"
#include "nodes/GlobalState.h"
#include "support/FakePlatform.h"

namespace {

// Block names the input picks from; a block's index also sets its base address (0x10000 times the
// index) in the payload record.
const char* const kBlocks[] = {
    "OUTMUX",   "AUXADC",   "AUXADCDA", "AUXDAC",   "HFIN",     "HFADCIO",  "HFOUT",    "PID",
    "PID_DAT",  "MOD",      "BOX",      "BOX_DAT",  "BOX_RNG",  "EXTREF",   "PLL",      "AWG",
    "AWGTRIG",  "AWGATRIG", "AWGSWEEP", "AWGDAT",   "OUTPFA",   "OPFA_DAT", "INPFA",    "IPFA_DAT",
    "LOG_DAT",  "COM_ETH",  "COM",      "XYAU",     "XYAU_DAT", "RTAU",     "RTAU_DAT", "OSC",
    "DEMOD",    "DEMODDAT", "TRIGIN",   "TRIGOUT",  "AUXDIO",   "AUXDIODA", "AUXINCAL", "AUXOUTCA",
    "SYSMON",   "SCOPE",    "SCOPEDAT", "HFOUTCAL", "HFINCAL",  "DEBUG",    "STATUS",   "SYSTEM",
    "CALIB",    "DEMODRNG", "PID_RNG",  "SFC",      "PROPERTY", "BIT",      "BIT_VEC",  "FEATURES",
    "PRESET",   "PRESETS",  "BIST",     "CURRIN",   "SCSTR",    "SCSTRDAT", "BISTCAL",  "CURRICAL",
    "AUXINRNG", "CNT",      "CNT_DAT",  "IMPED",    "IMPEDVEC", "DEV_SFC"};
constexpr std::size_t kBlockCount = sizeof(kBlocks) / sizeof(kBlocks[0]);

// Reads up to `bytes` bytes little-endian and stops early at the end of input, so missing bytes
// count as zero. For example, 0x34 0x12 with bytes = 2 gives 0x1234.
uint32_t take(const uint8_t*& data, std::size_t& size, std::size_t bytes) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < bytes && size > 0; ++i, --size)
        value |= static_cast<uint32_t>(*data++) << (8 * i);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace talvo;
    // Every list starts with the FW_VER words record, whatever the input holds.
    std::vector<test::SimFeatureRecord> records = {test::simFeatureWords("FW_VER", {38985})};
    // Each 7 bytes: block, count (a high bit gives a large count), stride, version.
    while (size >= 7) {
        // Each loop pass takes exactly 1 + 2 + 2 + 2 = 7 bytes, and the loop only runs with at
        // least 7 left, so no field is cut short.
        const uint32_t block = take(data, size, 1) % kBlockCount;
        const uint32_t rawCount = take(data, size, 2);
        // With bit 15 set the count is shifted up to a large value, e.g. 0x8001 gives 0x8001000;
        // otherwise it is 0 to 5.
        const uint32_t count = rawCount & 0x8000 ? rawCount << 12 : rawCount % 6;
        // The stride is always a multiple of 4: a raw 3 gives 12.
        const uint32_t stride = take(data, size, 2) * 4;
        const uint16_t version = static_cast<uint16_t>(take(data, size, 2));
        // DEV_SFC gets a words record holding the raw 16-bit count instead of a payload record.
        if (std::string(kBlocks[block]) == "DEV_SFC") {
            records.push_back(test::simFeatureWords("DEV_SFC", {rawCount}));
        } else {
            records.push_back(
                test::simFeaturePayload(kBlocks[block], 0x10000 * block, stride, count, version));
        }
    }
    const std::vector<uint8_t> list = test::simEncodeFeatureList(records);
    // The one encoded list is parsed once per family, each with its own fresh state, device and
    // host.
    for (uint16_t family : {kFamilyVorn, kFamilyPell}) {
        GlobalState state;
        auto id = std::make_shared<test::TestDeviceID>(2, family, 1234);
        std::shared_ptr<DeviceBase> device;
        if (family == kFamilyPell) {
            device = std::make_shared<DeviceDrumel>(id, &state,
                                                    std::make_shared<test::RecordingDrumelLink>());
        } else {
            device = std::make_shared<DeviceSelvane>(id, &state);
        }
        device->setSerial(1234);
        test::RecordingNodeHost host;
        try {
            device->parseFeatureList(list);
            device->registerNodes(host);
        } catch (const QVException&) {
            // A QVException skips the size bound for that family only.
            continue;
        }
        // The tree may hold at most the table limit plus the member count of DeviceDrumel.
        if (device->nodes.size() > kMaxTableNodes + DeviceDrumel::kMemberCount)
            std::abort();
    }
    return 0;
}
