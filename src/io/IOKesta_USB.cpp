/*
 * Brings a Kesta instrument on USB into a defined state through its driver port. The constructor's
 * fixed sequence of control requests runs once: resets, identity and register reads, draining of
 * waiting packages, and the load of an empty bitstream. Each request goes through kestaRequest on
 * usb_, and its reply bytes are decoded into Version, ConfigStatus or DeviceStats. Programming
 * swaps the two write buffers, sends the bitstream on write buffer 0, and then polls the
 * configuration status until the FPGA is no longer busy.
 */
#include "io/IOKesta_USB.h"

#include <algorithm>
#include <cstdio>

#include "foundation/ByteOrder.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"

namespace talvo {

IOKesta_USB::IOKesta_USB(std::weak_ptr<DeviceID> id, std::shared_ptr<KestaDriverPort> port)
    : device_(id.lock()), usb_(std::move(port)) {
    // An expired identity leaves device_ empty, and an empty path then goes to openDevice.
    usb_.openDevice(device_ ? device_->getPath() : std::u16string());
    usb_.attachHandle();
    vendorReset(1);
    const Version version = getVersions();
    // Reorders the version bytes to 2, 3, 0, 1; bytes {a, b, c, d} become {c, d, a, b}.
    versions_ = {version.bytes[2], version.bytes[3], version.bytes[0], version.bytes[1]};
    std::vector<uint8_t> identity(8);
    readRegister(32, identity);
    // Little-endian: identity bytes 0x78 0x56 0x34 0x12 give the serial 0x12345678, and bytes 4 to
    // 7 give the part number the same way.
    serial_ = uint32_t(identity[0]) | uint32_t(identity[1]) << 8 | uint32_t(identity[2]) << 16 |
              uint32_t(identity[3]) << 24;
    partNumber_ = uint32_t(identity[4]) | uint32_t(identity[5]) << 8 | uint32_t(identity[6]) << 16 |
                  uint32_t(identity[7]) << 24;
    std::vector<uint8_t> reg40(4);
    readRegister(40, reg40);
    std::copy(reg40.begin(), reg40.end(), register40_.begin());
    // Lock-in stays set while the waiting reads are drained, once before and once after the dummy
    // read; vendor reset is released only after lock-in is cleared.
    lockIn(1);
    drainReads();
    dummyRead();
    drainReads();
    lockIn(0);
    vendorReset(0);
    Bitstream empty;
    empty.data.assign(4096, 0);
    // Mode 1 with retry 0 makes program return quietly even when the configuration is not done.
    empty.flag = 1;
    empty.value = 0;
    program(empty, 1, 0);
}

// Needs a reply of at least 8 bytes; the number is big-endian, so reply[6] = 0x01 and reply[7] =
// 0x02 give 0x0102.
Version versionFromReply(const std::vector<uint8_t>& reply) {
    Version version;
    std::copy(reply.begin() + 2, reply.begin() + 6, version.bytes.begin());
    version.number = static_cast<uint16_t>(reply[6] << 8 | reply[7]);
    return version;
}

Version IOKesta_USB::getVersions() {
    const std::vector<uint8_t> reply =
        kestaRequest(usb_, kIoctlGetVersions, {}, "The IOCTL for getting the version data failed.");
    Version version;
    std::copy(reply.begin() + 2, reply.begin() + 6, version.bytes.begin());
    version.number = static_cast<uint16_t>(reply[6] << 8 | reply[7]);
    return version;
}

void IOKesta_USB::reset(uint8_t value) {
    kestaRequest(usb_, kIoctlReset, {value}, "The IOCTL reset failed.");
}

void IOKesta_USB::startProgram(uint64_t length, uint8_t mode) {
    // The length travels in 24 bits.
    kestaRequest(usb_, kIoctlStartProgram,
                 {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                  static_cast<uint8_t>(length >> 16), mode},
                 nullptr);
}

ConfigStatus IOKesta_USB::getConfigStatus() {
    const std::vector<uint8_t> reply = kestaRequest(usb_, kIoctlGetConfigStatus, {}, nullptr);
    ConfigStatus status;
    // Little-endian, unlike the version number: reply[3] = 0x00 and reply[4] = 0x04 give 1024.
    status.count = static_cast<uint16_t>(reply[3] | reply[4] << 8);
    status.flags = reply[2];
    status.state = reply[7];
    return status;
}

DeviceStats IOKesta_USB::getStats(uint8_t selector) {
    const std::vector<uint8_t> reply =
        kestaRequest(usb_, kIoctlGetStats, {static_cast<uint8_t>(selector & 0x7F)},
                     "The IOCTL for getting the device statistic failed.");
    DeviceStats stats;
    stats.raw = reply[2];
    // A raw byte of 0x35 gives 3 pending packages; the value is big-endian.
    stats.pending = (reply[2] >> 4) & 7;
    stats.value = static_cast<uint16_t>(reply[3] << 8 | reply[4]);
    return stats;
}

void IOKesta_USB::dummyRead() {
    kestaRequest(usb_, kIoctlDummyRead, {}, nullptr);
}

void IOKesta_USB::lockIn(uint8_t value) {
    kestaRequest(usb_, kIoctlLockIn, {value}, nullptr);
}

void IOKesta_USB::readRegister(uint8_t address, std::vector<uint8_t>& out) {
    readKestaRegisters(usb_, address, out);
}

void IOKesta_USB::vendorReset(uint8_t value) {
    kestaRequest(usb_, kIoctlVendorReset, {value}, nullptr);
}

void IOKesta_USB::drainReads() {
    const DeviceStats stats = getStats(6);
    Interface_USBUMDF::ReadBuffer& buffer = usb_.readBuffer(readIndex_);
    try {
        // Each waiting package gets one read of kDrainReadSize bytes on the buffer at readIndex_,
        // and a false return from readAsync is followed by a wait. The clear below discards
        // whatever was read.
        for (uint8_t i = 0; i < stats.pending; ++i) {
            if (!buffer.readAsync(kDrainReadSize)) {
                buffer.waitAsync();
            }
        }
    } catch (const QVIOTimeoutException&) {
        // Nothing more is waiting.
    }
    buffer.clear();
}

void IOKesta_USB::writeAll(const uint8_t* bytes, uint64_t count) {
    Interface_USBUMDF::WriteBuffer* buffer = usb_.writeBuffer(0);
    // A false return from writeAsync is followed by waitAsync on the same buffer.
    if (!buffer->writeAsync(bytes, count)) {
        buffer->waitAsync();
    }
}

uint8_t IOKesta_USB::programOnce(const Bitstream& bitstream, uint8_t mode) {
    // The write buffer that becomes buffer 0 after the swap has no transfer left pending when the
    // bitstream goes out on it.
    usb_.writeBuffer(1)->waitAsync();
    usb_.swapWriteBuffers();
    startProgram(bitstream.data.size(), mode);
    writeAll(bitstream.data.data(), bitstream.data.size());
    const std::vector<uint8_t> zeros(kProgramFillChunk, 0);
    ConfigStatus status;
    do {
        try {
            status = getConfigStatus();
        } catch (const QVIOException&) {
            QV_LOG(error) << "getConfigStatus after programming failed.";
            QV_THROW(QVIOProgramFailedException());
        }
        // The FPGA may ask for more bytes than one chunk: a count of 3000 sends 1024 zeros this
        // round, and the next status tells what is still wanted.
        if (status.count != 0) {
            writeAll(zeros.data(), std::min<std::size_t>(status.count, kProgramFillChunk));
        }
    } while ((status.state & kConfigStateBusy) != 0);
    return status.flags;
}

void IOKesta_USB::program(const Bitstream& bitstream, uint8_t mode, uint8_t retry) {
    // A loop in place of programming again from inside: the attempts after a lost INIT bit are
    // bounded.
    int retries = 0;
    for (;;) {
        const uint8_t flags = programOnce(bitstream, mode);
        if ((flags & kConfigStatusDone) != 0) {
            return;
        }
        if (retry == 0) {
            if (mode == 1) {
                return;
            }
            QV_THROW(QVIOProgramFailedException());
        }
        // A pass that ends with INIT set but not done gets exactly one more pass with retry
        // cleared, so that pass's result follows the retry-0 rule above.
        if ((flags & CONFIG_STATUS_BIT_INIT) != 0) {
            retry = 0;
            continue;
        }
        // Passes that lose INIT each cost a reset and a retry. With kProgramRetries at 3, the
        // fourth such pass throws.
        if (retries == kProgramRetries) {
            QV_THROW(QVIOProgramFailedException());
        }
        ++retries;
        char text[160];
        std::snprintf(text, sizeof text,
                      "Detected a missing CONFIG_STATUS_BIT_INIT which indicates a CRC error "
                      "during programming (PIC flags 0x%02x). Will retry calibration.",
                      flags);
        QV_LOG(error) << text;
        reset(1);
    }
}

}  // namespace talvo
