// link: talvo_devices
// sources: tests/support/ProtocolClient.cpp tests/support/FakePlatform.cpp
// sources: tests/support/InstrumentSimulator.cpp tests/support/SimWire.cpp
// own main
//
// The system benchmark of the streaming path: the built qvDataServer as its own process, a
// network instrument as its own process (this program run as "instrument": the instrument
// simulator with its sender thread, records encoded once and patched per package) on loopback,
// and clients of the session protocol as threads of this program, which subscribe to the
// instrument's first demodulator sample stream and check that every sample arrives (the
// instrument writes its sample number into each record's first status word, which the server
// passes on unchanged).
//
// The streaming instrument sends 128 records per datagram (7700 bytes, a jumbo frame that fits
// the server's 8192-byte datagram buffers): the kernel's work per datagram on loopback falls to
// the sender thread, so with fewer datagrams it sends beyond 16 M samples/s and the server, not
// the instrument, bounds the rates measured. With --records 24 (1460 bytes, an Ethernet frame)
// the sender thread is the bound somewhere between 6 and 8 M/s.
// A figure the instrument bounded (it sent less than 98 % of the rate asked) says so, in its row
// and in the summary.
//
// Every figure is printed next to its baseline, measured in the same run, on the same cores, with
// the same instrument process and datagrams: a plain receiver (batched receives, the server's
// receive-buffer size) and a plain relay (the same, decoding each batch once into sample entries
// and writing them to every client with one gathering send per batch, over loopback TCP to the
// same client code). Server CPU is utime + stime of /proc/<pid>/stat; the baselines' CPU is their
// thread's. Kernel receive-buffer drops are counted over the network namespace (/proc/net/snmp
// RcvbufErrors) and on the receiving socket (/proc/net/udp). A client holds a window only if it
// received every sample sent in it once the window has drained (SystemWindows.h). Nothing here
// is asserted: the program reports, the reader judges.
//
// Run it inside a network namespace of its own, as the tests run (only loopback, discovery off):
//
//   bash scripts/bench-system.sh                     # build-bench, pinned to cores 0-3, 1 run
//   bash scripts/bench-system.sh --runs 3            # min / median / max of three runs
//   bash scripts/bench-system.sh --hold 8e6 --hold-clients 16 --hold-seconds 30
//                                                    # hold one load, e.g. to profile the server
//
// (`--help` lists the options.)
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PlainRelay.h"
#include "ProcessProbes.h"
#include "SampleStream.h"
#include "SystemParties.h"
#include "SystemWindows.h"
#include "devices/DeviceConnect.h"
#include "io/IOVorn_TCP.h"
#include "support/DataServerProcess.h"
#include "support/FakePlatform.h"
#include "support/InstrumentSimulator.h"

namespace {

using namespace std::chrono_literals;
using namespace talvo;
using namespace talvo::bench;

const std::string kProgram = TALVO_DATA_SERVER;

// ---------------------------------------------------------------------------------------------
// Options

// The most records of one demodulator in a datagram the server takes: its datagram buffers hold
// 8192 bytes, a package header 20 and a record with its block header 60.
constexpr uint32_t kMostRecords = (8192 - 20) / 60;

struct Options {
    std::string self;          // this program, started again as the instrument
    std::string cpus = "0-3";  // "none": no pinning
    int runs = 1;
    double seconds = 3;       // one measurement window
    double probeSeconds = 2;  // the window of each step of the rate search
    uint32_t records = 128;   // demodulator records per datagram (7700 bytes)
    double intakeRate = 8e6;  // samples per second asked for the intake figure
    double fanOutRate = 2e6;  // samples per second of the one stream the fan-out clients share
    int fanOutClients = 16;
    int gets = 400;
    double searchCeiling = 64e6;
    double holdRate = 0;  // > 0: only hold this load
    int holdClients = 1;
    double holdSeconds = 30;
    std::string only = "idle,slow,stream";  // the parts of a run
};

const char* const kUsage =
    R"(system_stream_bench [options]   (run it through scripts/bench-system.sh)
  --cpus LIST          cores to pin everything to, e.g. 0-3 or 0,2,4,6; "none": no pinning (0-3)
  --runs N             whole runs; with more than one, min / median / max of each figure (1)
  --seconds S          measurement window (3)
  --probe-seconds S    window of each step of the highest-rate search (2)
  --records N          demodulator records per datagram of the streaming instrument, at most
                       136 (128: 7700 bytes; 24: 1460 bytes, an Ethernet frame)
  --intake-rate R      samples per second asked for the intake figure (8e6)
  --fan-out-rate R     samples per second of the stream the fan-out clients share (2e6)
  --fan-out-clients N  (16)
  --gets N             get round trips per figure (400)
  --only LIST          parts of a run: idle, slow (1 k samples/s, gets), stream (idle,slow,stream)
  --hold R             only hold a stream of R samples per second, with:
  --hold-clients N     clients subscribed to it (1), for
  --hold-seconds S     seconds (30); prints the server's pid and thread CPU
)";

Options parseOptions(int argc, char** argv) {
    Options o;
    o.self = "/proc/self/exe";
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(name + " needs a value");
            }
            return argv[++i];
        };
        if (name == "--help") {
            std::cout << kUsage;
            std::exit(0);
        } else if (name == "--cpus") {
            o.cpus = value();
        } else if (name == "--runs") {
            o.runs = std::stoi(value());
        } else if (name == "--seconds") {
            o.seconds = std::stod(value());
        } else if (name == "--probe-seconds") {
            o.probeSeconds = std::stod(value());
        } else if (name == "--records") {
            o.records = static_cast<uint32_t>(std::stoul(value()));
            if (o.records < 1 || o.records > kMostRecords) {
                throw std::invalid_argument("--records takes 1 to " + std::to_string(kMostRecords));
            }
        } else if (name == "--intake-rate") {
            o.intakeRate = std::stod(value());
        } else if (name == "--fan-out-rate") {
            o.fanOutRate = std::stod(value());
        } else if (name == "--fan-out-clients") {
            o.fanOutClients = std::stoi(value());
        } else if (name == "--gets") {
            o.gets = std::stoi(value());
        } else if (name == "--only") {
            o.only = value();
        } else if (name == "--hold") {
            o.holdRate = std::stod(value());
        } else if (name == "--hold-clients") {
            o.holdClients = std::stoi(value());
        } else if (name == "--hold-seconds") {
            o.holdSeconds = std::stod(value());
        } else {
            throw std::invalid_argument("unknown option " + name + "\n" + kUsage);
        }
    }
    return o;
}

// Pins this process, and so everything it starts later, to the cores of `list`.
void pinTo(const std::string& list) {
    if (list == "none") {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream in(list);
    std::string range;
    while (std::getline(in, range, ',')) {
        const std::size_t dash = range.find('-');
        const int first = std::stoi(range.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
        for (int cpu = first; cpu <= last; ++cpu) {
            CPU_SET(cpu, &set);
        }
    }
    if (::sched_setaffinity(0, sizeof(set), &set) != 0) {
        throw std::runtime_error("cannot pin to cores " + list);
    }
}

// ---------------------------------------------------------------------------------------------
// The instrument process

// This program as the instrument: the simulator with its sender thread, told by lines on
// standard input ("rate <packages per second>", "stats <tag>"), answering on standard output.
int instrumentMain(int argc, char** argv) {
    test::SimulatorConfig config;
    config.discovery = false;
    config.senderThread = true;
    config.packageRate = 0;
    config.demodMask = 0x0001;
    config.pushInterval = std::chrono::milliseconds(1000);
    // An instrument the server's platform models take: every register block once, a firmware
    // they serve, a feature list of the length the server reads.
    config.featureList =
        test::simEncodeFeatureList(test::referenceFeatures(1, kMinFirmwareRevisionSelvane));
    config.featureList.resize(std::max(config.featureList.size(), impl::kFeatureListBytes), 0);
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--records") {
            config.recordsPerPackage = static_cast<uint32_t>(std::stoul(argv[i + 1]));
        }
    }
    // The number of the sample after the last one the sender thread put into a package: the
    // benchmark waits for its clients to receive up to there after a window.
    std::atomic<uint64_t> nextSample{0};
    config.demodSample = [&nextSample](uint64_t sample, unsigned demod) {
        nextSample.store(sample + 1, std::memory_order_relaxed);
        return test::simStreamedSample(sample, demod);
    };
    // The instrument stands for hardware outside the server's machine: it goes before the
    // rest of a busy machine where it may (root), so that it sends what it is asked.
    ::setpriority(PRIO_PROCESS, 0, -10);
    test::InstrumentSimulator sim(config);
    sim.start();
    std::printf("instrument tcp-port %u ready\n", sim.tcpPort());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        std::string argument;
        in >> command >> argument;
        if (command == "rate") {
            sim.setPackageRate(std::stod(argument));
        } else if (command == "stats") {
            const test::SimStats s = sim.stats();
            // One write, so that the reader sees the line whole.
            std::printf(
                "stats %s connected %d host-port %u packages %llu sent %llu samples %llu "
                "send-errors %llu next-sample %llu end %s\n",
                argument.c_str(), s.connected ? 1 : 0, s.hostUdpPort,
                static_cast<unsigned long long>(s.data.packages),
                static_cast<unsigned long long>(s.data.sent),
                static_cast<unsigned long long>(s.samples),
                static_cast<unsigned long long>(s.data.sendErrors),
                static_cast<unsigned long long>(nextSample.load(std::memory_order_relaxed)),
                argument.c_str());
            std::fflush(stdout);
        }
    }
    sim.stop();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The highest rate one client takes without a gap

struct ProbeResult {
    bool pass = false;
    bool instrumentBound = false;
    std::string why;
};

ProbeResult probeOnce(InstrumentProcess& instrument, const Parties& parties, double rate,
                      double seconds) {
    instrument.setSampleRate(0);
    waitQuiet(parties);
    instrument.setSampleRate(rate);
    sleepSeconds(0.5);
    const Window w = measure(parties, seconds);
    ProbeResult r;
    if (w.instrumentBound()) {
        r.instrumentBound = true;
        std::ostringstream why;
        why << "at " << rateText(rate) << " the instrument sent only "
            << rateText(w.sentSamplesPerSecond) << " (busiest thread " << w.instrumentBusiestThread
            << " cores)";
        r.why = why.str();
        return r;
    }
    const ClientWindow& c = w.clients.at(0);
    r.pass = c.held && w.socketDrops == 0;
    std::ostringstream why;
    why << "at " << rateText(rate) << ": " << (c.held ? "held" : "NOT HELD") << ", delivered "
        << rateText(c.samplesPerSecond) << " in the window, missing "
        << (c.missingKnown ? "" : "at least ") << c.missing << (c.caughtUp ? "" : ", not caught up")
        << ", drained in " << std::llround(w.drainSeconds * 1e3) << " ms; " << dropsNote(w);
    r.why = why.str();
    return r;
}

// One step: the stream at `rate`, drained first, a warm-up, then one window; once more when the
// instrument did not send what it was asked (a busy machine can hold it back now and then).
ProbeResult probe(InstrumentProcess& instrument, const Parties& parties, double rate,
                  double seconds) {
    ProbeResult r = probeOnce(instrument, parties, rate, seconds);
    if (r.instrumentBound) {
        std::printf("      search %s; once more\n", r.why.c_str());
        r = probeOnce(instrument, parties, rate, seconds);
    }
    return r;
}

struct HighestRate {
    double rate = 0;  // the highest rate that passed
    std::string bound;
    bool instrumentBound = false;  // the search ended where the instrument fell short
};

// Doubles the rate from 1 M/s while the client holds every window, then halves the interval
// three times.
HighestRate searchHighestRate(InstrumentProcess& instrument, const Parties& parties,
                              const Options& o) {
    HighestRate h;
    double bad = 0;
    const auto step = [&](double rate) {
        const ProbeResult r = probe(instrument, parties, rate, o.probeSeconds);
        std::printf("      search %s\n", r.why.c_str());
        if (r.instrumentBound) {
            h.bound = "the instrument bounds the search: " + r.why;
            h.instrumentBound = true;
        } else if (r.pass) {
            h.rate = rate;
        } else {
            bad = rate;
            h.bound = "lowest rate that failed: " + r.why;
        }
        return r.pass;
    };
    for (double rate = 1e6; rate <= o.searchCeiling; rate *= 2) {
        if (!step(rate)) {
            break;
        }
    }
    if (h.instrumentBound) {
        return h;
    }
    if (bad == 0) {
        h.bound = "search ceiling";
        return h;
    }
    for (int i = 0; i < 3 && h.rate > 0 && !h.instrumentBound; ++i) {
        step((h.rate + bad) / 2);
    }
    return h;
}

// ---------------------------------------------------------------------------------------------
// Get round trips

struct RoundTrips {
    double medianMs = 0;
    std::size_t requestBytes = 0;
    std::size_t answerBytes = 0;  // of the last get
    int empty = 0;                // gets answered without a data record
    int errors = 0;               // gets answered by an error
    int lost = 0;                 // gets not (completely) answered within 10 s
};

// `count` gets of `path`, each sent when the one before is answered: its announcement (type 6,
// the number of records that follow) and that many data records, or an error.
RoundTrips getRoundTrips(proto::ProtocolClient& client, const std::string& path, int count) {
    RoundTrips r;
    std::vector<double> millis;
    r.requestBytes = proto::encodeRequest(proto::kGet, 1, path).size();
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const uint16_t reference = client.request(proto::kGet, path);
        std::size_t bytes = 0;
        int64_t recordsLeft = -1;  // unknown until the announcement
        while (recordsLeft != 0) {
            const std::optional<proto::Message> m = client.receiveOne(10s);
            if (!m) {
                ++r.lost;
                break;
            }
            if (m->reference != reference) {
                continue;
            }
            bytes += 12 + m->body.size();
            if (m->type == proto::kError) {
                ++r.errors;
                recordsLeft = 0;
            } else if (m->type == proto::kGetReply) {
                recordsLeft = proto::bodyU32(*m);
                r.empty += recordsLeft == 0 ? 1 : 0;
            } else if (m->type == proto::kData && recordsLeft > 0) {
                --recordsLeft;
            }
        }
        if (recordsLeft == 0) {
            millis.push_back(secondsSince(start) * 1e3);
            r.answerBytes = bytes;
        }
    }
    client.answers(0);  // drops what was filed
    r.medianMs = median(millis);
    return r;
}

std::string answersNote(const RoundTrips& r) {
    if (r.empty == 0 && r.errors == 0 && r.lost == 0) {
        return "";
    }
    return std::to_string(r.empty) + " answered without a record, " + std::to_string(r.errors) +
           " by an error" + (r.lost ? ", " + std::to_string(r.lost) + " NOT ANSWERED in 10 s" : "");
}

double echoRoundTrip(std::size_t requestBytes, std::size_t answerBytes, int count) {
    bench::LoopbackEcho echo(requestBytes, answerBytes);
    const std::vector<uint8_t> request(requestBytes, 0);
    std::vector<uint8_t> answer(answerBytes);
    std::vector<double> millis;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        echo.roundTrip(request, answer);
        millis.push_back(secondsSince(start) * 1e3);
    }
    return median(millis);
}

// ---------------------------------------------------------------------------------------------
// One run

void runIdle(const Options& o, Figures& f) {
    std::printf("  server alone (no instrument, no client)\n");
    ServerProcess server(kProgram);
    server.connect().reset();  // it serves
    sleepSeconds(2);           // start-up is over
    Parties parties;
    parties.server = server.pid();
    const Window w = measure(parties, std::max(o.seconds, 5.0));
    f.add("idle", "server CPU, no instrument, no client", "cores", "<= 0.01", w.serverCores);
    printThreads(w);
}

void runSlowInstrument(const Options& o, Figures& f) {
    constexpr double kRate = 1000;
    std::printf("  instrument at 1 k samples/s, 1 record per datagram\n");
    InstrumentProcess instrument(o.self, 1);
    instrument.setSampleRate(kRate);
    {
        instrument.waitForNoHost();
        PlainRelay receiver(instrument.port(), kUdpReceiveBufferBytes);
        instrument.waitForHost();
        sleepSeconds(1);
        Parties parties;
        parties.instrument = &instrument;
        parties.relay = &receiver;
        const Window w = measure(parties, std::max(o.seconds, 5.0));
        f.add("slow.base", "  baseline: plain receiver thread, same datagrams", "cores", "",
              w.relayCpu / w.seconds, wholeText(w.relayDatagramsPerSecond) + " datagrams/s",
              w.instrumentBound());
    }
    instrument.waitForNoHost();
    ServerProcess server(kProgram, instrument.port());
    const std::string device = server.waitForDevice();
    const InstrumentCounts host = instrument.waitForHost();
    sleepSeconds(2);
    Parties parties;
    parties.server = server.pid();
    parties.instrument = &instrument;
    parties.udpPort = host.hostPort;
    const Window w = measure(parties, std::max(o.seconds, 5.0));
    f.add("slow", "server CPU, instrument at 1 k samples/s, no client", "cores", "<= 0.03",
          w.serverCores, "", w.instrumentBound());
    printThreads(w);

    // Back-to-back gets from one client while the instrument streams: a node of the server's
    // own tree, then a device node.
    auto client = server.connect();
    const RoundTrips own = getRoundTrips(*client, "/qv/about/revision", o.gets);
    const RoundTrips node = getRoundTrips(*client, device + "/demods/0/rate", o.gets);
    f.add("get.qv", "get round trip median, /qv/about/revision, instrument at 1 k samples/s", "ms",
          "", own.medianMs, answersNote(own));
    f.add("get.node",
          "get round trip median, " + device + "/demods/0/rate, instrument at 1 k samples/s", "ms",
          "", node.medianMs, answersNote(node));
    f.add("get.qv.ratio", "  /qv/about/revision get / device-node get, same client and run",
          "ratio", "<= 2", node.medianMs > 0 ? own.medianMs / node.medianMs : 0);

    instrument.setSampleRate(0);
    sleepSeconds(0.5);
    const RoundTrips gets = getRoundTrips(*client, device + "/demods/0/rate", o.gets);
    f.add("get", "get round trip median, no stream (" + device + "/demods/0/rate)", "ms", "<= 3",
          gets.medianMs, answersNote(gets));
    f.add("get.base",
          "  baseline: loopback TCP round trip, " + std::to_string(gets.requestBytes) + " + " +
              std::to_string(gets.answerBytes) + " bytes",
          "ms", "", echoRoundTrip(gets.requestBytes, gets.answerBytes, o.gets));
}

// The intake of a plain receiver of the instrument's stream at `rate`.
Window plainIntake(InstrumentProcess& instrument, double rate, double seconds) {
    instrument.waitForNoHost();
    PlainRelay receiver(instrument.port(), kUdpReceiveBufferBytes);
    Parties parties;
    parties.instrument = &instrument;
    parties.relay = &receiver;
    parties.udpPort = receiver.udpPort();
    instrument.waitForHost();
    instrument.setSampleRate(rate);
    sleepSeconds(0.5);
    const Window w = measure(parties, seconds);
    instrument.setSampleRate(0);
    return w;
}

std::string intakeNote(const char* who, const Window& w, double took) {
    return std::string(who) + " took " + wholeText(took) + " of " +
           wholeText(w.sentDatagramsPerSecond) + " datagrams/s sent; " + dropsNote(w);
}

// CPU seconds per million samples a client received in the window.
double cpuPerMillion(double cpu, const Window& w) {
    const double samples = w.clients.at(0).samplesPerSecond * w.seconds;
    return samples > 0 ? cpu / (samples / 1e6) : 0;
}

std::string highestLabel(const char* who) {
    return std::string(who) + "1 client, highest rate with every sample (window held)";
}

std::string fanOutLabel(const Options& o, const char* who) {
    return who + std::to_string(o.fanOutClients) + " clients on one stream of " +
           rateText(o.fanOutRate) + ", clients that held the window";
}

// The baselines of the streaming figures with the plain relay.
void runRelayBaselines(const Options& o, InstrumentProcess& instrument, Figures& f) {
    instrument.waitForNoHost();
    PlainRelay relay(instrument.port(), kUdpReceiveBufferBytes);
    Parties parties;
    parties.instrument = &instrument;
    parties.relay = &relay;
    parties.udpPort = relay.udpPort();
    instrument.waitForHost();
    std::printf("    (plain receiver socket: SO_RCVBUF reads %d bytes)\n",
                relay.receiveBufferBytes());
    auto one = makeClients<RelayClient>(
        1, parties, [&] { return std::make_unique<RelayClient>(relay.clientPort()); });
    relay.acceptClients(1);
    Window w = streamWindow(instrument, parties, 1e6, o.seconds);
    f.add("cpu1M.base", "  baseline: plain relay CPU per M samples, 1 client at 1 M/s", "s", "",
          cpuPerMillion(w.relayCpu, w), clientsNote(w), w.instrumentBound());
    const HighestRate best = searchHighestRate(instrument, parties, o);
    f.add("highest.base", highestLabel("  baseline: plain relay, "), "M samples/s", "",
          best.rate / 1e6, best.bound, best.instrumentBound);

    instrument.setSampleRate(0);
    waitQuiet(parties);
    auto many = makeClients<RelayClient>(o.fanOutClients, parties, [&] {
        return std::make_unique<RelayClient>(relay.clientPort());
    });
    relay.acceptClients(o.fanOutClients);
    w = streamWindow(instrument, parties, o.fanOutRate, o.seconds);
    f.add("fanout.base", fanOutLabel(o, "  baseline: plain relay, "), "clients", "",
          w.heldClients(), clientsNote(w), w.instrumentBound());
    instrument.setSampleRate(0);
}

// The streaming figures of the server; returns its intake window.
Window runServerStreaming(const Options& o, InstrumentProcess& instrument, Figures& f) {
    instrument.waitForNoHost();
    ServerProcess server(kProgram, instrument.port());
    const std::string device = server.waitForDevice();
    const InstrumentCounts host = instrument.waitForHost();
    const std::string path = device + "/demods/0/sample";
    Parties parties;
    parties.server = server.pid();
    parties.instrument = &instrument;
    parties.udpPort = host.hostPort;
    auto clients = makeClients<StreamClient>(
        1, parties, [&] { return std::make_unique<StreamClient>(server, path); });
    Window w = streamWindow(instrument, parties, 1e6, o.seconds);
    f.add("cpu1M", "server CPU per M samples delivered, 1 client at 1 M/s", "s", "<= 0.25",
          cpuPerMillion(w.serverCpu, w), clientsNote(w), w.instrumentBound());
    printThreads(w);

    auto getClient = server.connect();
    const RoundTrips gets = getRoundTrips(*getClient, device + "/demods/0/rate", o.gets);
    f.add("get.stream", "get round trip median, with 1 client streaming at 1 M/s", "ms", "<= 3",
          gets.medianMs, answersNote(gets));
    getClient.reset();

    const HighestRate best = searchHighestRate(instrument, parties, o);
    f.add("highest", highestLabel(""), "M samples/s", ">= 10", best.rate / 1e6, best.bound,
          best.instrumentBound);

    instrument.setSampleRate(0);
    waitQuiet(parties);
    const Window intake = streamWindow(instrument, parties, o.intakeRate, o.seconds);
    std::printf("      server intake at %s asked: %s\n", rateText(o.intakeRate).c_str(),
                intakeNote("server", intake, intake.intakeDatagramsPerSecond).c_str());
    printThreads(intake);

    instrument.setSampleRate(0);
    waitQuiet(parties);
    clients.clear();
    clients = makeClients<StreamClient>(
        o.fanOutClients, parties, [&] { return std::make_unique<StreamClient>(server, path); });
    w = streamWindow(instrument, parties, o.fanOutRate, o.seconds);
    f.add("fanout", fanOutLabel(o, ""), "clients", std::to_string(o.fanOutClients), w.heldClients(),
          clientsNote(w), w.instrumentBound());
    printThreads(w);
    instrument.setSampleRate(0);
    return intake;
}

// The streaming figures: the relay's baselines, then the server, both fed by the same instrument
// process; a plain receiver's intake just before and just after the server's.
void runStreaming(const Options& o, Figures& f) {
    std::printf("  instrument streaming, %u records per datagram\n", o.records);
    InstrumentProcess instrument(o.self, o.records);
    runRelayBaselines(o, instrument, f);
    const Window before = plainIntake(instrument, o.intakeRate, o.seconds);
    const Window server = runServerStreaming(o, instrument, f);
    const Window after = plainIntake(instrument, o.intakeRate, o.seconds);
    const double plain = (before.relayDatagramsPerSecond + after.relayDatagramsPerSecond) / 2;
    const std::string asked = "at " + rateText(o.intakeRate) + " asked";
    f.add("intake", "server UDP intake / plain receiver intake, 1 client, " + asked, "ratio",
          ">= 0.9", plain > 0 ? server.intakeDatagramsPerSecond / plain : 0,
          intakeNote("server", server, server.intakeDatagramsPerSecond),
          server.instrumentBound() || before.instrumentBound() || after.instrumentBound());
    f.add("intake.plain", "  baseline: plain receiver intake " + asked + ", before the server",
          "datagrams/s", "", before.relayDatagramsPerSecond,
          intakeNote("plain receiver", before, before.relayDatagramsPerSecond),
          before.instrumentBound());
    f.add("intake.plain2", "  baseline: plain receiver intake " + asked + ", after the server",
          "datagrams/s", "", after.relayDatagramsPerSecond,
          intakeNote("plain receiver", after, after.relayDatagramsPerSecond),
          after.instrumentBound());
}

// Only one load, for a profiler: prints the server's pid and, every few seconds, its CPU by
// thread and what the clients received.
void runHold(const Options& o) {
    InstrumentProcess instrument(o.self, o.records);
    instrument.waitForNoHost();
    ServerProcess server(kProgram, instrument.port());
    const std::string device = server.waitForDevice();
    const InstrumentCounts host = instrument.waitForHost();
    Parties parties;
    parties.server = server.pid();
    parties.instrument = &instrument;
    parties.udpPort = host.hostPort;
    auto clients = makeClients<StreamClient>(o.holdClients, parties, [&] {
        return std::make_unique<StreamClient>(server, device + "/demods/0/sample");
    });
    instrument.setSampleRate(o.holdRate);
    waitStreaming(parties);
    std::printf("holding %s to %d client(s); server pid %d, instrument pid %d\n",
                rateText(o.holdRate).c_str(), o.holdClients, server.pid(), instrument.pid());
    std::fflush(stdout);
    const auto start = Clock::now();
    while (secondsSince(start) < o.holdSeconds) {
        const Window w = measure(parties, std::min(5.0, o.holdSeconds));
        std::printf("  server %.3f cores, sent %s; %s\n", w.serverCores,
                    rateText(w.sentSamplesPerSecond).c_str(), clientsNote(w).c_str());
        printThreads(w, 10);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "instrument") {
        return instrumentMain(argc, argv);
    }
    ::signal(SIGPIPE, SIG_IGN);
    try {
        const Options o = parseOptions(argc, argv);
        pinTo(o.cpus);
        if (o.holdRate > 0) {
            runHold(o);
            return 0;
        }
        Figures figures;
        std::vector<std::string> loads;
        for (int run = 1; run <= o.runs; ++run) {
            loads.push_back(bench::loadAverage());
            std::printf("run %d of %d, load average %s\n", run, o.runs, loads.back().c_str());
            const auto part = [&](const char* name) {
                return ("," + o.only + ",").find(std::string(",") + name + ",") !=
                       std::string::npos;
            };
            if (part("idle")) {
                runIdle(o, figures);
            }
            if (part("slow")) {
                runSlowInstrument(o, figures);
            }
            if (part("stream")) {
                runStreaming(o, figures);
            }
        }
        // Each figure above its baselines.
        figures.printSummary(
            loads, {"idle", "slow", "slow.base", "cpu1M", "cpu1M.base", "highest", "highest.base",
                    "intake", "intake.plain", "intake.plain2", "fanout", "fanout.base", "get",
                    "get.stream", "get.base", "get.qv", "get.node", "get.qv.ratio"});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "system_stream_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
