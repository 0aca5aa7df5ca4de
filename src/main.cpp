// qvDataServer: reads the command line, answers information and help requests, starts logging,
// takes the single-instance lock and starts the "Server" thread; then only watches, once a
// second, for a key press, a stop signal or a failure of the server thread, and shuts the server
// down in a fixed order.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "foundation/QVCommons.h"
#include "foundation/QVException.h"
#include "foundation/QVInstanceTracker.h"
#include "foundation/QVLogger.h"
#include "foundation/ThreadExceptionRelay.h"
#include "platform/Console.h"
#include "platform/Descriptors.h"
#include "server/CommandLine.h"
#include "server/qvAsyncServerSocket.h"

namespace {

using namespace talvo;

const char* const kInstanceLockName = "Global\\qvServerAsyncIOSocketExclusive";
const char* const kSecondInstanceText =
    "There is already an instance of the qvServerVorn running. For the server only a single "
    "instance is allowed. Check out the task manager the find and close the server.";

// Polls once a second until a key press, a stop signal or the server thread's end; a failure
// the server thread handed up stops the server and is rethrown.
void watch(qvAsyncServerSocket& server, ThreadExceptionRelay& relay) {
    while (true) {
        if (platform::consoleKeyPressed()) {
            return;
        }
        if (platform::stopRequested.load() != 0) {
            return;
        }
        boost::exception_ptr failure;
        if (relay.take(failure)) {
            QV_LOG(debug) << "Caught exception in a thread. Will rethrow.";
            relay.setStop();
            server.stop();
            boost::rethrow_exception(failure);
        }
        if (!server.isAlive()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
}

// Ends the process with threads still running: nothing they use is freed.
[[noreturn]] void endWithThreadsRunning(bool waitOnExit) {
    QV_LOG(error) << "Ending the server process while threads are still running.";
    shutdownLogging();
    if (waitOnExit) {
        platform::waitForKeyOnExit();
    }
    std::cout << std::flush;
    std::cerr << std::flush;
    std::_Exit(1);
}

int serve(CommandLine& line) {
    int exitCode = 0;
    ThreadExceptionRelay relay;
    std::unique_ptr<QVInstanceTracker> instance;
    std::shared_ptr<qvAsyncServerSocket> server;
    try {
        instance = std::make_unique<QVInstanceTracker>(kInstanceLockName);
        if (!instance->isFirstInstance()) {
            QV_THROW(QVException(kSecondInstanceText));
        }
        checkForWindowsLocalHostTimeoutFix();
        applySessionBufferMinimum(line.options);
        // The kernel's timers need no raised resolution: nothing to set or restore here.
        server = std::make_shared<qvAsyncServerSocket>("Server", &relay, &line.options,
                                                       ServerSocketSetup());
        // A weak hold: the handler's own copy of the action must not outlive the event, or the
        // server would be freed on the signal thread while the entry point ends. The entry
        // point keeps the server until the action is cleared and no event is being handled.
        const std::weak_ptr<qvAsyncServerSocket> console = server;
        const auto shutdownOnConsoleEvent = [console] {
            if (const std::shared_ptr<qvAsyncServerSocket> target = console.lock()) {
                target->shutdown();
            }
        };
        if (const int error = platform::installConsoleCtrlHandler(shutdownOnConsoleEvent);
            error != 0) {
            QV_LOG(error) << "Could not install the console event handler, error " << error << ".";
        }
        if (const int error = platform::installStopSignalHandlers(); error != 0) {
            QV_LOG(error) << "Could not install the stop signal handlers, error " << error << ".";
        }
        server->start();
        watch(*server, relay);
        QV_LOG(debug) << "Stopped server loop.";
    } catch (...) {
        exitCode = reportFailure(std::current_exception(), std::cerr);
    }
    // A console event's shutdown that is under way finishes before ours begins.
    platform::clearConsoleCtrlHandler();
    platform::waitForConsoleHandler();
    if (server) {
        if (!server->shutdown()) {
            endWithThreadsRunning(line.waitOnExit);
        }
        server.reset();
    }
    // Only now: a second instance must not start while this one still holds the port, and no
    // late failure may be posted into a relay that is gone.
    instance.reset();
    platform::stopConsoleSignalThread();
    shutdownLogging();
    if (line.waitOnExit) {
        platform::waitForKeyOnExit();
    }
    return exitCode;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before any thread exists, so that every thread inherits the signal mask.
    talvo::platform::prepareConsoleSignals();

    int exitCode = 0;
    std::optional<talvo::CommandLine> line =
        talvo::readCommandLine(argc, argv, std::cout, std::cerr, exitCode);
    if (!line) {
        return exitCode;
    }
    if (!talvo::initLogging("qvDataServer", line->logPath)) {
        std::cerr << "Serious error: Could not start logger.\n";
        return 1;
    }
    QV_LOG(status) << talvo::versionLine();
    if (line->help) {
        std::cout << talvo::optionsHelp() << std::flush;
        talvo::shutdownLogging();
        return 0;
    }
    // There is no console window to hide: hide-console changes nothing here.
    talvo::setLogLevel(line->debugLevel);
    // Every client costs a few descriptors: take as many as the system allows.
    uint64_t descriptorLimit = 0;
    if (const int error = talvo::platform::raiseDescriptorLimit(descriptorLimit); error != 0) {
        QV_LOG(warning) << "Could not raise the open descriptor limit, error " << error << ".";
    }
    QV_LOG(debug) << "Open descriptor limit: " << descriptorLimit << ".";
    return serve(*line);
}
