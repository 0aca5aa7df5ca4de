#pragma once
// The parties of the system benchmark: the instrument process (the benchmark program run as
// "instrument"), the server process, and the clients that read a sample stream on threads of
// their own (of the server's session protocol, or of the plain relay).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PlainRelay.h"
#include "SampleStream.h"
#include "support/DataServerProcess.h"

namespace talvo::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace proto = test::proto;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) {
        return 0;
    }
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct InstrumentCounts {
    bool connected = false;
    uint16_t hostPort = 0;
    uint64_t packages = 0;  // sent and failed
    uint64_t sent = 0;
    uint64_t samples = 0;
    uint64_t sendErrors = 0;
    // The number of the sample after the last one put into a package, over the instrument's
    // life; a sample's number modulo 2^32 is the sequence its record carries.
    uint64_t nextSample = 0;
};

class InstrumentProcess {
  public:
    // `program` run with "instrument --records <records>" is the instrument.
    InstrumentProcess(const std::string& program, uint32_t records)
        : records_(records),
          process_(program, {"instrument", "--records", std::to_string(records)}) {
        const auto stream = test::SpawnedProcess::Stream::output;
        if (!process_.waitForText(stream, " ready\n", 10s)) {
            throw std::runtime_error("the instrument did not start: " + process_.errorOutput());
        }
        const std::string text = process_.output();
        port_ = static_cast<uint16_t>(std::stoul(text.substr(text.find("tcp-port ") + 9)));
    }
    ~InstrumentProcess() {
        process_.closeInput();
        process_.wait(10s);
    }

    uint16_t port() const { return port_; }
    uint32_t records() const { return records_; }
    pid_t pid() const { return process_.pid(); }

    void setSampleRate(double samplesPerSecond) {
        rate_ = samplesPerSecond;
        std::ostringstream line;
        line.precision(17);
        line << "rate " << samplesPerSecond / records_ << "\n";
        process_.sendInput(line.str());
    }
    double sampleRate() const { return rate_; }

    InstrumentCounts counts() {
        const std::string tag = std::to_string(++tag_);
        process_.sendInput("stats " + tag + "\n");
        const std::string end = "end " + tag + "\n";
        if (!process_.waitForText(test::SpawnedProcess::Stream::output, end, 10s)) {
            throw std::runtime_error("the instrument does not answer");
        }
        const std::string text = process_.output();
        const std::size_t at = text.rfind("stats " + tag + " ");
        std::istringstream in(text.substr(at, text.find(end, at) - at));
        std::map<std::string, uint64_t> values;
        std::string name;
        std::string value;
        in >> name >> value;  // stats <tag>
        while (in >> name >> value) {
            values[name] = std::stoull(value);
        }
        InstrumentCounts c;
        c.connected = values["connected"] != 0;
        c.hostPort = static_cast<uint16_t>(values["host-port"]);
        c.packages = values["packages"];
        c.sent = values["sent"];
        c.samples = values["samples"];
        c.sendErrors = values["send-errors"];
        c.nextSample = values["next-sample"];
        return c;
    }

    // Waits until the last host has gone: the instrument serves one host at a time and turns
    // away a connection that comes before it has seen the last one close.
    void waitForNoHost(std::chrono::seconds timeout = 30s) {
        const auto stop = Clock::now() + timeout;
        while (counts().connected) {
            if (Clock::now() >= stop) {
                throw std::runtime_error("the instrument still serves its last host");
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    // Waits until a host connected and told its UDP port; the counts then.
    InstrumentCounts waitForHost(std::chrono::seconds timeout = 30s) {
        const auto stop = Clock::now() + timeout;
        InstrumentCounts c = counts();
        while (!(c.connected && c.hostPort != 0) && Clock::now() < stop) {
            std::this_thread::sleep_for(20ms);
            c = counts();
        }
        if (!(c.connected && c.hostPort != 0)) {
            throw std::runtime_error("no host connected to the instrument");
        }
        return c;
    }

  private:
    uint32_t records_;
    test::SpawnedProcess process_;
    uint16_t port_ = 0;
    uint64_t tag_ = 0;
    double rate_ = 0;
};

class ServerProcess {
  public:
    // With an instrument port, the server connects that instrument on 127.0.0.1 (a static
    // loopback address needs no discovery traffic).
    explicit ServerProcess(const std::string& program, uint16_t instrumentPort = 0)
        : port_(test::freeTcpPort()) {
        std::vector<std::string> arguments = test::DataServerProcess::quietArguments(port_);
        if (instrumentPort != 0) {
            const auto ip = std::find(arguments.begin(), arguments.end(), "--interface-ip");
            *(ip + 1) = "1";
            arguments.insert(arguments.end(),
                             {"--device-ip", "127.0.0.1", "--device-port",
                              std::to_string(instrumentPort), "--device-serial", kSerial});
        }
        process_ = std::make_unique<test::SpawnedProcess>(
            program, arguments, test::DataServerProcess::environment(home_));
    }
    ~ServerProcess() {
        process_->kill(SIGTERM);
        process_->wait(20s);
    }

    uint16_t port() const { return port_; }
    pid_t pid() const { return process_->pid(); }

    // A client that completed the handshake.
    std::unique_ptr<proto::ProtocolClient> connect(std::chrono::seconds timeout = 20s) {
        const auto stop = Clock::now() + timeout;
        while (Clock::now() < stop && process_->wait(0ms) < 0) {
            try {
                auto client = std::make_unique<proto::ProtocolClient>(port_);
                client->handshake();
                return client;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(10ms);
            }
        }
        throw std::runtime_error("the server did not serve a client: " + process_->errorOutput());
    }

    // The text value of a node, or empty.
    static std::string text(proto::ProtocolClient& client, const std::string& path) {
        const std::vector<proto::Message> answers = client.call(proto::kGet, path);
        for (const proto::Message& m : answers) {
            if (m.type == proto::kData) {
                const proto::DataRecord record = proto::decodeDataRecord(m);
                if (!record.entries.empty()) {
                    return record.entries.front().text;
                }
            }
        }
        return {};
    }

    // Waits until the server lists a connected device; its node path ("/dev0").
    std::string waitForDevice(std::chrono::seconds timeout = 30s) {
        auto client = connect();
        const auto stop = Clock::now() + timeout;
        while (Clock::now() < stop) {
            std::string connected = text(*client, "/qv/devices/connected");
            if (!connected.empty()) {
                std::transform(connected.begin(), connected.end(), connected.begin(), ::tolower);
                return "/" + connected.substr(0, connected.find(','));
            }
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("the server connected no device");
    }

    static constexpr const char* kSerial = "dev0";

  private:
    std::shared_ptr<test::TempFolder> keep_ = std::make_shared<test::TempFolder>();
    test::TempFolder& home_ = *keep_;
    uint16_t port_;
    std::unique_ptr<test::SpawnedProcess> process_;
};

// Reads a sample stream on its own thread and publishes what it counted.
class StreamReader {
  public:
    explicit StreamReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~StreamReader() {
        stop_ = true;
        thread_.join();
    }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    SampleStream::Counts counts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

  private:
    void run() {
        SampleStream stream(SampleStream::kStatusAOffset, 4);
        while (!stop_ && stream.readFor(fd_, 10ms)) {
            std::lock_guard<std::mutex> lock(mutex_);
            counts_ = stream.counts;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        counts_ = stream.counts;
    }

    int fd_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;  // guards counts_
    SampleStream::Counts counts_;
    std::thread thread_;
};

// A session client subscribed to a sample stream.
class StreamClient {
  public:
    StreamClient(ServerProcess& server, const std::string& path) : client_(server.connect()) {
        client_->request(proto::kSubscribe, path);
        reader_ = std::make_unique<StreamReader>(client_->fd());
    }
    SampleStream::Counts counts() const { return reader_->counts(); }

  private:
    std::unique_ptr<proto::ProtocolClient> client_;
    std::unique_ptr<StreamReader> reader_;
};

// A client of the plain relay.
class RelayClient {
  public:
    explicit RelayClient(uint16_t port)
        : fd_(connectLoopback(port)), reader_(std::make_unique<StreamReader>(fd_)) {}
    ~RelayClient() {
        reader_.reset();
        ::close(fd_);
    }
    SampleStream::Counts counts() const { return reader_->counts(); }

  private:
    int fd_;
    std::unique_ptr<StreamReader> reader_;
};

}  // namespace talvo::bench
