#pragma once

// The process's heap. Platform calls only: nothing here logs or throws.
namespace talvo::platform {

// Hands memory that the heap holds free back to the system, so that what many short-lived
// clients used does not stay resident. Takes a while on a large heap: not for a hot path.
void returnFreeMemory();

}  // namespace talvo::platform
