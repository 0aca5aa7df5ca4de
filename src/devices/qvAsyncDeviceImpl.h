#pragma once
// qvAsyncDeviceImpl: the thread of one connected instrument. Its pre step connects the
// instrument (host registers, feature list, node tree), its run step is one pass of the data loop
// (records into the nodes and out to every client session, replies to the clients' requests,
// keep-alive, periodic work, statistics, pacing), its post step disconnects. Client session
// threads reach it through the qvAsyncDevice facade: sessions, gets, sets, syncs, vector writes.
//
// Threads: pre, run and post run on the device thread; the request operations run on the
// calling client threads and wait for the device thread where an answer is needed. Every write
// to the instrument goes through the platform device under its I/O mutex.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/DataLoopPacing.h"
#include "devices/DemodSampleFanOut.h"
#include "devices/DeviceBase.h"
#include "devices/QVAsyncDeviceImplBase.h"
#include "foundation/SteadyClock.h"
#include "io/LoopWake.h"
#include "nodes/GlobalState.h"
#include "nodes/Seq.h"

namespace talvo {

class DeviceID;
class IODeviceBase;
class PredecoderDemodSample;
struct ServerOptions;

// Makes the platform model of an instrument (the program uses createDevice).
using PlatformFactory = std::function<std::shared_ptr<DeviceBase>(
    std::shared_ptr<DeviceID> id, GlobalState* state, const ServerOptions& options)>;
PlatformFactory programPlatformFactory();

// The clocks, pauses and limits of a device thread; tests shorten them.
struct DeviceTiming {
    SteadyClock now = steadyNowNs;
    // Pauses of the device thread (loop pacing, feature-list polls, disconnect).
    std::function<void(int64_t ns)> sleep;  // empty: the thread sleeps
    std::function<std::time_t()> calendarNow = [] { return std::time(nullptr); };
    int64_t featureListTimeoutNs = 5'000'000'000;  // silence after the last feature block
    int64_t disconnectWaitNs = 500'000'000;        // after the host-state write at disconnect
    uint32_t requestTimeoutSeconds = 5;            // session creation and sample gets
};

namespace impl {

class qvAsyncDeviceImpl : public QVAsyncDeviceImplBase {
  public:
    // Server-held statistics nodes and the addresses of the records the loop tells apart.
    static constexpr uint32_t kPidStreamFirst = 0xA800;
    static constexpr uint32_t kPidStreamLast = 0xAB00;
    static constexpr uint32_t kServerNodeBase = 0xF0000000;
    // The pause of the data loop, and the longest wait of a pass that found nothing.
    static constexpr int64_t kLoopPauseNs = 1'000'000;

    // No I/O: keeps the identity and makes the platform device (createDevice's choice).
    qvAsyncDeviceImpl(std::string name, ThreadExceptionRelay* relay, const ServerOptions& options,
                      std::shared_ptr<DeviceID> id,
                      const PlatformFactory& platform = programPlatformFactory(),
                      DeviceTiming timing = DeviceTiming());
    // Disconnects (when connected), then tells the identity that this device no longer holds it.
    ~qvAsyncDeviceImpl() override;

    // Connect, data-loop pass, disconnect.
    void pre() override;
    void run() override;
    void post() override;
    // Writes 0 to the host-state register and waits for the instrument to let go; nothing when
    // not connected. Failures are logged.
    void disconnectDevice();

    std::string getKey() const override;
    bool isConnected() const override { return connected.load(); }
    std::shared_ptr<SessionDataImpl> createSession() override;
    void subscribe(const std::string& path, SessionDataImpl& session) override;
    void writeRaw(const std::string& path, const std::vector<uint32_t>& words) override;
    void requestRead(const std::string& path, uint32_t count) override;
    void getAsync(const std::string& path, SessionDataImpl& session, uint32_t tag) override;
    void flushWrites() override;
    std::string set(const std::string& path, const std::string& value, bool sync,
                    SessionDataImpl& session) override;
    double set(const std::string& path, double value, bool sync, SessionDataImpl& session) override;
    void vectorWrite(const std::string& path, uint64_t totalElements, uint64_t blockOffset,
                     uint32_t blockElements, uint8_t vectorElementType,
                     const uint8_t* data) override;
    void sync(SessionDataImpl& session) override;
    std::shared_ptr<NodeBase> get(const std::string& path, SessionDataImpl& session) override;
    std::shared_ptr<ListNodesConditionBase> makeListNodesCondition(
        const std::string& path) override;
    void serveSessionRequests() override;

    // Waits for the next record at `requestAddress` and takes it into the node at `nodeAddress`
    // (a demodulator's sample node waits for a record holding a sample of it); returns a copy of
    // the node with that sample. Gets of several clients wait side by side, each for its own.
    std::shared_ptr<NodeBase> getSampleSync(uint32_t requestAddress, uint32_t nodeAddress);

    // One pass over the records of one poll (the run step's record part): `stream` is the
    // second (data) stream. Public for the fuzz target and the benchmark.
    void processRecords(std::vector<Seq_t>& list, bool stream);

    const std::shared_ptr<DeviceBase>& platform() const { return device; }
    const DataLoopPacing& pacing() const { return pacing_; }
    // Any thread: a pass waiting for input goes on at once (a client's request is queued).
    void wakeDeviceThread() override;
    // Passes of the data loop so far; any thread may read it.
    uint64_t passes() const { return loopCount.load(std::memory_order_relaxed); }

  private:
    template <class Value>
    Value setValue(const std::string& path, const Value& value, bool sync,
                   SessionDataImpl& session);
    // The device side of one record: register data into `nodes`, demodulator samples into the
    // predecoder and the modules.
    void recordToDevice(const Seq_t& record, uint32_t address, bool stream);
    void recordToSession(std::size_t k, SessionDataImpl& session, const Seq_t& record,
                         uint32_t address, bool stream);
    // The SAMPLE node of each module, where the session holds it, takes the records the module
    // has just put into its output holder.
    void appendModuleSamples(NodeMap& map, const Seq_t& record, TimeStampGatingState& gating);
    // Answers every waiting sample get that the record at `address` completes.
    void completeSampleRequests(const Seq_t& record, uint32_t address);
    void statisticsTick(int64_t now, const IOStatistics& first, const IOStatistics& second);
    void sendQueuedReads();
    void pause(int64_t ns);
    // After a pass that found no records: waits for the transport's input, a wake or the next
    // tick, at most one loop pause. False when the transport cannot be waited on.
    bool waitForInput(int64_t now);
    // A single-value request of a client (get, waiting set, sync): `fill` fills the session's
    // slot under its request lock and tells whether the instrument must be asked; `send` asks it
    // without that lock; then the client waits for the answer (waitForAnswer) and gets the slot's
    // node. The requests of one session run one at a time.
    std::shared_ptr<NodeBase> singleRequest(SessionDataImpl& session,
                                            const std::function<bool()>& fill,
                                            const std::function<void()>& send,
                                            const std::string& timeoutText,
                                            const std::string& exitText);
    // The client side of a single-value request: waits on the session's slot, throws the
    // time-out text or, when the device thread has ended meanwhile, the thread-exit text.
    void waitForAnswer(SessionDataImpl& session, std::unique_lock<std::mutex>& lock,
                       const std::string& timeoutText, const std::string& exitText);
    bool threadEnded() const;
    // Wakes every client waiting on a request of this device (the thread ends).
    void wakeRequesters();
    void releaseInstrument();
    // The way out of the device thread, after the loop or from a pass that ends it: fails the
    // waiting requests, tells the instrument the host has gone, marks the device disconnected and
    // closes the transport.
    void windDown();
    std::string rawPrefix() const;
    std::shared_ptr<NodeBase> cloneOwnNode(const NodeBase& node) const;

    std::shared_ptr<IODeviceBase> io;  // device thread only; the platform device holds its own
    std::shared_ptr<DeviceID> deviceId;
    GlobalState globalState;
    std::shared_ptr<DeviceBase> device;
    std::atomic<bool> connected{false};
    std::vector<Seq_t> records;
    std::vector<Seq_t> streamRecords;
    std::atomic<uint64_t> loopCount{0};  // written by the device thread only
    TimeStampGatingState gating;         // of the appends into `nodes`; never armed
    std::shared_ptr<PredecoderDemodSample> predecoder;
    DemodSampleFanOut fanOut;
    DataLoopPacing pacing_;
    const DeviceTiming timing_;
    std::atomic<bool> ending_{false};  // set once the thread leaves its loop
    // Client work ends the loop's wait for input. Shared with the sessions, whose client threads
    // may still wake it after the device has gone.
    const std::shared_ptr<LoopWake> wake_ = std::make_shared<LoopWake>();

    // One waiting sample get. It lives on its client's stack and is in sampleRequests while the
    // client waits; its fields are guarded by sampleMutex.
    struct SampleRequest {
        uint32_t requestAddress = 0;  // the records that complete it
        uint32_t nodeAddress = 0;     // the node that takes the sample
        bool pending = true;
        std::shared_ptr<NodeBase> answer;  // a copy of the node with the answering sample
        std::condition_variable answered;  // wakes this client only
    };
    std::mutex sampleMutex;
    std::vector<SampleRequest*> sampleRequests;
    std::atomic<bool> samplesPending{false};  // sampleRequests is not empty
};

}  // namespace impl
}  // namespace talvo
