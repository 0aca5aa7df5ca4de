/*
 * Packs requests into the PCIe write buffer as packages of sync, package header, block header and
 * payload, and hands the buffer to the driver when flushed. Received data is decoded from a ring
 * of read buffers through engine_. Reads and plain writes become one package each. Long writes are
 * cut into chunks, and every package is numbered by packageCounter_. poll moves to the next read
 * buffer only once the current one is empty, and keeps a read requested on the buffer after it.
 */
#include "io/IODXL_PCIE.h"

#include <cstring>
#include <string>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/DeviceWire.h"

namespace talvo {

namespace {

constexpr std::size_t kHeadersSize = kSyncSize + kPackageHeaderSize + kBlockHeaderSize;

}  // namespace

IODXL_PCIE::IODXL_PCIE(std::weak_ptr<DeviceID> id, std::shared_ptr<PcieDriverPort> port)
    : pcie_(std::move(port)), device_(id.lock()) {
    QV_LOG(debug) << "Will open PCIe device.";
    pcie_.openDevice(device_ ? device_->getPath() : std::u16string());
}

IODXL_PCIE::~IODXL_PCIE() {
    QV_LOG(debug) << "IODXL_PCIE destructed";
}

void IODXL_PCIE::appendPackage(uint32_t addressWord, uint32_t lengthWord, const uint8_t* payload,
                               std::size_t payloadBytes, uint16_t id) {
    WriteBufferPCIE& buffer = pcie_.writeBuffer();
    // Decided before anything is appended, so a refused request leaves no headers behind.
    if (payloadBytes + kPackageHeaderSize + kBlockHeaderSize > buffer.capacity) {
        QV_THROW(QVIOException("Write buffer overflow."));
    }
    uint8_t* out = buffer.append(kHeadersSize + payloadBytes);
    // The length word is the payload in words plus 3, so a 960-byte package gives 240 + 3 = 243.
    // The counter is cut to 16 bits, so package numbers wrap after 65535.
    encodePackageHeader(out, static_cast<uint32_t>(payloadBytes / 4 + 3),
                        static_cast<uint16_t>(packageCounter_));
    ++packageCounter_;
    uint8_t* block = out + kSyncSize + kPackageHeaderSize;
    // The block header is little-endian: the id, a zero half-word, the length word, and the
    // address word with the mode bits or'd in.
    storeLE<uint16_t>(block, id);
    storeLE<uint16_t>(block + 2, 0);
    storeLE<uint32_t>(block + 4, lengthWord);
    storeLE<uint32_t>(block + 8, addressWord);
    if (payloadBytes > 0) {
        std::memcpy(out + kHeadersSize, payload, payloadBytes);
    }
}

void IODXL_PCIE::write(uint32_t address, RequestMode_enum mode, uint32_t count,
                       std::vector<uint8_t>& data, uint16_t id) {
    if ((mode & REQUEST_BULKWRITE) == 0) {
        // A buffer that is already at capacity is handed over before this package is appended.
        if (pcie_.writeBuffer().bytes.size() >= pcie_.writeBuffer().capacity) {
            flushWrites();
        }
        if (isReadRequest(mode)) {
            // A read carries no payload; its length word is the requested count.
            appendPackage(address | mode, count, nullptr, 0, id);
            return;
        }
        if (data.size() % 4 != 0) {
            QV_THROW(QVIOInternalException("Write data of " + std::to_string(data.size()) +
                                           " bytes is not a whole number of 32-bit words."));
        }
        appendPackage(address | mode, static_cast<uint32_t>(data.size() / 4), data.data(),
                      data.size(), id);
        return;
    }
    if (data.size() % 4 != 0) {
        const std::size_t rounded = (data.size() + 3) / 4 * 4;
        QV_LOG(warning) << "data length " << data.size()
                        << " not a multiple of 32bit words, rounding to " << rounded;
        data.resize(rounded, 0);
    }
    // The low two mode bits are kept only when the whole write is shorter than one chunk. A write
    // cut into packages sends them with no mode bits.
    const uint32_t modeBits = data.size() < kPcieLongWriteChunk ? (mode & 3) : 0;
    std::size_t offset = 0;
    std::size_t remaining = data.size();
    // For example, 2000 bytes go out as 960, 960 and 80 bytes at address, address + 960 and
    // address + 1920. A flush follows each of the first two packages but not the last.
    for (;;) {
        if (pcie_.writeBuffer().bytes.size() >= pcie_.writeBuffer().capacity) {
            flushWrites();
        }
        const std::size_t chunk = std::min(remaining, kPcieLongWriteChunk);
        appendPackage(address | modeBits, static_cast<uint32_t>(chunk / 4), data.data() + offset,
                      chunk, id);
        offset += chunk;
        remaining -= chunk;
        address += static_cast<uint32_t>(chunk);
        if (remaining == 0) {
            return;
        }
        flushWrites();
    }
}

void IODXL_PCIE::flushWrites() {
    pcie_.handOver();
}

bool IODXL_PCIE::isReadIdle() {
    return pcie_.readBuffer(readIndex_).size() == 0;
}

void IODXL_PCIE::poll(std::vector<Seq_t>& out, std::vector<Seq_t>& /*second*/) {
    if (isReadIdle()) {
        const uint64_t next = (readIndex_ + 1) & pcie_.readMask();
        ReadBufferPCIE& nextBuffer = pcie_.readBuffer(next);
        // A buffer whose read was requested but has not finished is not taken. The index then
        // stays put, and process runs again on the empty current buffer.
        if (!(nextBuffer.pending && !nextBuffer.finished)) {
            readIndex_ = next;
            // Taking the buffer collects its read.
            nextBuffer.pending = false;
            const uint64_t other = (next + 1) & pcie_.readMask();
            ReadBufferPCIE& otherBuffer = pcie_.readBuffer(other);
            // The buffer after the taken one is kept reading: a read is requested on it when none
            // is pending, and the queue setting depends on whether its read has finished.
            if (!otherBuffer.pending) {
                pcie_.requestRead(other);
                engine_.setReadQueue(1, 1);
            } else if (!otherBuffer.finished) {
                engine_.setReadQueue(1, 1);
            } else {
                engine_.setReadQueue(0, 2);
            }
        }
    }
    engine_.process(pcie_.readBuffer(readIndex_), out, readIndex_);
}

IOStatistics IODXL_PCIE::getStatistics(IOProtoType_enum kind) const {
    return engine_.getStatistics(kind);
}

void IODXL_PCIE::keepAlive(bool /*keep*/, uint64_t timestamp) {
    if (timestamp != lastTimestamp_) {
        lastTimestamp_ = timestamp;
        unchangedCount_ = 0;
        return;
    }
    // Any new stamp resets the counter, so eight calls in a row with the same stamp throw. The
    // stored stamp starts at 0, so calls that begin at 0 count as unchanged from the first one.
    if (++unchangedCount_ >= kPcieUnchangedLimit) {
        QV_THROW(QVException(
            "PCIe connection was terminated by the device. No timestamp change observed for 8s"));
    }
}

}  // namespace talvo
