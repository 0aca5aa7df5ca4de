// link: talvo_io
// Any USB device answers the enumeration's descriptor requests: its BOS descriptor and the MS OS
// 2.0 descriptor set it announces. The first input byte splits the rest into the two answers;
// the enumeration's path through a device is run over them, and every GUID found must be one
// the set names as text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "io/MsOs20Descriptor.h"

namespace {

class BytesReader : public talvo::UsbDescriptorReader {
  public:
    BytesReader(std::vector<uint8_t> bos, std::vector<uint8_t> set)
        : bos_(std::move(bos)), set_(std::move(set)) {}
    uint16_t usbVersion() override { return 0x0210; }
    bool readBos(std::vector<uint8_t>& bos) override {
        bos = bos_;
        return !bos.empty();
    }
    bool readMsOs20Set(uint8_t, uint16_t length, std::vector<uint8_t>& set) override {
        set.assign(set_.begin(), set_.begin() + std::min<std::size_t>(length, set_.size()));
        return !set.empty();
    }

  private:
    std::vector<uint8_t> bos_;
    std::vector<uint8_t> set_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t split = std::min<std::size_t>(data[0], size - 1);
    std::vector<uint8_t> bos(data + 1, data + 1 + split);
    std::vector<uint8_t> set(data + 1 + split, data + size);

    talvo::findMsOs20Set(bos.data(), bos.size());
    for (const auto& named : talvo::parseMsOs20InterfaceGuids(set.data(), set.size())) {
        if (named.firstInterface < -1 || named.firstInterface > 255) {
            std::abort();
        }
    }
    BytesReader reader(bos, set);
    const auto named = talvo::readInterfaceGuids(reader);
    for (const auto& entry : named) {
        if (entry.firstInterface < 0) {
            std::abort();
        }
        const auto interfaces = talvo::interfacesNaming(named, entry.guid);
        if (interfaces.empty()) {
            std::abort();
        }
    }
    return 0;
}
