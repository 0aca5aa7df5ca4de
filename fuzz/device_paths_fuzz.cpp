// link: talvo_devices
// Client paths against a device's node tree: listing, subscribe, unsubscribe and look-up, as a
// client sends them. Bytes 0-3 are the listing flags, the rest is the path. Nothing but the
// QVException family may come out, and every client pattern must stay literal apart from "*".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/QVAsyncDeviceImplBase.h"
#include "foundation/QVException.h"

namespace {

using talvo::NodeBase;
using talvo::SessionDataImpl;

// The tree and the operations a client path reaches; nothing here runs a thread.
class FuzzDevice : public talvo::impl::QVAsyncDeviceImplBase {
  public:
    // Builds a fixed tree of eight double nodes; one path holds dots, parentheses and brackets and
    // another holds bytes above 0x7F, so a pattern handled as a regex rather than as literal text
    // would match the wrong node.
    FuzzDevice() : QVAsyncDeviceImplBase("Device", nullptr) {
        talvo::NodeRegistry registry(nodes);
        const char* paths[] = {"/DEV1234/DEMODS/1/RATE",     "/DEV1234/DEMODS/0/RATE",
                               "/DEV1234/DEMODS/0/SAMPLE",   "/DEV1234/OSCS/0/FREQ",
                               "/DEV1234/RAW/DEBUG/0/VALUE", "/DEV1234/STATS/FLAGS",
                               "/DEV1234/A.B/(C)/[D]",       "/DEV1234/\xC9T\xC9"};
        // Parallel to paths and indexed by the same i, so both arrays must keep the same length.
        const uint32_t flags[] = {0, 0, 0x8, 0, 0, 0x10, 0x20, 0x1};
        // Addresses fall by 0x100 per node: 0x4000, 0x3F00 and so on down to 0x3900 for the eighth
        // path.
        uint32_t address = 0x4000;
        for (std::size_t i = 0; i < sizeof(paths) / sizeof(paths[0]); ++i) {
            talvo::addNode<talvo::doubleDeviceAll>(registry, paths[i], address, 0, flags[i]);
            pathIndex[paths[i]] = address;
            address -= 0x100;
        }
    }
    // These overrides do nothing, so only the base class's path handling runs; subscribe alone
    // passes through to subscribePaths with the "/DEV1234/RAW" argument.
    void pre() override {}
    void run() override {}
    std::string getKey() const override { return "DEV1234"; }
    bool isConnected() const override { return true; }
    std::shared_ptr<SessionDataImpl> createSession() override { return nullptr; }
    void subscribe(const std::string& path, SessionDataImpl& session) override {
        subscribePaths(path, session, "/DEV1234/RAW");
    }
    void writeRaw(const std::string&, const std::vector<uint32_t>&) override {}
    void requestRead(const std::string&, uint32_t) override {}
    void getAsync(const std::string&, SessionDataImpl&, uint32_t) override {}
    void flushWrites() override {}
    std::string set(const std::string&, const std::string&, bool, SessionDataImpl&) override {
        return std::string();
    }
    double set(const std::string&, double, bool, SessionDataImpl&) override { return 0; }
    void vectorWrite(const std::string&, uint64_t, uint64_t, uint32_t, uint8_t,
                     const uint8_t*) override {}
    void sync(SessionDataImpl&) override {}
    std::shared_ptr<NodeBase> get(const std::string&, SessionDataImpl&) override { return nullptr; }
    void serveSessionRequests() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Built once and shared by every input; each input gets fresh node clones in its own session
    // instead.
    static FuzzDevice device;
    if (size < 4) {
        return 0;
    }
    uint32_t flags = 0;
    // The flags are read in host byte order.
    std::memcpy(&flags, data, 4);
    const std::string path(reinterpret_cast<const char*>(data + 4), size - 4);

    talvo::NodeMap copies;
    for (const auto& entry : device.nodes) {
        copies.emplace(entry.first, entry.second->cloneShared());
    }
    SessionDataImpl session(std::move(copies), 0);
    try {
        const std::string listed = device.listNodes(path, flags);
        // Without a wildcard, every full path listed lies at or below the path itself.
        if ((flags & talvo::LISTFLAG_FULLPATH) != 0 && path.find('*') == std::string::npos &&
            std::all_of(path.begin(), path.end(), [](char c) { return (c & 0x80) == 0; })) {
            // Sets the prefix every listed line must start with: "/" becomes empty so any line
            // passes, and "DEV1234/DEMODS/" becomes "/DEV1234/DEMODS".
            std::string level = talvo::upperCasePath(path);
            if (level == "/") {
                level.clear();
            } else if (!level.empty()) {
                if (level.front() != '/') {
                    level.insert(level.begin(), '/');
                }
                if (level.size() > 1 && level.back() == '/') {
                    level.pop_back();
                }
            }
            std::size_t start = 0;
            // A listing that ends in a newline leaves an empty last line, which passes only when
            // the prefix is empty.
            while (!listed.empty() && start <= listed.size()) {
                // On the last line find returns npos; clamping to the size makes start size + 1,
                // which ends the loop.
                const std::size_t end = std::min(listed.find('\n', start), listed.size());
                if (listed.compare(start, level.size(), level) != 0) {
                    __builtin_trap();
                }
                start = end + 1;
            }
        }
        // Unsubscribing the same path straight after subscribing runs both directions; neither
        // runs when listNodes throws.
        device.subscribe(path, session);
        device.unsubscribe(path, session);
    } catch (const talvo::QVException&) {
    }
    try {
        // Kept in its own try so the look-up also runs for paths whose listing or subscription
        // threw.
        device.getVirtualNode(path);
    } catch (const talvo::QVException&) {
    }
    return 0;
}
