#pragma once

#include <cstddef>
#include <string>

// Naming and scheduling of the calling thread. Platform calls only: nothing here logs or throws;
// failures are reported to the caller.
namespace talvo::platform {

// Longest thread name the kernel keeps (16 bytes with the terminator).
constexpr std::size_t kMaxThreadNameLength = 15;

// Names the calling thread for debuggers and tools (ps, top, gdb); longer names are cut to 15
// characters. Returns false when the kernel refused the name.
bool setCurrentThreadName(const std::string& name);

// Name of the calling thread as the kernel keeps it; empty on failure.
std::string currentThreadName();

enum class ThreadPriority { lowest, normal, timeCritical };

// Schedules the calling thread:
// - lowest: SCHED_BATCH (its nice value is left alone, so threads it creates can still go back
//   to normal without privileges);
// - normal: SCHED_OTHER at the nice value the process started with;
// - timeCritical: SCHED_OTHER, 10 nice steps above the process's start value; lowering the nice
//   value needs CAP_SYS_NICE or a sufficient RLIMIT_NICE, so it may fail.
// Returns 0 on success, else the errno of the call that failed.
int setCurrentThreadPriority(ThreadPriority priority);

// Nice value of the calling thread.
int currentThreadNice();

// Nice value the process had when it was loaded; "normal" threads run at it.
int processBaseNice();

}  // namespace talvo::platform
