#pragma once

#include <atomic>
#include <functional>

// The console of the server process, as a Linux terminal and POSIX signals provide it:
// - SIGINT (Ctrl-C) and SIGTERM set stopRequested, which the entry point's watch loop reads;
// - SIGHUP (the terminal was closed) and SIGQUIT (Ctrl-\, our Ctrl-Break) are console events:
//   they run the stored shutdown action on a signal thread of our own that takes them with
//   sigwait, never inside a signal handler;
// - SIGPIPE never ends the process: a write to a closed socket fails with an error instead;
// - a key press is looked for, and waited for on exit, only when standard input is the
//   terminal of the process's foreground group.
// There is no console window to hide and no system timer resolution to raise: the kernel's
// timers already wake sleepers within well under a millisecond, so the entry point skips both.
namespace talvo::platform {

// 0 at load, 1 once SIGINT or SIGTERM arrived. Written by the signal handler, read by the
// entry point; lock-free, so the handler may write it.
extern std::atomic<int> stopRequested;
static_assert(std::atomic<int>::is_always_lock_free, "stopRequested must be signal-safe");

// The handler registered for SIGINT and SIGTERM: sets stopRequested for those two, nothing
// for any other signal.
void onStopSignal(int signalNumber);

// Registers onStopSignal for SIGINT, then for SIGTERM. Returns 0 or the errno of the failure.
int installStopSignalHandlers();

// Must run on the main thread before any other thread exists: blocks SIGHUP and SIGQUIT in the
// calling thread, so every thread created later has them blocked too and only the signal
// thread takes them, and ignores SIGPIPE. Returns 0 or the errno of the failure.
int prepareConsoleSignals();

// Console events, numbered as the console reports them.
enum ConsoleEvent : int {
    kCtrlCEvent = 0,
    kCtrlBreakEvent = 1,
    kCloseEvent = 2,
    kLogoffEvent = 5,
    kShutdownEvent = 6,
};

// The console event a signal stands for: SIGHUP the close event, SIGQUIT Ctrl-Break; -1 for
// any other signal.
int consoleEventOfSignal(int signalNumber);

// Handles one console event: for Ctrl-C, Ctrl-Break, close, log-off and shutdown it runs the
// stored action (when one is stored) while holding the handler mutex, and returns true; any
// other event is left alone (false).
bool consoleCtrlHandler(int event);

// Stores the action that console events run and starts the signal thread when it is not
// running yet. Also blocks SIGHUP and SIGQUIT in the calling thread. Returns 0 or the errno
// of the failure.
int installConsoleCtrlHandler(std::function<void()> action);

// Forgets the stored action; console events then do nothing.
void clearConsoleCtrlHandler();

// Returns once no console event is being handled: an action already running finishes first.
void waitForConsoleHandler();

// Ends the signal thread, if it runs; at process exit this happens on its own.
void stopConsoleSignalThread();

// Whether standard input is a terminal and this process is in its foreground group, so that
// reading keys neither fails nor stops the process.
bool consoleIsInteractive();

// Whether a key press is waiting, without taking it from the terminal; false when standard
// input is not interactive. The first call switches the terminal to single keys without echo
// (restored by waitForKeyOnExit and at process exit).
bool consoleKeyPressed();

// When standard input is interactive: writes "Press any key to exit ...\n" on the standard
// output, waits for one key press without echo (a key still waiting counts) and restores the
// terminal. Otherwise returns at once without writing.
void waitForKeyOnExit();

}  // namespace talvo::platform
