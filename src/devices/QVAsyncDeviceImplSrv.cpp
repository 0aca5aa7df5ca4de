/*
 * Implements the server pseudo-device: it registers the fixed configuration, about, clock-base and
 * device-list nodes and serves them to client sessions. The registered objects stay in sourceNodes
 * as change sources, while nodes holds separate copies that answer reads and receive client
 * writes. Paths under /QV/DEVICES that are not registered nodes are computed on every call from
 * the device listener through fixed patterns. Writes to CONNECT and INTERFACE go to the listener
 * and bypass the nodes. The listener is built in pre from the server options and an optional
 * configuration file. Each pass of run serves value requests, refreshes the device-list nodes once
 * per refresh period, fans changes out to sessions and services them.
 */
#include "devices/QVAsyncDeviceImplSrv.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>

#include "foundation/QVBase.h"
#include "foundation/QVException.h"
#include "foundation/QVFolder.h"
#include "foundation/QVLogger.h"
#include "io/ConnectRequestQueue.h"
#include "io/ServerOptions.h"
#include "nodes/NumericConversion.h"

namespace talvo::impl {

namespace {

// Only the start of the path is compared. The registered /QV/DEVICES/VISIBLE and
// /QV/DEVICES/CONNECTED are also under this prefix, but their rest matches no view pattern, so
// they fall through to their real nodes.
const std::string kDevicesPrefix = "/QV/DEVICES";

// The view's patterns over the path after "/QV/DEVICES"; compiled once, on first use.
const boost::regex& textEntryPattern() {
    // Function-local statics are built once, on the first call, in a thread-safe way. Paths reach
    // these patterns already upper-cased. For example, "/DEV12/OWNER" gives key "DEV12" and name
    // "OWNER".
    static const boost::regex pattern(
        "^/(DEV[0-9]+)/(DEVTYPE|ID|INTERFACE|INTERFACES|OWNER|STATUS)$");
    return pattern;
}
const boost::regex& numberEntryPattern() {
    // These entries are read as integers. CONNECT is listed again in the write pattern below.
    static const boost::regex pattern("^/(DEV[0-9]+)/(AVAILABLE|CONNECT)$");
    return pattern;
}
// On the write side, only CONNECT accepts a number and only INTERFACE accepts text.
const boost::regex& connectEntryPattern() {
    static const boost::regex pattern("^/(DEV[0-9]+)/(CONNECT)$");
    return pattern;
}
const boost::regex& interfaceEntryPattern() {
    static const boost::regex pattern("^/(DEV[0-9]+)/(INTERFACE)$");
    return pattern;
}

// The part after "/QV/DEVICES" when the path is in the view's subtree.
bool viewRest(const std::string& path, std::string& rest) {
    // The rest is empty when the path equals the prefix exactly; getDevicesNode answers that case
    // with the whole device list.
    if (path.compare(0, kDevicesPrefix.size(), kDevicesPrefix) != 0) {
        return false;
    }
    rest = path.substr(kDevicesPrefix.size());
    return true;
}

// regex_match must match the whole rest. key and name are written only when it does.
bool matchEntry(const std::string& rest, const boost::regex& pattern, std::string& key,
                std::string& name) {
    boost::smatch groups;
    if (!boost::regex_match(rest, groups, pattern)) {
        return false;
    }
    key = groups[1].str();
    name = groups[2].str();
    return true;
}

// A line of APIconfig.cfg without the line end of either platform.
std::string configLine(std::istream& stream) {
    // getline at end of file leaves the line empty, so a file with one line yields an empty second
    // line.
    std::string line;
    std::getline(stream, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// Streaming a boost path writes it in quotes, so the log shows the file name quoted.
std::string quotedPath(const boost::filesystem::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}

}  // namespace

// The startTime_ initializer calls clock_, so it relies on clock_ being declared before
// startTime_, because members are initialized in declaration order.
QVAsyncDeviceImplSrv::QVAsyncDeviceImplSrv(ThreadExceptionRelay* relay,
                                           const ServerOptions* options,
                                           ConnectRequestQueue* requestQueue,
                                           std::shared_ptr<DeviceDiscoveryFactory> discovery,
                                           SteadyClock clock)
    : QVAsyncDeviceImplBase("ServerNodes", relay),
      options_(options),
      requestQueue_(requestQueue),
      discovery_(std::move(discovery)),
      clock_(std::move(clock)),
      startTime_(clock_()) {
    registerNodes();
    // The node map answers requests from copies of its own; the registered nodes are the
    // sources whose changes the run step fans out.
    for (const auto& entry : sourceNodes) {
        nodes.emplace(entry.first, entry.second->cloneShared());
        pathIndex.emplace(entry.second->path, entry.first);
    }
    // Both readings come from the same clock, so the first timestamp is close to 0.
    updateTimestamp();
}

QVAsyncDeviceImplSrv::~QVAsyncDeviceImplSrv() = default;

void QVAsyncDeviceImplSrv::registerNodes() {
    NodeRegistry registry(sourceNodes, 0);
    // Turns a member-function pointer into a node callback bound to this object. The callback runs
    // inside setNodeDouble or setNodeString, with nodeLock held.
    const auto callback = [this](void (QVAsyncDeviceImplSrv::*member)(NodeBase&)) {
        return [this, member](NodeBase& node) { (this->*member)(node); };
    };
    portNode_ = addNode<uint32DeviceAll>(registry, "/QV/CONFIG/PORT", kPortAddress, 0,
                                         uint32DeviceAll{0, options_->port}, NODEFLAG_VIRTUAL,
                                         [](NodeBase&) {});
    openNode_ =
        addNode<uint32DeviceAll>(registry, "/QV/CONFIG/OPEN", kOpenAddress, 0,
                                 uint32DeviceAll{0, options_->openOverride ? 1u : 0u},
                                 NODEFLAG_VIRTUAL, callback(&QVAsyncDeviceImplSrv::onChangeOpen));
    addNode<uint32DeviceAll>(registry, "/QV/ABOUT/REVISION", 0xFF000000, 0,
                             uint32DeviceAll{0, kServerRevision},
                             NODEFLAG_VIRTUAL | NODEFLAG_READONLY | NODEFLAG_SKIPONBACKLOG);
    addNode<StringDeviceAll>(registry, "/QV/ABOUT/VERSION", 0xFF000004, 0,
                             StringDeviceAll(kVersionText), NODEFLAG_VIRTUAL | NODEFLAG_READONLY);
    addNode<StringDeviceAll>(registry, "/QV/ABOUT/COPYRIGHT", 0xFF000008, 0,
                             StringDeviceAll(kCopyrightText), NODEFLAG_VIRTUAL | NODEFLAG_READONLY);
    addNode<uint32DeviceAll>(registry, "/QV/ABOUT/FWREVISION", 0xFF00000C, 0, uint32DeviceAll{0, 0},
                             NODEFLAG_VIRTUAL | NODEFLAG_READONLY);
    addNode<StringDeviceAll>(registry, "/QV/ABOUT/DATASERVER", 0xFF000010, 0,
                             StringDeviceAll(kProgramName), NODEFLAG_VIRTUAL | NODEFLAG_READONLY);
    // run treats clock_ values as nanoseconds, and updateTimestamp divides by 1000. Timestamps
    // therefore advance by 1000000 per second, the value stored here.
    addNode<doubleDeviceAll>(registry, "/QV/CLOCKBASE", 0xFF001000, 0,
                             doubleDeviceAll{0, 1000000.0}, NODEFLAG_VIRTUAL | NODEFLAG_READONLY);
    visibleNode_ =
        addNode<StringDeviceAll>(registry, "/QV/DEVICES/VISIBLE", kVisibleAddress, 0,
                                 StringDeviceAll(), NODEFLAG_VIRTUAL | NODEFLAG_READONLY);
    connectedNode_ =
        addNode<StringDeviceAll>(registry, "/QV/DEVICES/CONNECTED", kConnectedAddress, 0,
                                 StringDeviceAll(), NODEFLAG_VIRTUAL | NODEFLAG_READONLY);
    // The change callback of this node only writes a debug log line.
    discoverNode_ = addNode<StringDeviceAll>(
        registry, "/QV/DEVICES/DISCOVER", kDiscoverAddress, 0, StringDeviceAll(),
        NODEFLAG_VIRTUAL | NODEFLAG_NOSETTING, callback(&QVAsyncDeviceImplSrv::onChangeDiscover));
}

// For example, with a start of 5000000000 and a reading of 7500000000, the timestamp is 2500000.
// The function returns true only when the clock reads earlier than the start; the calls shown here
// ignore that result.
bool QVAsyncDeviceImplSrv::updateTimestamp() {
    const int64_t now = clock_();
    currentTimestamp = static_cast<uint64_t>((now - startTime_) / 1000);
    return now < startTime_;
}

// pre sets the listener on the device thread while client threads read it, so it is copied out
// under listenerMutex_.
std::shared_ptr<DeviceListenerAccess> QVAsyncDeviceImplSrv::deviceListener() const {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    return deviceListener_;
}

// The first line of the file always replaces serial. The second line becomes address only when no
// address was given. An address of "usb" means the USB interface, and an empty one means multicast
// identification. A QVException is logged as a warning and leaves both values unchanged.
void QVAsyncDeviceImplSrv::readApiConfig(std::string& serial, std::string& address) const {
    try {
        const boost::filesystem::path file =
            boost::filesystem::path(QVFolder::getQVFolder(QVFolder::userSettings)) / "Tevarin" /
            "Ostrel" / "Vastra" / "APIconfig.cfg";
        std::ifstream stream(file.string(), std::ios::binary);
        if (stream) {
            serial = configLine(stream);
            const std::string second = configLine(stream);
            if (address.empty()) {
                address = second;
            }
            std::string how;
            if (address.empty()) {
                how = "' with multicast identification.";
            } else if (address != "usb") {
                how = "' with static IP '" + address + "'.";
            } else {
                how = "' on USB.";
            }
            QV_LOG(status) << "Found 'APIconfig.cfg'. Will use device '" << serial << "'" << how;
        } else if (address.empty()) {
            QV_LOG(debug) << "No file '" << quotedPath(file)
                          << "' found. Will try to detect the device";
        } else if (address != "usb") {
            QV_LOG(status) << "Will try to detect the device on static IP '" << address << "'.";
        } else {
            QV_LOG(status) << "Will try to detect the device on USB.";
        }
    } catch (const QVException& e) {
        QV_LOG(warning) << e.what() << " Will try to detect the device automatically.";
    }
}

// List kinds are tried in the table's order, each only when its interface and family bits are set.
// A factory exception is logged with that kind's message and the remaining kinds are still tried.
// A null list is skipped.
void QVAsyncDeviceImplSrv::makeDeviceLists(const std::vector<std::string>& staticAddresses,
                                           std::vector<std::shared_ptr<DeviceListBase>>& lists) {
    struct ListChoice {
        DeviceListKind_enum kind;
        bool enabled;
        const char* failure;
    };
    const uint64_t interfaces = options_->interfaces;
    const uint64_t families = options_->familyMask;
    const ListChoice choices[] = {
        {DeviceListKind_enum::kestaUsb,
         (families & ServerOptions::kFamilyKesta) != 0 &&
             (interfaces & ServerOptions::kInterfaceUsb) != 0,
         " Failed to initialize Kesta USB interface, will be disabled."},
        {DeviceListKind_enum::vornUsb,
         (families & ServerOptions::kFamilyVorn) != 0 &&
             (interfaces & ServerOptions::kInterfaceUsb) != 0,
         " Failed to initialize Vorn USB interface, will be disabled."},
        {DeviceListKind_enum::tcp, (interfaces & ServerOptions::kInterfaceIp) != 0,
         " Failed to initialize TCP/IP interface, will be disabled."},
        {DeviceListKind_enum::pcie, (interfaces & ServerOptions::kInterfacePcie) != 0,
         " Failed to initialize PCIe interface, will be disabled."},
    };
    for (const ListChoice& choice : choices) {
        if (!choice.enabled) {
            continue;
        }
        try {
            std::shared_ptr<DeviceListBase> list = discovery_->makeDeviceList(
                choice.kind, staticAddresses, static_cast<uint16_t>(options_->devicePort));
            if (list) {
                lists.push_back(std::move(list));
            }
        } catch (const QVException& e) {
            QV_LOG(warning) << e.what() << choice.failure;
        }
    }
}

// A serial given in the options wins, and the configuration file is read only when no serial was
// given. A device IP from the options also survives the file, because readApiConfig fills only an
// empty address.
void QVAsyncDeviceImplSrv::pre() {
    std::string address = options_->deviceIp;
    std::string serial = options_->deviceSerial;
    if (serial.empty()) {
        readApiConfig(serial, address);
    }
    std::vector<std::string> staticAddresses;
    if (!address.empty()) {
        staticAddresses.push_back(address);
    }
    std::vector<std::shared_ptr<DeviceListBase>> lists;
    makeDeviceLists(staticAddresses, lists);

    DeviceListenerHandle listener =
        discovery_->makeListener(relay(), options_, requestQueue_, serial, lists);
    {
        // The listener is published under the mutex before its thread is started as a child.
        // Client calls can see it from then on.
        std::lock_guard<std::mutex> lock(listenerMutex_);
        deviceListener_ = listener.access;
    }
    if (listener.thread) {
        addChild(listener.thread);
    }
    if (listener.access) {
        listener.access->setOpen(options_->openOverride);
    }
}

// Value requests are served on every pass. The refresh runs at most once per kRefreshPeriodNs: it
// updates the list nodes, fans out sourceNodes and flushes the records, in that order, so the new
// list values reach the sessions in the same pass.
void QVAsyncDeviceImplSrv::run() {
    const int64_t now = clock_();
    updateTimestamp();
    serveValueRequests();
    if (nextRefresh_ < now) {
        updateDeviceListNodes();
        distributeChanges(sourceNodes);
        flushChangeRecords();
        nextRefresh_ = now + kRefreshPeriodNs;
    }
    serviceSessions(now, currentTimestamp.load());
    // Requests, hand-overs and session creations wake the thread; the refresh, the poll-lag
    // deadline of the sessions and the removal of dropped sessions wait for the next refresh.
    const int64_t untilRefresh = std::clamp<int64_t>(nextRefresh_ - clock_(), 0, kRefreshPeriodNs);
    work_->waitFor(std::chrono::nanoseconds(untilRefresh));
}

void QVAsyncDeviceImplSrv::stop() {
    QVAsyncDeviceImplBase::stop();
    // The wake lets a thread blocked in waitFor see the stop at once instead of after the
    // remaining wait.
    wake();
}

void QVAsyncDeviceImplSrv::wakeDeviceThread() {
    wake();
}

// Only lists the listener reports as changed are written. The setters act on the source nodes, so
// the distributeChanges that follows in run copies the new text into nodes and the sessions.
void QVAsyncDeviceImplSrv::updateDeviceListNodes() {
    const std::shared_ptr<DeviceListenerAccess> listener = deviceListener();
    if (!listener) {
        return;
    }
    const DeviceNodeUpdate update = listener->takeNodeUpdates();
    if (update.connectedChanged) {
        setNodeString(connectedNode_, update.connectedText);
    }
    if (update.visibleChanged) {
        setNodeString(visibleNode_, update.visibleText);
    }
}

// The value goes through the node-map copy that serverNode finds, not through openNode_. Its
// change is still recorded for every session.
void QVAsyncDeviceImplSrv::showListeningMode(bool open) {
    updateTimestamp();
    setNodeDouble(serverNode("/QV/CONFIG/OPEN"), open ? 1.0 : 0.0);
}

// isFinished is checked before the wait result, so an ended device thread is reported as an exit
// and not as a timeout.
std::shared_ptr<SessionDataImpl> QVAsyncDeviceImplSrv::createSession() {
    // An ended thread serves nothing: no use waiting for it.
    const SessionRequestOutcome outcome = requestNewSession([this] { return isFinished(); });
    if (isFinished()) {
        QV_THROW(QVIOException("Thread exited during server nodes session creation."));
    }
    if (outcome.result != RequestWaitResult::served) {
        QV_THROW(QVIOException("Timeout during server nodes session creation."));
    }
    if (!outcome.session) {
        QV_THROW(QVIOException("Session creation failed."));
    }
    return outcome.session;
}

// Each session starts from clones of the source nodes. Any value a client has already set, which
// lives in the nodes map, is laid over the clone.
void QVAsyncDeviceImplSrv::serveSessionRequests() {
    NodeMap copies;
    {
        std::lock_guard<std::recursive_mutex> lock(nodeLock());
        for (const auto& entry : sourceNodes) {
            std::shared_ptr<NodeBase> copy = entry.second->cloneShared();
            // The values clients have set live in the node map: a new session starts with them.
            auto current = nodes.find(entry.first);
            if (current != nodes.end() && current->second->hasValue()) {
                copy->assignFrom(*current->second);
            }
            copies.emplace(entry.first, std::move(copy));
        }
    }
    auto session = std::make_shared<SessionDataImpl>(std::move(copies), clock_());
    // The session calls wakeDevice to wake this device thread from its waitFor.
    session->wakeDevice = [work = work_] { work->notify(); };
    publishNewSession(std::move(session));
}

// Unindexed paths are turned away here with the "does not exist" message before getEmptyLookupIter
// runs. The path must already be upper case.
const std::shared_ptr<NodeBase>& QVAsyncDeviceImplSrv::serverNode(const std::string& path) {
    if (pathIndex.find(path) == pathIndex.end()) {
        QV_THROW(QVNotFoundException("The path " + path + " does not exist."));
    }
    return getEmptyLookupIter(path)->second;
}

void QVAsyncDeviceImplSrv::subscribe(const std::string& path, SessionDataImpl& session) {
    subscribePaths(path, session, std::string());
}

void QVAsyncDeviceImplSrv::getAsync(const std::string& path, SessionDataImpl& session,
                                    uint32_t tag) {
    session.queueRequest(serverNode(upperCasePath(path))->address, tag);
}

// Writes one value, or each index entry that a path containing '*' matches. The result is always
// an empty string or 0.0. Wildcards reach only indexed nodes, so the computed /QV/DEVICES/DEVn
// entries are never hit by a pattern. sync has no effect here beyond being passed on.
template <class Value>
Value QVAsyncDeviceImplSrv::setValue(const std::string& path, const Value& value, bool sync,
                                     SessionDataImpl& session) {
    const std::string upper = upperCasePath(path);
    if (upper.find('*') != std::string::npos) {
        // Path order; the first refusal ends the walk, earlier nodes keep their values.
        const PathPattern pattern = wildcardToRegex(upper, true);
        for (const auto& entry : pathIndex) {
            if (pattern.fullMatch(entry.first)) {
                set(entry.first, value, sync, session);
            }
        }
        return Value();
    }
    if constexpr (std::is_same<Value, std::string>::value) {
        // A text write to a DEVn INTERFACE entry, or a number write to a DEVn CONNECT entry, goes
        // to the listener and never touches a node.
        if (setDeviceInterface(upper, value)) {
            return Value();
        }
    } else {
        if (setDeviceConnect(upper, truncateToInt64(value))) {
            return Value();
        }
    }
    const std::shared_ptr<NodeBase>& node = serverNode(upper);
    if ((node->flags & NODEFLAG_READONLY) != 0) {
        QV_THROW(QVReadOnlyException("The path " + upper + " is read-only."));
    }
    // The timestamp is refreshed first, so the setter stamps the value with the current server
    // time.
    updateTimestamp();
    if constexpr (std::is_same<Value, std::string>::value) {
        setNodeString(node, value);
    } else {
        setNodeDouble(node, value);
    }
    return Value();
}

std::string QVAsyncDeviceImplSrv::set(const std::string& path, const std::string& value, bool sync,
                                      SessionDataImpl& session) {
    return setValue(path, value, sync, session);
}

double QVAsyncDeviceImplSrv::set(const std::string& path, double value, bool sync,
                                 SessionDataImpl& session) {
    return setValue(path, value, sync, session);
}

void QVAsyncDeviceImplSrv::vectorWrite(const std::string& path, uint64_t, uint64_t, uint32_t,
                                       uint8_t, const uint8_t*) {
    const std::string upper = upperCasePath(path);
    // Looking the path up first makes an unknown path throw not-found. A known path gets the
    // vector-write error instead.
    serverNode(upper);
    QV_THROW(QVInternalException("The path " + upper + " doesn't support vector writes."));
}

// View paths are answered at once from the listener. Other paths post a request that
// serveValueRequests answers from the nodes map. requestResult is filled with a copy beforehand,
// so an ended device thread still returns a value. A timeout clears requestWaiting, so the device
// thread skips the stale request. This code takes requestLock before nodeLock, which keeps the
// declared lock order.
std::shared_ptr<NodeBase> QVAsyncDeviceImplSrv::get(const std::string& path,
                                                    SessionDataImpl& session) {
    const std::string upper = upperCasePath(path);
    std::shared_ptr<NodeBase> view;
    if (getDevicesNode(upper, view)) {
        return view;
    }
    const std::shared_ptr<NodeBase>& node = serverNode(upper);
    if ((node->flags & NODEFLAG_WRITEONLY) != 0) {
        QV_THROW(QVTimeoutException("Node is a write only node."));
    }
    std::unique_lock<std::mutex> request(session.requestLock);
    session.requestAddress = node->address;
    session.requestHasReference = false;
    session.requestReference = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(nodeLock());
        session.requestResult = std::shared_ptr<NodeBase>(node->cloneNode());
    }
    session.requestWaiting = true;
    wake();
    const RequestWaitResult result = waitForRequest(
        request, session.requestCondition, [&] { return session.requestWaiting.load(); },
        [&] { return session.readTimeout.load(); }, [this] { return isFinished(); });
    if (isFinished()) {
        QV_LOG(warning) << "Thread exited during get.";
        session.requestWaiting = false;
        return session.requestResult;
    }
    if (result != RequestWaitResult::served) {
        session.requestWaiting = false;
        QV_THROW(QVIOException("Timeout during get on path: " + path));
    }
    return session.requestResult;
}

// View paths are checked first. serverNode then gives unknown paths the "does not exist" message
// before the base method clones the node.
std::shared_ptr<NodeBase> QVAsyncDeviceImplSrv::getVirtualNode(const std::string& path) {
    const std::string upper = upperCasePath(path);
    std::shared_ptr<NodeBase> view;
    if (getDevicesNode(upper, view)) {
        return view;
    }
    serverNode(upper);
    return QVAsyncDeviceImplBase::getVirtualNode(upper);
}

// Each call builds a new node that is not stored anywhere. Until a listener exists the function
// returns false, so view paths then fall through to serverNode. For example, "/QV/DEVICES" gives
// the JSON device list, "/DEV3/STATUS" gives text, "/DEV3/AVAILABLE" gives an integer, and
// "/VISIBLE" gives false.
bool QVAsyncDeviceImplSrv::getDevicesNode(const std::string& path,
                                          std::shared_ptr<NodeBase>& node) {
    std::string rest;
    if (!viewRest(path, rest)) {
        return false;
    }
    const std::shared_ptr<DeviceListenerAccess> listener = deviceListener();
    if (!listener) {
        return false;
    }
    updateTimestamp();
    const uint64_t timestamp = currentTimestamp.load();
    std::string key;
    std::string name;
    if (rest.empty()) {
        node = std::make_shared<Node<StringDeviceAll>>(path, 0, 0, 0, 0);
        node->setString(listener->getDeviceListJson(), timestamp);
        return true;
    }
    if (matchEntry(rest, textEntryPattern(), key, name)) {
        node = std::make_shared<Node<StringDeviceAll>>(path, 0, 0, 0, 0);
        node->setString(listener->getDeviceInfoString(key, name), timestamp);
        return true;
    }
    if (matchEntry(rest, numberEntryPattern(), key, name)) {
        node = std::make_shared<Node<int32DeviceAll>>(path, 0, 0, 0, 0);
        node->setDouble(static_cast<double>(listener->getDeviceInfoInt(key, name)), timestamp);
        return true;
    }
    return false;
}

// A false result tells setValue to treat the path as an ordinary node.
bool QVAsyncDeviceImplSrv::setDeviceConnect(const std::string& path, int64_t value) {
    std::string rest;
    std::string key;
    std::string name;
    const std::shared_ptr<DeviceListenerAccess> listener = deviceListener();
    if (!listener || !viewRest(path, rest) || !matchEntry(rest, connectEntryPattern(), key, name)) {
        return false;
    }
    listener->setDeviceInfoInt(key, name, value);
    return true;
}

bool QVAsyncDeviceImplSrv::setDeviceInterface(const std::string& path, const std::string& text) {
    std::string rest;
    std::string key;
    std::string name;
    const std::shared_ptr<DeviceListenerAccess> listener = deviceListener();
    if (!listener || !viewRest(path, rest) ||
        !matchEntry(rest, interfaceEntryPattern(), key, name)) {
        return false;
    }
    listener->setDeviceInfoString(key, name, text);
    return true;
}

// Any nonzero value opens the listener. The callback runs under nodeLock and takes listenerMutex_
// inside it.
void QVAsyncDeviceImplSrv::onChangeOpen(NodeBase& node) {
    const double value = node.getDouble();
    QV_LOG(debug) << "Callback for onChangeOpen '" << numberToText(value) << "'";
    if (const std::shared_ptr<DeviceListenerAccess> listener = deviceListener()) {
        listener->setOpen(value != 0);
    }
}

void QVAsyncDeviceImplSrv::onChangeDiscover(NodeBase& node) {
    // When the node is not a string node, the cast yields null and the log shows empty text.
    const auto* text = dynamic_cast<Node<StringDeviceAll>*>(&node);
    QV_LOG(debug) << "Callback for onChangeDiscover '" << (text ? text->current.value : "") << "'";
}

}  // namespace talvo::impl
