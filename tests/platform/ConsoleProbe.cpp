// A small program on the console layer, run by the console tests as a real process: it watches
// as the server's entry point does (keys, stop signals, console events) and reports on its
// standard output what ended the watch.
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "platform/Console.h"

int main() {
    using namespace talvo::platform;
    if (prepareConsoleSignals() != 0 || installStopSignalHandlers() != 0) {
        return 2;
    }
    const std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<bool> consoleEvent{false};
    installConsoleCtrlHandler([&] {
        std::cout << (std::this_thread::get_id() == mainThread ? "event on main\n"
                                                               : "event on signal thread\n")
                  << std::flush;
        consoleEvent = true;
    });
    consoleKeyPressed();  // from here on keys come singly and without echo
    std::cout << "ready\n" << std::flush;
    const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < stop) {
        if (consoleKeyPressed()) {
            std::cout << "key\n" << std::flush;
            break;
        }
        if (stopRequested.load() != 0) {
            std::cout << "stop\n" << std::flush;
            break;
        }
        if (consoleEvent.load()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    clearConsoleCtrlHandler();
    waitForConsoleHandler();
    waitForKeyOnExit();
    std::cout << "end\n" << std::flush;
    return 0;
}
