/*
 * Wires one PCIe instrument to a driver port. Opening takes the handle and capacities the port
 * reports and gives them to both read buffers and both write buffers, which all share one handle
 * record. Writes are packed into the active buffer, and handOver swaps it with the standby so the
 * port sends the filled one. Reads are requested per buffer and completed by the port. Closing
 * empties the read buffers before the handle record goes, and the destructor closes.
 */
#include "io/Interface_DXLPCIE.h"

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/IOBufferErrors.h"

namespace talvo {

namespace {

// Every query on this port returns nothing and open throws, so no buffer is ever sized or given a
// handle.
class AbsentPcieDriver : public PcieDriverPort {
  public:
    bool hasDriver() const override { return false; }
    std::vector<std::u16string> deviceList() override { return {}; }
    Opened open(const std::u16string&) override {
        QV_THROW(QVIOInternalException(
            "The specified device could not be found. Was it disconnected meanwhile?"));
    }
    void readRequested(ReadBufferPCIE&) override {}
    void send(WriteBufferPCIE&) override {}
};

}  // namespace

std::shared_ptr<PcieDriverPort> defaultPcieDriverPort() {
    // Made once on the first call and then shared by every interface built with the default port.
    static const std::shared_ptr<PcieDriverPort> port = std::make_shared<AbsentPcieDriver>();
    return port;
}

Interface_DXLPCIE::Interface_DXLPCIE(std::shared_ptr<PcieDriverPort> port)
    : port_(std::move(port)),
      handle_(std::make_shared<HandlePCIE>()),
      writeBuffer_(std::make_unique<WriteBufferPCIE>()),
      standbyWriteBuffer_(std::make_unique<WriteBufferPCIE>()) {}

Interface_DXLPCIE::~Interface_DXLPCIE() {
    closeDevice();
}

std::vector<std::u16string> Interface_DXLPCIE::getDeviceList() {
    return port_->deviceList();
}

PcieDriverPort::Opened Interface_DXLPCIE::openDevice(const std::u16string& path) {
    const PcieDriverPort::Opened opened = port_->open(path);
    handle_->handle = opened.handle;
    for (auto& buffer : readBuffers_) {
        buffer.capacity = opened.readCapacity;
        growFor(buffer.bytes, opened.readCapacity);
        buffer.handle = handle_;
    }
    for (WriteBufferPCIE* buffer : {writeBuffer_.get(), standbyWriteBuffer_.get()}) {
        buffer->capacity = opened.writeCapacity;
        growFor(buffer->bytes, opened.writeCapacity);
        buffer->handle = handle_;
    }
    return opened;
}

void Interface_DXLPCIE::closeDevice() {
    // A QVIOException while clearing is logged rather than propagated, so the handle record is
    // still released.
    try {
        for (auto& buffer : readBuffers_) {
            buffer.clear();
        }
    } catch (const QVIOException& e) {
        impl::logCancelException(e.what());
    }
    handle_.reset();
}

void Interface_DXLPCIE::handOver() {
    if (writeBuffer_->bytes.empty()) {
        return;
    }
    // After the swap the standby pointer names the filled buffer, which is the one sent, and
    // packing goes on in the other.
    std::swap(writeBuffer_, standbyWriteBuffer_);
    port_->send(*standbyWriteBuffer_);
}

void Interface_DXLPCIE::requestRead(uint64_t i) {
    ReadBufferPCIE& buffer = readBuffer(i);
    buffer.readAsync(buffer.capacity);
    port_->readRequested(buffer);
}

}  // namespace talvo
