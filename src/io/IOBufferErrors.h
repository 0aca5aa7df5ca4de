#pragma once
// Errors every transfer buffer raises alike (socket and USB buffers).

namespace talvo::impl {

// QVIOException "Transfer is still pending!": a transfer was started on a pending buffer.
[[noreturn]] void throwTransferPending();
// QVIOException "Requested a too large data package.": a read larger than the capacity.
[[noreturn]] void throwTooLarge();
// QVIOInternalException: a transfer was started before the buffer got its handle.
[[noreturn]] void throwNoHandle();

}  // namespace talvo::impl
