// link: talvo_io
// IOVorn_USB::poll on one core over a stand-in USB layer whose bulk reads complete with the next
// 16 KiB of a continuous stream of demodulator packages (the reads cut packages and blocks
// anywhere). Reported: decoded payload bytes per second, the figure the device thread can take
// from a Vorn instrument; a high-speed USB link carries about 40 MB/s. Beside it, the same
// stream's reads copied with memcpy, the cost of the stand-in's own filling.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "io/DeviceWire.h"
#include "io/IOVorn_USB.h"

namespace {

using namespace talvo;

constexpr std::size_t kBlocksPerPackage = 8;
constexpr std::size_t kDemodWords = 40;
constexpr std::size_t kPackages = 4000;
constexpr std::size_t kRead = 16384;

// Command-stream packages of eight demodulator blocks each, written with the wire encoders.
// Time stamps lie so far apart that the stream's first package, met again after the last,
// counts as a new start.
std::vector<uint8_t> demodStream() {
    constexpr std::size_t kBlockBytes = kBlockHeaderSize + 4 * kDemodWords;
    constexpr std::size_t kPackageBytes =
        kSyncSize + kPackageHeaderSize + kBlocksPerPackage * kBlockBytes;
    std::vector<uint8_t> d(kPackages * kPackageBytes);
    for (std::size_t p = 0; p < kPackages; ++p) {
        uint8_t* package = d.data() + p * kPackageBytes;
        encodePackageHeader(package, static_cast<uint32_t>(kBlocksPerPackage * (3 + kDemodWords)),
                            static_cast<uint16_t>(p), 0, 1000 + p * 60000000ull);
        for (std::size_t b = 0; b < kBlocksPerPackage; ++b) {
            uint8_t* block = package + kSyncSize + kPackageHeaderSize + b * kBlockBytes;
            encodeRequestHeader(block, 0xC000 + static_cast<uint32_t>(b) * 0x100, 0, 0,
                                4 * kDemodWords, 0, static_cast<uint16_t>(b));
            for (std::size_t w = 0; w < kDemodWords; ++w) {
                storeLE<uint32_t>(block + kBlockHeaderSize + 4 * w,
                                  static_cast<uint32_t>(p * 977 + w * 13 + b));
            }
        }
    }
    return d;
}

// Fills reads from the stream, round and round.
struct StreamSource {
    std::vector<uint8_t> stream = demodStream();
    std::size_t offset = 0;

    void fill(uint8_t* out, std::size_t n) {
        while (n > 0) {
            const std::size_t part = std::min(n, stream.size() - offset);
            std::memcpy(out, stream.data() + offset, part);
            out += part;
            n -= part;
            offset = (offset + part) % stream.size();
        }
    }
};

struct Running {
    uint8_t* data;
    uint32_t length;
    std::shared_ptr<OverlappedEvent> event;
};

// The stand-in USB device: reads complete when events are handled, control requests report a
// ready instrument, writes complete at once.
class StreamDevice : public UsbDevice {
  public:
    explicit StreamDevice(StreamSource& source) : source_(source) {}

    int waitEvent(const OverlappedEvent&, std::chrono::milliseconds) override {
        handleReadyEvents();
        return 0;
    }
    int cancelIo(const OverlappedEvent*) override {
        for (auto& r : running_) {
            r.event->complete(995, 0, 995);
        }
        running_.clear();
        return 0;
    }
    int querySpeed(uint8_t& speed) override {
        speed = 3;
        return 0;
    }
    int setRawIo(uint8_t) override { return 0; }
    int maximumTransferSize(uint8_t, uint32_t& bytes) override {
        bytes = 1u << 24;
        return 0;
    }
    int setAutoClearStall(uint8_t) override { return 0; }
    int queryInterfaceSettings(uint8_t, uint8_t& count) override {
        count = 0;
        return 0;
    }
    int queryPipe(uint8_t, uint8_t, UsbPipeInfo&) override { return 0; }
    int controlTransfer(const UsbSetupPacket& setup, uint8_t* data,
                        uint32_t& transferred) override {
        std::memset(data, 0, setup.length);
        if (setup.length >= 3) {
            data[2] = 6;  // information level: ready
        }
        transferred = setup.length;
        return 0;
    }
    int startBulk(uint8_t pipe, uint8_t* data, uint32_t length,
                  const std::shared_ptr<OverlappedEvent>& event, uint32_t& transferred) override {
        if ((pipe & 0x80) == 0) {
            transferred = length;
            return 0;
        }
        running_.push_back({data, length, event});
        return 997;
    }
    int abortPipe(uint8_t) override { return cancelIo(nullptr); }
    void handleReadyEvents() override {
        for (auto& r : running_) {
            source_.fill(r.data, r.length);
            r.event->complete(0, r.length, 0);
        }
        running_.clear();
    }

  private:
    StreamSource& source_;
    std::deque<Running> running_;
};

class StreamDevices : public UsbDeviceSet {
  public:
    explicit StreamDevices(StreamSource& source) : source_(source) {}
    int interfacePath(uint32_t index, std::u16string& path) override {
        if (index > 0) {
            return platform::winerror::kNoMoreItems;
        }
        path = u"usb-1-1:0";
        return 0;
    }
    std::unique_ptr<UsbDevice> open(uint32_t) override {
        return std::make_unique<StreamDevice>(source_);
    }

  private:
    StreamSource& source_;
};

class StreamBackend : public UsbBackend {
  public:
    std::unique_ptr<UsbDeviceSet> presentInterfaces(const UsbGuid&) override {
        return std::make_unique<StreamDevices>(source);
    }
    StreamSource source;
};

class BenchIdentity : public DeviceID {
  public:
    BenchIdentity() : DeviceID(DeviceUID{1, 2, devicePathIndex(u"usb-1-1:0")}, 2, u"usb-1-1:0") {}
    std::shared_ptr<IODeviceBase> createIO() override { return nullptr; }
    void logDescription() override {}
};

void VornUsbPoll(benchmark::State& state) {
    auto backend = std::make_shared<StreamBackend>();
    auto id = std::make_shared<BenchIdentity>();
    IOVorn_USB io(id, backend);
    std::vector<Seq_t> out;
    std::vector<Seq_t> second;
    out.reserve(256);
    uint64_t decoded = 0;
    for (auto _ : state) {
        io.poll(out, second);
        for (const Seq_t& seq : out) {
            decoded += seq.length;
        }
        out.clear();
    }
    state.SetBytesProcessed(static_cast<int64_t>(decoded));
    state.counters["lost_packages"] =
        static_cast<double>(io.getStatistics(IOPROTO_TCP).packageLossCounter);
}
BENCHMARK(VornUsbPoll);

void StreamFillMemcpy(benchmark::State& state) {
    StreamSource source;
    std::vector<uint8_t> read(kRead);
    for (auto _ : state) {
        source.fill(read.data(), read.size());
        benchmark::DoNotOptimize(read.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRead));
}
BENCHMARK(StreamFillMemcpy);

}  // namespace
