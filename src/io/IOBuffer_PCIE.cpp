/*
 * Defines the out-of-line constructors and destructors of the PCIe handle and of the PCIe buffers
 * for ProtocolVorn over HardwarePCIE; each only writes a debug log line, and the handle's
 * destructor also logs the device number it held.
 */
#include "io/IOBuffer_PCIE.h"

#include "foundation/QVLogger.h"

namespace talvo {

HandlePCIE::HandlePCIE() {
    QV_LOG(debug) << "HandlePCIE created";
}

HandlePCIE::~HandlePCIE() {
    QV_LOG(debug) << "Releasing PCIe handle. " << handle;
    QV_LOG(debug) << "HandlePCIE destructed";
}

template <>
ReadBuffer_PCIE<ProtocolVorn, HardwarePCIE>::ReadBuffer_PCIE() {
    QV_LOG(debug) << "Allocating PCIe read buffer";
}

template <>
ReadBuffer_PCIE<ProtocolVorn, HardwarePCIE>::~ReadBuffer_PCIE() {
    QV_LOG(debug) << "Releasing PCIe read buffer.";
}

template <>
WriteBuffer_PCIE<ProtocolVorn, HardwarePCIE>::WriteBuffer_PCIE() {
    QV_LOG(debug) << "Allocating PCIe write buffer";
}

}  // namespace talvo
