#pragma once
// The built qvDataServer program run as a child process for black-box tests and benchmarks: on a
// port that was free a moment ago, with its own temporary, settings and log folders (so that
// runs in parallel share no instance lock, log or settings file), without waiting for a key on
// exit and with no device search, unless the caller says otherwise.

#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/ChildProcess.h"
#include "support/ProtocolClient.h"

namespace talvo::test {

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempFolder {
  public:
    TempFolder() {
        char pattern[] = "/tmp/talvo-server-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempFolder() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // Whether nothing was created in it.
    bool empty() const { return boost::filesystem::is_empty(path_); }

  private:
    std::string path_;
};

class DataServerProcess {
  public:
    // The arguments every run gets unless `plain` is asked for: a free port, no wait on exit,
    // no device search on USB or the network, no discovery answers.
    static std::vector<std::string> quietArguments(uint16_t port) {
        return {"--port",          std::to_string(port),
                "--wait-on-exit",  "0",
                "--interface-usb", "0",
                "--interface-ip",  "0",
                "--discovery",     "0"};
    }

    // Starts the program with the quiet arguments followed by `extra`. `home` is the folder
    // standing for the temporary folder (the instance lock), the user's settings and the logs;
    // a fresh one when none is given. `limits`, when given, are the arguments of a shell's
    // ulimit that the program starts under (for example "-n 128").
    DataServerProcess(const std::string& program, const std::vector<std::string>& extra = {},
                      std::shared_ptr<TempFolder> home = nullptr, bool plain = false,
                      const std::string& limits = std::string())
        : home_(home ? std::move(home) : std::make_shared<TempFolder>()), port_(freeTcpPort()) {
        std::vector<std::string> arguments;
        if (!plain) {
            arguments = quietArguments(port_);
        }
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        if (limits.empty()) {
            process_ = std::make_unique<SpawnedProcess>(program, arguments, environment(*home_));
            return;
        }
        // The shell sets the limits and becomes the program: same process, same pid.
        std::vector<std::string> shell = {"-c", "ulimit " + limits + " && exec \"$0\" \"$@\"",
                                          program};
        shell.insert(shell.end(), arguments.begin(), arguments.end());
        process_ = std::make_unique<SpawnedProcess>("/bin/sh", shell, environment(*home_));
    }

    // The environment that points every folder of the program into `home`.
    static std::map<std::string, std::string> environment(const TempFolder& home) {
        return {{"TMPDIR", home.path()},
                {"HOME", home.path()},
                {"XDG_CONFIG_HOME", home.path() + "/config"},
                {"XDG_DOCUMENTS_DIR", home.path() + "/documents"}};
    }

    uint16_t port() const { return port_; }
    SpawnedProcess& process() { return *process_; }
    const std::shared_ptr<TempFolder>& home() const { return home_; }

    // A client that completed the handshake, once the server accepts; none when it did not
    // within the time-out or the program ended.
    std::unique_ptr<proto::ProtocolClient> connect(
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto stop = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < stop) {
            if (process_->wait(std::chrono::milliseconds(0)) >= 0) {
                return nullptr;  // ended
            }
            try {
                auto client = std::make_unique<proto::ProtocolClient>(port_);
                client->handshake();
                return client;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return nullptr;
    }

  private:
    std::shared_ptr<TempFolder> home_;
    uint16_t port_;
    std::unique_ptr<SpawnedProcess> process_;
};

}  // namespace talvo::test
