#pragma once
// Errors every transfer buffer raises alike (socket, USB and PCIe buffers).

#include <string>

namespace talvo::impl {

// QVIOException "Transfer is still pending!": a transfer was started on a pending buffer.
[[noreturn]] void throwTransferPending();
// QVIOException "Requested a too large data package.": a read larger than the capacity.
[[noreturn]] void throwTooLarge();
// QVIOInternalException: a transfer was started before the buffer got its handle.
[[noreturn]] void throwNoHandle();

// Logs at error "Caught an exception during cancelling all pending transfers. This may result
// in resource leakage. " + text: every transport's close reports a failed cancel so.
void logCancelException(const std::string& text);

}  // namespace talvo::impl
