#pragma once
// Whether this build's undefined-behaviour checks work in a process without a free descriptor.
// The sanitizer checks a vtable by probing its memory through a pipe; with every descriptor in
// use the probe fails, and the check reports the object as having an invalid vptr, a false
// fault that the sanitizer build treats as fatal. Tests that run a process out of descriptors
// skip in that build (the server under test is built the same way as the test).

// Part of the sanitizer's runtime interface; present only when the runtime is linked in.
extern "C" void __ubsan_get_current_report_data(const char** kind, const char** message,
                                                const char** file, unsigned* line, unsigned* column,
                                                char** address) __attribute__((weak));

namespace talvo::test {

inline bool vtableChecksNeedDescriptors() {
    return __ubsan_get_current_report_data != nullptr;
}

}  // namespace talvo::test
