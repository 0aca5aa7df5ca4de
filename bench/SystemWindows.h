#pragma once
// Windows of the system benchmark: snapshots of every party (server CPU by process and thread,
// instrument counters and CPU, kernel UDP drops, client counts, relay counts) and what happened
// between two of them; and the table of figures over all runs.
//
// A client holds a window only if it received every sample the instrument sent in it, in order:
// after the window the stream goes on while the benchmark waits (at most a bounded drain) until
// every client has received the window's last sample. A client that lags is not counted as
// holding the window on its rate; it must catch up within the drain. The samples it skipped are
// counted by their numbers, from the window's first to its last. A step back from just before
// the window's first sample to the moment it caught up fails it too. (Clients publish their
// counts every few milliseconds, so a step back just outside the window may count against it:
// the rule errs on the strict side only.)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessProbes.h"
#include "SystemParties.h"

namespace talvo::bench {

struct Snapshot {
    Clock::time_point time;
    double serverCpu = 0;
    std::vector<ThreadCpu> serverThreads;
    InstrumentCounts instrument;
    double instrumentCpu = 0;
    std::vector<ThreadCpu> instrumentThreads;
    uint64_t rcvbufErrors = 0;
    UdpSocketState socket;
    std::vector<SampleStream::Counts> clients;
    PlainRelay::Counts relay;
};

// The parties a window looks at; any may be missing.
struct Parties {
    pid_t server = 0;
    InstrumentProcess* instrument = nullptr;
    uint16_t udpPort = 0;  // the receiving socket
    std::vector<std::function<SampleStream::Counts()>> clients;
    const PlainRelay* relay = nullptr;
};

inline Snapshot snapshot(const Parties& p) {
    Snapshot s;
    s.time = Clock::now();
    // The clients before the instrument: no client has a sample the instrument's counts do not
    // yet tell of.
    for (const auto& client : p.clients) {
        s.clients.push_back(client());
    }
    if (p.server != 0) {
        s.serverCpu = processCpuSeconds(p.server);
        s.serverThreads = threadCpuSeconds(p.server);
    }
    if (p.instrument != nullptr) {
        s.instrument = p.instrument->counts();
        s.instrumentCpu = processCpuSeconds(p.instrument->pid());
        s.instrumentThreads = threadCpuSeconds(p.instrument->pid());
    }
    s.rcvbufErrors = udpReceiveBufferErrors();
    if (p.udpPort != 0) {
        s.socket = udpSocket(p.udpPort);
    }
    if (p.relay != nullptr) {
        s.relay = p.relay->counts();
    }
    return s;
}

struct ClientWindow {
    double samplesPerSecond = 0;  // over the window
    uint64_t behind = 0;          // samples sent before the window, not received at its start
    // Samples of the window the client skipped (numbered from its first to its last sample);
    // `missingKnown` is false when jumps too old to be kept may reach into the window (then
    // `missing` counts only the kept ones).
    uint64_t missing = 0;
    bool missingKnown = true;
    // From the window's first sample until the client caught up (or the drain ended).
    uint64_t disorder = 0;
    bool caughtUp = false;  // received the window's last sample within the drain
    bool held = false;      // every sample sent in the window, in order
};

// The instrument sent less than this share of what it was asked: it, not the receiver, bounds
// the window.
constexpr double kInstrumentBoundShare = 0.98;
// The longest wait after a window for the clients to receive its last sample.
constexpr std::chrono::seconds kDrainLimit{5};

struct Window {
    double seconds = 0;
    double serverCores = 0;
    double serverCpu = 0;
    std::vector<std::pair<std::string, double>> threadCores;  // busiest first
    double askedRate = 0;
    double instrumentCores = 0;
    double instrumentBusiestThread = 0;  // cores of its busiest thread (the sender, streaming)
    double sentSamplesPerSecond = 0;
    double sentDatagramsPerSecond = 0;
    uint64_t sendErrors = 0;
    uint64_t rcvbufErrors = 0;
    uint64_t socketDrops = 0;
    double intakeDatagramsPerSecond = 0;  // sent less the receiving socket's drops
    std::vector<ClientWindow> clients;
    double drainSeconds = 0;  // until the last client caught up, or the drain limit
    double relayCpu = 0;
    double relayDatagramsPerSecond = 0;
    double relaySamples = 0;

    // The instrument sent less than it was asked to: the window does not load the receiver as
    // meant.
    bool instrumentBound() const {
        return askedRate > 0 && sentSamplesPerSecond < kInstrumentBoundShare * askedRate;
    }

    int heldClients() const {
        int count = 0;
        for (const ClientWindow& c : clients) {
            count += c.held ? 1 : 0;
        }
        return count;
    }
    int caughtUpClients() const {
        int count = 0;
        for (const ClientWindow& c : clients) {
            count += c.caughtUp ? 1 : 0;
        }
        return count;
    }
};

// Whether a client has received the sample of sequence `target` (or one after it), its
// sequence being the sample number modulo 2^32.
inline bool reached(const SampleStream::Counts& c, uint64_t target) {
    return c.started && ((c.last - target) & 0xFFFFFFFFu) < 0x80000000u;
}

// The samples numbered `first` to `last` (modulo 2^32; a span shorter than 2^31) that the
// client skipped, from its kept jumps; `known` false when older jumps, let go, may reach into it.
inline uint64_t missingBetween(const SampleStream::Counts& c, uint64_t first, uint64_t last,
                               bool& known) {
    // Sequences as signed distances from `first`.
    const auto offset = [first](uint64_t sequence) -> int64_t {
        return static_cast<int32_t>(static_cast<uint32_t>(sequence - first));
    };
    const int64_t end = offset(last);
    uint64_t missing = 0;
    for (const SampleStream::Gap& gap : c.recentGaps) {
        const int64_t from = std::max<int64_t>(offset(gap.first), 0);
        const int64_t to =
            std::min<int64_t>(offset(gap.first) + static_cast<int64_t>(gap.count) - 1, end);
        missing += from <= to ? static_cast<uint64_t>(to - from + 1) : 0;
    }
    known = !c.forgotten || offset(c.forgottenEnd) < 0;
    return missing;
}

// After a window: the counts of each client once it has received `target`, the last sample of
// the window, or at the drain limit; the time until the last one caught up.
inline std::vector<SampleStream::Counts> drainClients(const Parties& parties, uint64_t target,
                                                      std::vector<bool>& caughtUp,
                                                      double& seconds) {
    const auto start = Clock::now();
    std::vector<SampleStream::Counts> counts(parties.clients.size());
    caughtUp.assign(parties.clients.size(), false);
    for (;;) {
        bool all = true;
        for (std::size_t i = 0; i < parties.clients.size(); ++i) {
            if (!caughtUp[i]) {
                counts[i] = parties.clients[i]();
                caughtUp[i] = reached(counts[i], target);
                all = all && caughtUp[i];
            }
        }
        seconds = secondsSince(start);
        if (all || Clock::now() - start >= kDrainLimit) {
            return counts;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Sleeps through a window that started with snapshot `a`; returns each client's counts from
// just before it received the window's first sample (the counts at `a` for a client that was
// not behind), so that a fault counted after them lies in the window or after it.
inline std::vector<SampleStream::Counts> watchWindowStart(const Parties& parties, const Snapshot& a,
                                                          double seconds) {
    std::vector<SampleStream::Counts> start = a.clients;
    const auto end = a.time + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds));
    const uint64_t first = a.instrument.nextSample;
    bool waiting = parties.instrument != nullptr && !start.empty();
    while (waiting && Clock::now() < end) {
        std::this_thread::sleep_for(5ms);
        waiting = false;
        for (std::size_t i = 0; i < start.size(); ++i) {
            if (!reached(start[i], first)) {
                const SampleStream::Counts now = parties.clients[i]();
                if (!reached(now, first)) {
                    start[i] = now;
                    waiting = true;
                }
            }
        }
    }
    std::this_thread::sleep_until(end);
    return start;
}

inline Window measure(const Parties& parties, double seconds) {
    const Snapshot a = snapshot(parties);
    const std::vector<SampleStream::Counts> start = watchWindowStart(parties, a, seconds);
    const Snapshot b = snapshot(parties);
    Window w;
    w.seconds = std::chrono::duration<double>(b.time - a.time).count();
    w.serverCpu = b.serverCpu - a.serverCpu;
    w.serverCores = w.serverCpu / w.seconds;
    for (const ThreadCpu& t : b.serverThreads) {
        double before = 0;
        for (const ThreadCpu& u : a.serverThreads) {
            before = u.tid == t.tid ? u.seconds : before;
        }
        w.threadCores.emplace_back(t.name + " (" + std::to_string(t.tid) + ")",
                                   (t.seconds - before) / w.seconds);
    }
    std::sort(w.threadCores.begin(), w.threadCores.end(),
              [](const auto& x, const auto& y) { return x.second > y.second; });
    if (parties.instrument != nullptr) {
        w.askedRate = parties.instrument->sampleRate();
        w.instrumentCores = (b.instrumentCpu - a.instrumentCpu) / w.seconds;
        for (const ThreadCpu& t : b.instrumentThreads) {
            double before = 0;
            for (const ThreadCpu& u : a.instrumentThreads) {
                before = u.tid == t.tid ? u.seconds : before;
            }
            w.instrumentBusiestThread =
                std::max(w.instrumentBusiestThread, (t.seconds - before) / w.seconds);
        }
        w.sentSamplesPerSecond = (b.instrument.samples - a.instrument.samples) / w.seconds;
        w.sentDatagramsPerSecond = (b.instrument.sent - a.instrument.sent) / w.seconds;
        w.sendErrors = b.instrument.sendErrors - a.instrument.sendErrors;
    }
    w.rcvbufErrors = b.rcvbufErrors - a.rcvbufErrors;
    w.socketDrops = b.socket.drops - a.socket.drops;
    w.intakeDatagramsPerSecond = w.sentDatagramsPerSecond - w.socketDrops / w.seconds;
    w.relayCpu = b.relay.cpuSeconds - a.relay.cpuSeconds;
    w.relayDatagramsPerSecond = (b.relay.datagrams - a.relay.datagrams) / w.seconds;
    w.relaySamples = static_cast<double>(b.relay.samples - a.relay.samples);

    // The window's samples are those numbered from a's next sample to b's; a client that had a
    // sample before them, and from then on received every sample up to the window's last one,
    // holds it.
    const bool sent =
        parties.instrument != nullptr && b.instrument.nextSample > a.instrument.nextSample;
    std::vector<bool> caughtUp(b.clients.size(), false);
    const std::vector<SampleStream::Counts> drained =
        sent ? drainClients(parties, b.instrument.nextSample - 1, caughtUp, w.drainSeconds)
             : b.clients;
    for (std::size_t i = 0; i < b.clients.size(); ++i) {
        const SampleStream::Counts& x = start[i];
        const SampleStream::Counts& y = drained[i];
        ClientWindow c;
        c.samplesPerSecond = (b.clients[i].samples - a.clients[i].samples) / w.seconds;
        if (sent && a.clients[i].started) {
            c.behind = (a.instrument.nextSample - 1 - a.clients[i].last) & 0xFFFFFFFFu;
        }
        if (sent) {
            c.missing = missingBetween(y, a.instrument.nextSample, b.instrument.nextSample - 1,
                                       c.missingKnown);
        }
        c.disorder = y.disorder - x.disorder;
        c.caughtUp = caughtUp[i];
        c.held = sent && x.started && c.caughtUp && c.missing == 0 && c.missingKnown &&
                 c.disorder == 0 && !y.closed;
        w.clients.push_back(c);
    }
    return w;
}

// Waits until every client has stopped receiving for a while (a stream at rate 0 drained).
inline void waitQuiet(const Parties& parties, std::chrono::milliseconds quiet = 300ms,
                      std::chrono::seconds limit = 10s) {
    const auto stop = Clock::now() + limit;
    Snapshot last = snapshot(parties);
    while (Clock::now() < stop) {
        std::this_thread::sleep_for(quiet);
        Snapshot now = snapshot(parties);
        bool same = true;
        for (std::size_t i = 0; i < now.clients.size(); ++i) {
            same = same && now.clients[i].samples == last.clients[i].samples;
        }
        if (same) {
            return;
        }
        last = std::move(now);
    }
}

// Waits until every client has received samples.
inline bool waitStreaming(const Parties& parties, std::chrono::seconds limit = 20s) {
    const auto stop = Clock::now() + limit;
    while (Clock::now() < stop) {
        bool all = true;
        for (const auto& client : parties.clients) {
            all = all && client().samples > 0;
        }
        if (all) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

struct Row {
    std::string label;
    std::string unit;
    std::string target;
    std::vector<double> values;
    std::vector<std::string> notes;
    int instrumentBound = 0;  // runs whose figure the instrument bounded
};

class Figures {
  public:
    // A figure and its baseline (a row of its own, shown under it). `instrumentBound`: the
    // instrument did not send what was asked, so the figure tells of the instrument.
    void add(const std::string& key, const std::string& label, const std::string& unit,
             const std::string& target, double value, const std::string& note = "",
             bool instrumentBound = false) {
        Row& row = rows_[key];
        if (row.label.empty()) {
            order_.push_back(key);
            row.label = label;
            row.unit = unit;
            row.target = target;
        }
        row.values.push_back(value);
        if (!note.empty()) {
            row.notes.push_back(note);
        }
        row.instrumentBound += instrumentBound ? 1 : 0;
        std::printf("    %-74s %12.4g %s%s%s%s\n", label.c_str(), value, unit.c_str(),
                    target.empty() ? "" : ("   target " + target).c_str(),
                    instrumentBound ? "   INSTRUMENT BOUND" : "",
                    note.empty() ? "" : ("   (" + note + ")").c_str());
        std::fflush(stdout);
    }

    // The rows of `first` in that order (each figure above its baselines), then the others.
    void printSummary(const std::vector<std::string>& loads,
                      const std::vector<std::string>& first) const {
        std::printf("\n%zu run(s); load average (1, 5, 15 min) at the start of each:",
                    loads.size());
        for (const std::string& load : loads) {
            std::printf(" [%s]", load.c_str());
        }
        std::vector<std::string> order;
        for (const std::string& key : first) {
            if (rows_.count(key) != 0) {
                order.push_back(key);
            }
        }
        for (const std::string& key : order_) {
            if (std::find(order.begin(), order.end(), key) == order.end()) {
                order.push_back(key);
            }
        }
        std::printf(
            "\n\n| figure | min / median / max | unit | target | instrument bound |\n"
            "|---|---|---|---|---|\n");
        for (const std::string& key : order) {
            const Row& row = rows_.at(key);
            const auto [low, high] = std::minmax_element(row.values.begin(), row.values.end());
            const std::string bound = row.instrumentBound == 0
                                          ? ""
                                          : std::to_string(row.instrumentBound) + " of " +
                                                std::to_string(row.values.size()) + " runs";
            std::printf("| %s | %.4g / %.4g / %.4g | %s | %s | %s |\n", row.label.c_str(), *low,
                        median(row.values), *high, row.unit.c_str(), row.target.c_str(),
                        bound.c_str());
        }
        bool anyNote = false;
        for (const std::string& key : order) {
            const Row& row = rows_.at(key);
            for (const std::string& note : row.notes) {
                if (!anyNote) {
                    std::printf("\nNotes:\n");
                    anyNote = true;
                }
                std::printf("- %s: %s\n", row.label.c_str(), note.c_str());
            }
        }
    }

  private:
    std::map<std::string, Row> rows_;
    std::vector<std::string> order_;
};

inline void printThreads(const Window& w, std::size_t count = 6) {
    std::printf("      server threads (cores):");
    for (std::size_t i = 0; i < w.threadCores.size() && i < count; ++i) {
        std::printf(" %s %.3f;", w.threadCores[i].first.c_str(), w.threadCores[i].second);
    }
    std::printf("\n");
}

inline std::string rateText(double samplesPerSecond) {
    std::ostringstream text;
    text << samplesPerSecond / 1e6 << " M/s";
    return text.str();
}

inline std::string wholeText(double value) {
    std::ostringstream text;
    text << static_cast<long long>(std::llround(value));
    return text.str();
}

// What the instrument sent and what the kernel dropped.
inline std::string dropsNote(const Window& w) {
    std::ostringstream note;
    if (w.askedRate > 0) {
        note << "instrument sent " << rateText(w.sentSamplesPerSecond) << " of "
             << rateText(w.askedRate) << " asked"
             << (w.instrumentBound() ? " (INSTRUMENT BOUND)" : "") << " on " << w.instrumentCores
             << " cores, busiest thread " << w.instrumentBusiestThread << "; ";
    }
    note << "kernel drops: " << w.rcvbufErrors << " RcvbufErrors, " << w.socketDrops
         << " on the socket";
    if (w.sendErrors != 0) {
        note << "; instrument send errors " << w.sendErrors;
    }
    return note.str();
}

// Clients of one stream, all of them subscribed before it starts.
template <class Client, class Make>
std::vector<std::unique_ptr<Client>> makeClients(int count, Parties& parties, Make make) {
    std::vector<std::unique_ptr<Client>> clients;
    parties.clients.clear();
    for (int i = 0; i < count; ++i) {
        clients.push_back(make());
        Client* client = clients.back().get();
        parties.clients.push_back([client] { return client->counts(); });
    }
    return clients;
}

// Streams at `rate` until every client receives, then one window.
inline Window streamWindow(InstrumentProcess& instrument, const Parties& parties, double rate,
                           double seconds) {
    instrument.setSampleRate(rate);
    if (!waitStreaming(parties)) {
        throw std::runtime_error("a client received no samples");
    }
    sleepSeconds(1);
    return measure(parties, seconds);
}

// What the clients received of the window: held, caught up, missing, and the drain.
inline std::string clientsNote(const Window& w) {
    std::ostringstream note;
    uint64_t missing = 0;
    bool missingKnown = true;
    uint64_t disorder = 0;
    uint64_t behind = 0;
    double slowest = 1e300;
    for (const ClientWindow& c : w.clients) {
        missing += c.missing;
        missingKnown = missingKnown && c.missingKnown;
        disorder += c.disorder;
        behind = std::max(behind, c.behind);
        slowest = std::min(slowest, c.samplesPerSecond);
    }
    note << w.heldClients() << " of " << w.clients.size() << " clients held the window";
    if (w.caughtUpClients() < static_cast<int>(w.clients.size())) {
        note << ", " << w.clients.size() - w.caughtUpClients() << " NOT CAUGHT UP in "
             << kDrainLimit.count() << " s";
    }
    note << ", drained in " << std::llround(w.drainSeconds * 1e3) << " ms, at most " << behind
         << " samples behind at its start; slowest client " << rateText(slowest)
         << " in the window of " << rateText(w.sentSamplesPerSecond) << " sent; "
         << (missingKnown ? "" : "at least ") << missing << " samples missing, " << disorder
         << " out of order over all "
         << "clients; " << dropsNote(w);
    return note.str();
}

}  // namespace talvo::bench
