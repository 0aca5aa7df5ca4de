// The device thread of an instrument: construction, connect, the data loop and disconnect. The
// client-side requests into the device are in qvAsyncDeviceRequests.cpp.
#include "devices/qvAsyncDeviceImpl.h"

#include <chrono>
#include <thread>

#include <boost/exception/diagnostic_information.hpp>

#include "devices/CreateDevice.h"
#include "devices/DeviceConnect.h"
#include "devices/RecordRouting.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/DeviceID.h"
#include "io/IODeviceBase.h"
#include "io/ServerOptions.h"
#include "nodes/PredecoderDemodSample.h"
#include "nodes/ServerModuleBase.h"

namespace talvo {

PlatformFactory programPlatformFactory() {
    // The returned callable calls createDevice for each identity, with the device thread's global
    // state and the options it is given.
    return [](std::shared_ptr<DeviceID> id, GlobalState* state, const ServerOptions& options) {
        return createDevice(std::move(id), state, options);
    };
}

namespace impl {

namespace {

bool isPidStream(uint32_t address) {
    // The address must lie within kPidStreamFirst..kPidStreamLast and have a zero low byte; inside
    // the range, an address ending in 0x00 qualifies and one ending in 0x04 does not.
    return address >= qvAsyncDeviceImpl::kPidStreamFirst &&
           address <= qvAsyncDeviceImpl::kPidStreamLast && (address & 0xFF) == 0;
}

void logDeviceException(const QVDeviceException& e) {
    // The full Boost diagnostic text sits between two rows of 46 asterisks, so it stands out in
    // the log.
    QV_LOG(error) << std::string(46, '*');
    QV_LOG(error) << "Error: " << boost::diagnostic_information(e);
    QV_LOG(error) << std::string(46, '*');
}

}  // namespace

qvAsyncDeviceImpl::qvAsyncDeviceImpl(std::string name, ThreadExceptionRelay* relay,
                                     const ServerOptions& options, std::shared_ptr<DeviceID> id,
                                     const PlatformFactory& platform, DeviceTiming timing)
    : QVAsyncDeviceImplBase(std::move(name), relay),
      deviceId(std::move(id)),
      timing_(std::move(timing)) {
    requestTimeoutSeconds = timing_.requestTimeoutSeconds;
    // The platform is built against this object's globalState; the predecoder installed next is
    // tied to the same state.
    device = platform(deviceId, &globalState, options);
    predecoder = installDemodPredecoder(globalState);
}

qvAsyncDeviceImpl::~qvAsyncDeviceImpl() {
    // disconnectDevice returns at once unless pre completed, so destroying a device that never
    // connected writes nothing to the instrument.
    disconnectDevice();
    if (deviceId) {
        // The identity is shared, so any other holder of the same DeviceID can see it marked
        // invalid.
        deviceId->setValid(false);
    }
}

std::string qvAsyncDeviceImpl::getKey() const {
    return deviceKey(deviceId->getSerial());
}

void qvAsyncDeviceImpl::pause(int64_t ns) {
    // An injected sleep replaces the real one, so a test clock can move on without the thread
    // waiting.
    if (timing_.sleep) {
        timing_.sleep(ns);
    } else {
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    }
}

void qvAsyncDeviceImpl::pre() {
    io = device->getIO();
    // Without an I/O object there is nothing to connect; the throw leaves connected false.
    if (!io) {
        QV_THROW(QVDeviceException(getKey() + " has no I/O object."));
    }
    device->setSerial(io->getSerial());
    QV_LOG(status) << "Connecting to device " << device->getSerial() << "...";
    // The connect requests carry the current calendar time as UTC seconds.
    const uint32_t utc = utcSecondsOf(timing_.calendarNow());
    try {
        sendConnectRequests(*io, device->getIOMutex(), deviceId->uid.family, utc);

        // The collector gets the injected clock and sleep, a stop test that turns true once the
        // thread is no longer alive, and the feature-list timeout; it fills records, streamRecords
        // and currentTimestamp as it reads.
        FeatureListCollector collector;
        collector.monotonicNs = timing_.now;
        collector.sleepNs = [this](int64_t ns) { pause(ns); };
        collector.stopped = [this] { return !isAlive(); };
        collector.timeoutNs = timing_.featureListTimeoutNs;
        const std::vector<uint8_t> features =
            collector.collect(*io, records, streamRecords, currentTimestamp);

        device->parseFeatureList(features);
        {
            // Registration, the source-node copy and the path index are built under the node lock,
            // so a client request never sees a half-filled node map.
            std::lock_guard<std::recursive_mutex> lock(nodeLock());
            device->registerNodes(*this);
            sourceNodes = device->sourceNodes;
            device->cloneNodes(nodes);
            for (auto& entry : nodes) {
                if ((entry.second->flags & NODEFLAG_VIRTUAL) != 0) {
                    // Only virtual nodes are stamped here, with the timestamp reached while the
                    // features were collected.
                    entry.second->setTimestamp(currentTimestamp.load());
                }
                // pathIndex maps each node path to its address, the key under which nodes holds
                // it.
                pathIndex[entry.second->path] = entry.first;
            }
        }
    } catch (...) {
        // The instrument was told a host holds it: tell it the host has gone before giving up.
        releaseInstrument();
        // The original exception is rethrown after the release, and connected stays false.
        throw;
    }
    // Set only after every step above succeeded, so disconnectDevice writes to the instrument only
    // after a completed connect.
    connected = true;
    QV_LOG(status) << "Successfully connected to device " << device->getSerial() << ".";
    setThreadPriority(priorityTimeCritical);
}

void qvAsyncDeviceImpl::releaseInstrument() {
    QV_LOG(debug) << "Sending disconnect to device " << device->getDeviceName();
    try {
        // Writes zero to the host-state address, the same write disconnectDevice sends, but with
        // no wait after it; a failure is only logged.
        device->writeDevice(kHostStateAddress, REQUEST_WRITE, 0, {0, 0, 0, 0}, 0);
    } catch (const std::exception& e) {
        QV_LOG(warning) << "Exception during device disconnect: " << e.what();
    }
    // ending_ makes threadEnded true, and the transport is dropped before the device releases its
    // I/O.
    ending_ = true;
    io.reset();
    device->releaseIO();
}

void qvAsyncDeviceImpl::disconnectDevice() {
    // Repeated calls, such as from post and then the destructor, write the disconnect once,
    // because connected is cleared at the end.
    if (!connected.load()) {
        return;
    }
    try {
        QV_LOG(debug) << "Sending disconnect to device " << device->getDeviceName();
        device->writeDevice(kHostStateAddress, REQUEST_WRITE, 0, {0, 0, 0, 0}, 0);
        pause(timing_.disconnectWaitNs);
        QV_LOG(debug) << "Disconnected interface.";
    } catch (const std::exception& e) {
        QV_LOG(warning) << "Exception during device disconnect: " << e.what();
    }
    // Cleared even when the write threw, so a failed disconnect is not tried again.
    connected = false;
}

void qvAsyncDeviceImpl::post() {
    windDown();
}

void qvAsyncDeviceImpl::windDown() {
    // ending_ is set before waking requesters, so a woken requester already sees the thread
    // ending; the disconnect and the I/O release follow.
    ending_ = true;
    wakeRequesters();
    disconnectDevice();
    // The transport closes with the thread; a client thread inside a write is waited for.
    io.reset();
    device->releaseIO();
}

bool qvAsyncDeviceImpl::threadEnded() const {
    // True as soon as windDown has run, before the thread itself reports finished.
    return ending_.load() || isFinished();
}

void qvAsyncDeviceImpl::wakeRequesters() {
    for (const auto& session : sessions) {
        { std::lock_guard<std::mutex> lock(session->requestLock); }
        session->requestCondition.notify_all();
    }
    std::lock_guard<std::mutex> lock(sampleMutex);
    // Sample requests are notified under sampleMutex, which keeps the list steady while it is
    // walked.
    for (SampleRequest* request : sampleRequests) {
        request->answered.notify_all();
    }
}

void qvAsyncDeviceImpl::run() {
    try {
        loopCount.store(loopCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        // Both lists are emptied and refilled by the poll each pass; foundRecords remembers
        // whether anything arrived, before processing consumes the records.
        records.clear();
        streamRecords.clear();
        io->poll(records, streamRecords);
        const bool foundRecords = !records.empty() || !streamRecords.empty();
        // Register records are handled before stream records; only the register pass can move
        // currentTimestamp.
        processRecords(records, false);
        processRecords(streamRecords, true);

        const int64_t now = timing_.now();
        serveValueRequests();
        // Module updates and statistics run only on module ticks; between ticks, UDP statistics
        // are read only when the pacing watches for bursts.
        if (pacing_.moduleTickDue(now)) {
            for (const auto& module : globalState.modules) {
                module->periodicUpdate();
            }
            // The counters are read once, so beginModuleTick, statisticsTick and endModuleTick all
            // work from the same figures.
            const IOStatistics first = io->getStatistics(IOPROTO_TCP);
            const IOStatistics second = io->getStatistics(IOPROTO_UDP);
            const float maxRate = pacing_.beginModuleTick(now, first, second);
            if (pacing_.statisticsTickDue(now)) {
                statisticsTick(now, first, second);
            }
            pacing_.endModuleTick(now, first, second, maxRate);
        } else if (pacing_.watchesBursts()) {
            pacing_.checkBurst(io->getStatistics(IOPROTO_UDP));
        }
        serviceSessions(now, currentTimestamp.load());
        sendQueuedReads();
        const bool sleep = pacing_.countPass();
        // A pass that found nothing waits for the instrument, a client's request or the next
        // tick instead of polling again at once; never longer than the loop's own pause.
        if (foundRecords || !waitForInput(now)) {
            // With records found, waitForInput is skipped and the pass pauses if countPass allowed
            // it; with none, it waits for input, and pauses only when that wait returns false.
            if (sleep) {
                pause(kLoopPauseNs);
            }
        }
    } catch (const QVIOConnectionResetException& e) {
        // The text is copied before windDown, then thrown again in a fresh exception of the same
        // type.
        const std::string text = e.what();
        QV_LOG(status) << "Lost TCP/IP socket connection (" << text << ").";
        // The loop ends here, without post: this thread lets the instrument go itself, so the
        // device stops reporting connected now and no other thread waits in its teardown.
        windDown();
        QV_THROW(QVIOConnectionResetException(text));
    } catch (const QVDeviceException& e) {
        // A device exception is logged and swallowed; the next pass runs as usual.
        logDeviceException(e);
    } catch (...) {
        // Any other exception also winds the device down before it propagates, so connected is
        // false by the time the caller sees it.
        windDown();
        throw;
    }
}

bool qvAsyncDeviceImpl::waitForInput(int64_t now) {
    const int64_t untilTick = pacing_.moduleDeadline - now;
    // If the next module tick is 3 ms away and the loop pause is longer, the wait lasts 3 ms; a
    // deadline already passed gives 0, never a negative wait.
    const int64_t timeout = std::max<int64_t>(0, std::min<int64_t>(kLoopPauseNs, untilTick));
    const bool waited = io->waitForInput(wake_->descriptor(), timeout);
    // Cleared after every wait, so a notification that ended this wait does not cut the next one
    // short as well.
    wake_->clear();
    return waited;
}

void qvAsyncDeviceImpl::wakeDeviceThread() {
    // Client threads call this to end a wait in waitForInput early.
    wake_->notify();
}

void qvAsyncDeviceImpl::statisticsTick(int64_t now, const IOStatistics& first,
                                       const IOStatistics& second) {
    // One timestamp serves the keep-alive, the refresh and every value injected in this tick.
    const uint64_t timestamp = currentTimestamp.load();
    io->keepAlive(true, timestamp);
    {
        std::lock_guard<std::recursive_mutex> lock(nodeLock());
        device->refresh(timestamp);
    }
    // Changes that refresh made to the source nodes go out to the sessions, then the change
    // records are flushed.
    distributeChanges(sourceNodes);
    flushChangeRecords();
    const LoopStatistics values = pacing_.statistics(first, second, passes());
    for (const auto& session : sessions) {
        for (const LoopStatisticValue& value : values) {
            // narrow holds the low 32 bits: bits 0x100000005 gives 5; wide values pass all 64
            // bits.
            const uint32_t narrow = static_cast<uint32_t>(value.bits);
            if (value.wide) {
                session->injectValue64(value.address, &value.bits, &globalState, timestamp);
            } else {
                session->injectValue32(value.address, &narrow, &globalState, timestamp);
            }
        }
    }
    // The device's own nodes keep the values too, so that a get answers them.
    {
        std::lock_guard<std::recursive_mutex> lock(nodeLock());
        for (const LoopStatisticValue& value : values) {
            auto node = nodes.find(value.address);
            if (node == nodes.end()) {
                continue;
            }
            const uint32_t narrow = static_cast<uint32_t>(value.bits);
            Seq_t record;
            // data points at the locals value.bits and narrow, so the record is only valid until
            // this iteration ends.
            record.data = value.wide ? reinterpret_cast<const uint8_t*>(&value.bits)
                                     : reinterpret_cast<const uint8_t*>(&narrow);
            record.length = value.wide ? 8 : 4;
            record.address = value.address;
            record.timeStamp = static_cast<int64_t>(timestamp);
            node->second->clearPending();
            node->second->append(record, globalState, gating);
        }
    }
    // The tick's time, counters and pass count are kept for the next statistics tick.
    pacing_.markStatistics(now, first, second, passes());
}

void qvAsyncDeviceImpl::processRecords(std::vector<Seq_t>& list, bool stream) {
    if (list.empty()) {
        return;
    }
    // Demodulator count as the predecoder can split it; a larger count from the feature list
    // has no sample lists behind it.
    const std::size_t demods = std::min<std::size_t>(
        static_cast<std::size_t>(device->getDemodCount()), PredecoderDemodSample::kDemodCount);
    // Example: a feature list reporting 16 demodulators with a kDemodCount of 8 gives 8; the
    // fan-out is sized for the current sessions before the records and finished after them.
    fanOut.begin(sessions.size(), demods);
    for (const Seq_t& record : list) {
        const uint32_t address = seqNodeAddress(record);
        recordToDevice(record, address, stream);
        for (std::size_t k = 0; k < sessions.size(); ++k) {
            recordToSession(k, *sessions[k], record, address, stream);
        }
        // The first demodulator record of a list resolves the fan-out; later ones in the same list
        // reuse it.
        if (address == kDemodRecordAddress && !fanOut.resolved()) {
            fanOut.resolve();
        }
        completeSampleRequests(record, address);
        // Only register records with id 0 and without the no-time-advance flag move the clock, and
        // then to the timestamp of the list's last record, not this one's.
        if (!stream && (record.flags & kSeqFlagNoTimeAdvance) == 0 && record.id == 0) {
            currentTimestamp = static_cast<uint64_t>(list.back().timeStamp);
        }
    }
    fanOut.finish();
}

void qvAsyncDeviceImpl::recordToDevice(const Seq_t& record, uint32_t address, bool stream) {
    // Demodulator records feed the predecoder and, when active, the modules, never the device's
    // node map.
    if (address == kDemodRecordAddress) {
        predecoder->clear();
        predecoder->decode(record, globalState);
        if (globalState.modulesActive) {
            for (const auto& module : globalState.modules) {
                module->processSamples();
            }
        }
        return;
    }
    // Stream and PID stream records do not reach the device's own nodes.
    if (stream || isPidStream(address)) {
        return;
    }
    // A failing change callback costs its own record only; the other records of the poll and
    // their replies still arrive.
    try {
        // The node lock is released before a failure is logged, and only this record's append is
        // lost.
        std::lock_guard<std::recursive_mutex> lock(nodeLock());
        appendRegisterBlock(nodes, record, globalState, gating, true);
    } catch (const QVDeviceException& e) {
        logDeviceException(e);
    }
}

void qvAsyncDeviceImpl::recordToSession(std::size_t k, SessionDataImpl& session,
                                        const Seq_t& record, uint32_t address, bool stream) {
    NodeMap& map = session.collecting;
    // Replies skip the node appends below and reach the session only through matchSessionReply.
    if (!stream && isReply(record)) {
        // Replies reach a session only through its requests.
    } else if (address == kDemodRecordAddress) {
        fanOut.append(k, map, record, globalState, session.gatingState);
        if (globalState.modulesActive) {
            appendModuleSamples(map, record, session.gatingState);
        }
    } else if (isPidStream(address)) {
        // A PID stream record feeds the session's server nodes at kServerNodeBase + address plus
        // 0, 4 and 8, where present.
        for (uint32_t offset : {0u, 4u, 8u}) {
            auto node = map.find(kServerNodeBase + address + offset);
            if (node != map.end()) {
                node->second->append(record, globalState, session.gatingState);
            }
        }
    } else if (!stream) {
        appendRegisterBlock(map, record, globalState, session.gatingState, false);
    } else {
        auto node = map.find(address);
        if (node != map.end()) {
            node->second->append(record, globalState, session.gatingState);
        }
    }
    if (!stream) {
        // Every register record, replies included, is offered to the session's waiting requests.
        matchSessionReply(session, record, globalState);
    }
}

void qvAsyncDeviceImpl::appendModuleSamples(NodeMap& map, const Seq_t& record,
                                            TimeStampGatingState& gating) {
    const std::vector<uint32_t>& addresses = device->moduleSampleAddresses;
    // With 3 sample addresses and 2 modules, only the first 2 addresses are served; index i picks
    // module i's predecoded sample.
    const std::size_t count = std::min(addresses.size(), globalState.modules.size());
    for (std::size_t i = 0; i < count; ++i) {
        auto node = map.find(addresses[i]);
        if (node != map.end()) {
            node->second->appendPredecoded(record, static_cast<uint32_t>(i), globalState, gating);
        }
    }
}

void qvAsyncDeviceImpl::completeSampleRequests(const Seq_t& record, uint32_t address) {
    // Read first without the lock: most records come while no sample get waits.
    if (!samplesPending.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(sampleMutex);
    for (SampleRequest* request : sampleRequests) {
        if (!request->pending || request->requestAddress != address) {
            continue;
        }
        // The node lock is taken while sampleMutex is held, nesting the two in that order.
        std::lock_guard<std::recursive_mutex> nodeGuard(nodeLock());
        auto found = nodes.find(request->nodeAddress);
        if (found == nodes.end()) {
            continue;
        }
        NodeBase& node = *found->second;
        node.clearPending();
        if (address == kDemodRecordAddress) {
            auto* sample = dynamic_cast<Node<SingleDemodDeviceVorn>*>(&node);
            if (sample == nullptr) {
                continue;
            }
            // The low four bits of the node address pick the demodulator: an address ending in 0x3
            // takes demodulator 3's sample.
            sample->appendPredecoded(record, request->nodeAddress & 0xF, globalState, gating);
            const bool answered = !sample->isEmpty();
            sample->commitLastSample();
            if (!answered) {
                continue;  // the record holds no sample of this demodulator
            }
        } else {
            node.append(record, globalState, gating);
        }
        // Each request gets the sample that answered it, whatever later records do to the node.
        request->answer = std::shared_ptr<NodeBase>(node.cloneNode());
        // Cleared only after the answer is set, so a requester that sees pending false finds the
        // answer in place.
        request->pending = false;
        // Under the lock: the requester's slot lives until it has taken the lock again.
        request->answered.notify_all();
    }
}

void qvAsyncDeviceImpl::sendQueuedReads() {
    for (const auto& session : sessions) {
        std::vector<SessionDataImpl::DeviceRead> reads;
        // Only tried: a client may hold the I/O mutex while its write waits for the instrument,
        // and the loop must not wait behind it. The reads stay queued for a later pass.
        std::unique_lock<std::mutex> ioLock(device->getIOMutex(), std::defer_lock);
        {
            std::lock_guard<std::mutex> lock(session->deviceReadLock);
            if (!session->deviceReadsPending) {
                continue;
            }
            // The I/O mutex is tried only when reads are queued; if it is busy, the whole pass
            // returns, leaving this and later sessions pending.
            if (!session->deviceReads.empty() && !ioLock.try_lock()) {
                return;
            }
            reads.swap(session->deviceReads);
            session->deviceReadsPending = false;
        }
        // A pending flag over an empty queue is simply cleared.
        if (reads.empty()) {
            continue;
        }
        std::vector<std::pair<SessionDataImpl::DeviceRead, std::shared_ptr<NodeBase>>> sent;
        {
            // Node copies are cloned under dataLock, so the writes below run without holding it.
            std::lock_guard<std::mutex> lock(session->dataLock);
            for (const SessionDataImpl::DeviceRead& read : reads) {
                auto copy = session->nodeCopies.find(read.address);
                // A read for an address without a node copy is dropped.
                if (copy != session->nodeCopies.end()) {
                    sent.emplace_back(read, std::shared_ptr<NodeBase>(copy->second->cloneNode()));
                }
            }
        }
        if (!io) {
            // Without a transport, reads already taken from the queue are dropped; returning
            // releases the tried I/O mutex.
            return;
        }
        for (auto& [read, node] : sent) {
            const uint32_t words = node->valueWordCount();
            // The in-flight entry is stored before the write, keyed by the read's reference.
            session->inFlightReads[read.reference] = {read.address, node, read.tag};
            std::vector<uint8_t> none;
            // A read request asks for the node's value word count, with an empty payload and the
            // read's reference.
            io->write(read.address, REQUEST_READ, words, none, read.reference);
        }
        // Writes are flushed once per session, after all of its reads.
        io->flushWrites();
    }
}

}  // namespace impl
}  // namespace talvo
