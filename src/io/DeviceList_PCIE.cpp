/*
 * Lists Pell instruments on PCIe and reads each one's feature list into a DeviceInfo. update gives
 * impl::updatePathDevices callbacks that create a DeviceID_DXLPCIE per driver path and call
 * identify. identify wraps getDeviceInfo and turns a QVIOException into false. getDeviceInfo opens
 * a fresh I/O object through the identity, requests the feature list and polls for address-0
 * blocks. It then hands the bytes to pcieDeviceInfo, which reads tags from a FeatureListPell.
 */
#include "io/DeviceList_PCIE.h"

#include <thread>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/IODXL_PCIE.h"
#include "io/PathDeviceList.h"
#include "nodes/FeatureList.h"

namespace talvo {

namespace {

// The first word of the tag's record, or 0 (a missing tag is logged by the look-up).
uint32_t firstWord(const FeatureList& list, const char* tag) {
    const FeatureEntry& entry = list.getFeature(tag);
    // A tag whose record holds no words also yields 0.
    return entry.words.empty() ? 0 : entry.words.front();
}

}  // namespace

DeviceInfo pcieDeviceInfo(const uint8_t* featureList, std::size_t length) {
    const FeatureListPell list(featureList, length);
    DeviceInfo info(4);
    info.deviceType = firstWord(list, "DEV_TYPE");
    info.serial = firstWord(list, "DEVICEID");
    const uint32_t interfaces = firstWord(list, "INTERFAC");
    // INTERFAC packs two masks into one word: 0x00030001 gives available 1 and active 3.
    info.available = static_cast<uint8_t>(interfaces & 0xFF);
    info.active = static_cast<uint8_t>((interfaces >> 16) & 0xFF);
    const uint32_t firmware = firstWord(list, "FW_VER");
    info.fwRev = revisionNumber(firmware);
    info.fwFactory = revisionIsFactory(firmware);
    const uint32_t hardware = firstWord(list, "VERSION");
    info.hwRev = revisionNumber(hardware);
    info.hwFactory = revisionIsFactory(hardware);
    info.minServVer = firstWord(list, "SERV_VER");
    info.sfc = list.optionWord();
    info.infoVersion = 0;
    // Counted in whole words; 3200 bytes give 800.
    info.flLength = static_cast<uint32_t>(length / 4);
    return info;
}

DeviceID_DXLPCIE::DeviceID_DXLPCIE(const std::u16string& path, std::shared_ptr<PcieDriverPort> port)
    : DeviceID(DeviceUID{8, 4, devicePathIndex(path)}, 4, path), port_(std::move(port)) {}

std::shared_ptr<IODeviceBase> DeviceID_DXLPCIE::createIO() {
    std::shared_ptr<DeviceID> self = shared_from_this();
    return std::make_shared<IODXL_PCIE>(self, port_);
}

void DeviceID_DXLPCIE::logDescription() {
    QV_LOG(debug) << "Device serial " << getSerial() << ", version " << unsigned(info.infoVersion);
}

DeviceList_PCIE::DeviceList_PCIE(std::shared_ptr<PcieDriverPort> port, Sleep sleep)
    : DeviceListBase(8, 4),
      port_(std::move(port)),
      pcieInterface_(std::make_shared<Interface_DXLPCIE>(port_)),
      sleep_(sleep ? std::move(sleep)
                   : Sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })) {
    if (!port_->hasDriver()) {
        QV_LOG(warning) << "This system has no PCIe driver: no PCIe instrument will be listed.";
    }
}

DeviceInfo DeviceList_PCIE::getDeviceInfo(const std::shared_ptr<DeviceID>& id) {
    std::shared_ptr<IODeviceBase> io = id->createIO();
    std::vector<uint8_t> request;
    // The request body is empty; the third argument asks for kPcieFeatureListBytes / 4 = 800
    // words, and flushWrites follows so the request goes out before polling starts.
    io->write(0, REQUEST_READ, kPcieFeatureListBytes / 4, request, 0);
    io->flushWrites();

    std::vector<uint8_t> data;
    data.reserve(2048);
    std::vector<Seq_t> records;
    std::vector<Seq_t> second;
    // attempts counts every empty poll of this identification and is not reset when data arrives,
    // so the fifth empty poll overall ends the loop.
    uint32_t attempts = 0;
    // Gathering stops once 200 bytes are in, short of the full 3200-byte list, or after 100 polls.
    for (uint32_t polls = 0;
         data.size() < kPcieFeatureListMinimumBytes && polls < kPcieFeatureListMaximumPolls;
         ++polls) {
        if (attempts >= kPcieFeatureListEmptyPolls) {
            break;
        }
        sleep_(std::chrono::milliseconds(10));
        // Cleared before each poll so that only this poll's records are walked below.
        records.clear();
        io->poll(records, second);
        if (records.empty()) {
            ++attempts;
            continue;
        }
        for (const Seq_t& record : records) {
            // Only blocks from node address 0 belong to the feature list.
            if (seqNodeAddress(record) != 0) {
                continue;
            }
            data.insert(data.end(), record.data, record.data + record.length);
            // A block with the last-block flag before 3200 bytes are gathered marks a list cut
            // short. Everything gathered so far is dropped and gathering starts over.
            if (data.size() < kPcieFeatureListBytes && (record.flags & kSeqFlagLastBlock) != 0) {
                QV_LOG(warning) << "Feature list block with end marker before end of feature list.";
                data.clear();
            }
        }
    }
    // Any non-empty result is parsed, even one shorter than 200 bytes.
    if (data.empty()) {
        QV_THROW(QVIOException("Error reading feature list"));
    }
    const DeviceInfo info = pcieDeviceInfo(data.data(), data.size());
    QV_LOG(debug) << info.toString();
    return info;
}

bool DeviceList_PCIE::identify(const std::shared_ptr<DeviceID>& id) {
    try {
        id->info = getDeviceInfo(id);
        return true;
    } catch (const QVIOException& e) {
        QV_LOG(error) << "Failed to read feature list from the device. The device will be "
                         "disabled. It will be restarted during the next update if possible "
                      << e.what();
        return false;
    }
}

void DeviceList_PCIE::update() {
    impl::PathListUpdate update;
    update.makeIdentity = [this](const std::u16string& path) {
        return std::make_shared<DeviceID_DXLPCIE>(path, port_);
    };
    // The plugged flag is ignored; shared_from_this works because makeIdentity creates every
    // identity with make_shared.
    update.identify = [this](DeviceID& id, bool) { return identify(id.shared_from_this()); };
    update.logUnused = [](const DeviceID& old, long) {
        QV_LOG(debug) << "Device " << old.getSerial() << " was removed or never used.";
    };
    update.logUsed = [](const DeviceID& old, long uses) {
        QV_LOG(debug) << "Device " << old.getSerial() << " is used (" << uses
                      << ") -> Do not access.";
    };
    impl::updatePathDevices(devices_, pcieInterface_->getDeviceList(), update);
}

}  // namespace talvo
