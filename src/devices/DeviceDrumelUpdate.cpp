/*
 * Runs an instrument update as a state machine that advances one step per refresh. registerNodes
 * builds the update registers and sets the first state when the identification calls for it.
 * refresh then writes a length word, the image and a request word for the firmware and, if
 * pending, for the bitstream. The BUSY, ERROR and PROGRESS callbacks move the state on or stop it.
 * Every write is serialized through a cloned node into one buffer, which writeNextChunk sends one
 * chunk per refresh, and refresh starts no new step until that buffer is drained. Steps change the
 * state word by compare-and-swap; starting and stopping use plain stores.
 */
#include "devices/DeviceDrumelUpdate.h"

#include <algorithm>
#include <cstdio>

#include "devices/UpdateImageEncoders.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "io/DeviceID.h"
#include "nodes/NodeRegistry.h"

namespace talvo {

namespace {

// The middle bytes of every request word, and the value the check byte is folded with.
constexpr uint32_t kRequestPattern = 0xC35A;
constexpr uint8_t kRequestCheckSeed = 0xA7;

// Shared by registerNodes and onChangeSystemUpdate, the two places that would otherwise start the
// sequence without the data, length and request nodes.
void logNoUpdateRegisters(const std::string& device) {
    QV_LOG(error) << "Device " << device
                  << " has no update registers (BIT, BITDAT); firmware and bitstream update "
                     "skipped.";
}

// Formats one chunk's log line with the offset padded to five hex digits and the address to eight.
// The address shown is the write's base, not base plus offset: the second chunk to 0x1000 reads
// "offset 0x20000 at 0x00001000".
std::string hexWriteLine(std::size_t n, uint64_t offset, uint32_t address) {
    char line[96];
    std::snprintf(line, sizeof(line), "Write %d bytes, offset 0x%05x at 0x%08x",
                  static_cast<int>(n), static_cast<unsigned>(offset),
                  static_cast<unsigned>(address));
    return line;
}

}  // namespace

uint32_t updateCommandWord(uint8_t code) {
    // The check byte XORs the code with the seed and both pattern bytes, so a different code gives
    // a different check byte.
    const uint8_t check = static_cast<uint8_t>(code ^ kRequestCheckSeed ^ (kRequestPattern >> 8) ^
                                               (kRequestPattern & 0xFF));
    // Worked example for code 4: check = 0x04 ^ 0xA7 ^ 0xC3 ^ 0x5A = 0x3A, and the word is
    // 0x04C35A3A.
    return uint32_t(code) << 24 | kRequestPattern << 8 | check;
}

bool needsFirmwareUpdate(const DeviceInfo& info) {
    // A factory flag alone is enough, even when both revisions match the embedded ones.
    return info.hwRev != kEmbeddedBitstreamRevisionPell ||
           info.fwRev != kEmbeddedFirmwareRevisionPell || info.hwFactory || info.fwFactory;
}

DeviceDrumelUpdate::DeviceDrumelUpdate(std::shared_ptr<DeviceID> id, GlobalState* state,
                                       std::shared_ptr<DrumelSystemLink> link)
    : DeviceDrumelBase(std::move(id), state, std::move(link)) {
    const DeviceInfo& info = getDeviceID()->info;
    // Only the bitstream revision and the factory flags set this. A firmware revision mismatch
    // alone leads to a firmware-only request, and the sequence ends after the firmware apply step.
    bitstreamPending_ =
        info.hwRev != kEmbeddedBitstreamRevisionPell || info.hwFactory || info.fwFactory;
    installUpdateEncoders();
}

void DeviceDrumelUpdate::registerNodes(ServerNodeHost&) {
    // Paths take the form /NAME/..., with the device name upper-cased.
    const std::string prefix = "/" + upperCaseAscii(getDeviceName());
    {
        // The switch goes into sourceNodes through its own registry, which is closed before the
        // device registry opens. It joins the device nodes at the end of this method.
        NodeRegistry source(sourceNodes);
        systemUpdateNode_ =
            addNode<uint32DeviceAll>(source, prefix + "/SYSTEM/UPDATE", 0xFF000100, 0,
                                     uint32DeviceAll{}, NODEFLAG_VIRTUAL | NODEFLAG_NOSETTING,
                                     [this](NodeBase& node) { onChangeSystemUpdate(node); });
    }
    NodeRegistry registry(nodes);
    constexpr uint32_t kReadOnly = NODEFLAG_READONLY;
    constexpr uint32_t kBulk = NODEFLAG_READONLY | NODEFLAG_BULKWRITE;
    // The update registers need both blocks and a BIT version above 1. Otherwise dataNode_,
    // lengthNode_ and requestNode_ stay null and hasUpdateNodes() is false.
    if (instanceCount(BIT) != 0 && instanceCount(BITDAT) != 0 && getFeature(BIT).version > 1) {
        const std::string raw = prefix + "/RAW/UPDATE";
        // The three write targets carry NODEFLAG_BULKWRITE, which beginWrite turns into
        // REQUEST_BULKWRITE. BUSY, ERROR and PROGRESS get callbacks that drive the sequence; DONE
        // gets none.
        const uint32_t bit = baseAddress(BIT);
        dataNode_ = addNode<UpdateResourceDevicePellon>(registry, raw + "/DATA",
                                                        baseAddress(BITDAT), 0, kBulk);
        lengthNode_ = addNode<UpdateLengthDevicePellon>(registry, raw + "/LENGTH", bit, 0, kBulk);
        requestNode_ = addNode<uint32DeviceAll>(registry, raw + "/REQUEST", bit + 4, 0,
                                                uint32DeviceAll{}, kBulk);
        addNode<uint32DeviceAll>(registry, raw + "/BUSY", bit + 8, 0, uint32DeviceAll{}, kReadOnly,
                                 [this](NodeBase& node) { onChangeUpdateBusy(node); });
        addNode<uint32DeviceAll>(registry, raw + "/ERROR", bit + 12, 0, uint32DeviceAll{},
                                 kReadOnly, [this](NodeBase& node) { onChangeUpdateError(node); });
        addNode<floatDeviceAll>(registry, raw + "/PROGRESS", bit + 16, 0, floatDeviceAll{},
                                kReadOnly,
                                [this](NodeBase& node) { onChangeUpdateProgress(node); });
        addNode<uint32DeviceAll>(registry, raw + "/DONE", bit + 20, 0, uint32DeviceAll{},
                                 kReadOnly);
    }
    if (instanceCount(SYSTEM) != 0) {
        addNode<uint32DeviceAll>(registry, prefix + "/RAW/SYSTEM/RESTARTREQUEST",
                                 baseAddress(SYSTEM) + 92, 0, uint32DeviceAll{}, kReadOnly,
                                 [this](NodeBase& node) { onChangeRestartRequest(node); });
    }
    // A virtual read-only node holding clockBase(), which is 6e7 on the Drumel base.
    addNode<doubleDeviceAll>(registry, prefix + "/CLOCKBASE", 0xF0006000, 0,
                             doubleDeviceAll{0, clockBase()}, NODEFLAG_VIRTUAL | kReadOnly);
    if (instanceCount(DEMODRNG) != 0)
        addNode<scalingDemodDeviceVorn>(registry, prefix + "/RAW/SCALING/DEMODS",
                                        baseAddress(DEMODRNG), 0, kReadOnly);
    if (instanceCount(BOX_RNG) != 0)
        addNode<scalingBoxcarDeviceVorn>(registry, prefix + "/RAW/SCALING/BOXCARS",
                                         baseAddress(BOX_RNG), 0, kReadOnly);
    if (instanceCount(PID_RNG) != 0)
        addNode<scalingPIDDeviceVorn>(registry, prefix + "/RAW/SCALING/PIDS", baseAddress(PID_RNG),
                                      0, kReadOnly);
    if (instanceCount(AUXINRNG) != 0)
        addNode<scalingAuxInDeviceVorn>(registry, prefix + "/RAW/SCALING/AUXINS",
                                        baseAddress(AUXINRNG), 0, kReadOnly);
    // The switch is a device node as well, numbered after the others.
    if (nodes.emplace(systemUpdateNode_->address, systemUpdateNode_).second)
        systemUpdateNode_->number = static_cast<uint32_t>(registry.nextNumber++);

    // An up-to-date instrument gets the tree and stays idle.
    if (!needsFirmwareUpdate(getDeviceID()->info))
        return;
    if (!hasUpdateNodes()) {
        logNoUpdateRegisters(getDeviceName());
        return;
    }
    // Refresh picks the sequence up at the firmware length step.
    state_.store(kFirmwareLength);
}

void DeviceDrumelUpdate::advance(uint32_t from, uint32_t to) {
    // On failure, compare_exchange_strong only rewrites the local copy of `from`. A state stored
    // meanwhile by the switch or an error callback, such as kIdle, is therefore kept instead of
    // being overwritten by this step's successor.
    state_.compare_exchange_strong(from, to);
}

bool DeviceDrumelUpdate::stageImage(double kind) {
    // Cleared first so that an empty result reliably means the serializer produced nothing.
    stagedImage_.clear();
    // The kind value selects firmware or bitstream in the data node's serializer.
    serializeValue(*dataNode_, kind, stagedImage_);
    if (!stagedImage_.empty())
        return true;
    // The serialization logged why; neither the length word nor a request may announce an image
    // that will not be written.
    QV_LOG(error) << "Update stopped: no " << (kind == kKindFirmware ? "firmware" : "bitstream")
                  << " image could be written.";
    // Stored rather than advanced, so the sequence stops from whatever step it is in. The callers
    // then skip their own advance.
    state_.store(kIdle);
    return false;
}

void DeviceDrumelUpdate::refresh(uint64_t) {
    // While a write still has chunks left, send the next one and start no new step, so the length
    // word, image and request never overlap.
    if (writeOffset_ < writeBuffer_.size()) {
        writeNextChunk();
        return;
    }
    // The firmware and the bitstream go through the same three writes.
    const uint32_t state = state_.load();
    // States 1 to 3 are firmware steps. kIdle also passes this test but falls to the default case.
    const bool firmware = state <= kFirmwareRequest;
    const char* image = firmware ? "firmware" : "bitstream";
    const double kind = firmware ? kKindFirmware : kKindBitstream;
    switch (state) {
        case kFirmwareLength:
        case kBitstreamLength:
            QV_LOG(status) << "Writing down " << image << " length";
            // On failure stageImage has already set kIdle, so nothing is written and the state is
            // not advanced.
            if (stageImage(kind)) {
                // The length node is given the image kind (1 for bitstream, 2 for firmware), not a
                // byte count.
                startWrite(*lengthNode_, kind);
                advance(state, state + 1);
            }
            break;
        case kFirmwareData:
        case kBitstreamData:
            QV_LOG(status) << "Writing down " << image << " data";
            // The length step staged the image.
            if (!stagedImage_.empty() || stageImage(kind)) {
                beginWrite(*dataNode_, std::move(stagedImage_));
                // Cleared after the move because a moved-from vector's contents are unspecified.
                // The next length step restages anyway.
                stagedImage_.clear();
                advance(state, state + 1);
            }
            break;
        case kFirmwareRequest:
        case kBitstreamRequest: {
            // The bitstream step uses code 5. The firmware step uses 0 when a bitstream follows,
            // otherwise 4.
            const uint8_t code = !firmware           ? kUpdateRequestBitstream
                                 : bitstreamPending_ ? kUpdateRequestFirmwareThenBitstream
                                                     : kUpdateRequestFirmware;
            QV_LOG(status) << "Writing down " << image << " request (" << unsigned(code) << ")";
            startWrite(*requestNode_, static_cast<double>(updateCommandWord(code)));
            // Reset so that the first PROGRESS report of this image is logged.
            progressThreshold_ = 0.0;
            // In the wait and apply states refresh does nothing; only the BUSY and ERROR callbacks
            // move the state from here.
            advance(state, state + 1);
            break;
        }
        default:
            break;
    }
}

void DeviceDrumelUpdate::startWrite(const NodeBase& node, double value) {
    std::vector<uint8_t> bytes;
    serializeValue(node, value, bytes);
    beginWrite(node, std::move(bytes));
}

void DeviceDrumelUpdate::serializeValue(const NodeBase& node, double value,
                                        std::vector<uint8_t>& out) const {
    // A clone carries the value, so serialization uses the node's encoding without changing the
    // registered node's value.
    std::unique_ptr<NodeBase> copy = node.cloneNode();
    copy->setDouble(value, 0);
    copy->serializePending(out, *getGlobalState());
}

void DeviceDrumelUpdate::beginWrite(const NodeBase& node, std::vector<uint8_t> bytes) {
    // Any unsent rest of an earlier buffer is dropped. The refresh paths avoid this by starting no
    // step while chunks remain.
    writeBuffer_ = std::move(bytes);
    writeOffset_ = 0;
    writeAddress_ = node.address;
    // Bulk mode follows the node's flag; the length, request and data nodes registered here all
    // carry it.
    writeBulk_ = (node.flags & NODEFLAG_BULKWRITE) != 0;
    // The first chunk goes out immediately, in the same refresh that started the step.
    writeNextChunk();
}

void DeviceDrumelUpdate::writeNextChunk() {
    if (writeOffset_ >= writeBuffer_.size())
        return;
    // Worked example: a 300000-byte image goes out as 131072, 131072 and 37856 bytes at offsets 0,
    // 0x20000 and 0x40000, one chunk per refresh.
    const std::size_t n = std::min<std::size_t>(writeBuffer_.size() - writeOffset_, kChunkBytes);
    const std::vector<uint8_t> chunk(writeBuffer_.begin() + writeOffset_,
                                     writeBuffer_.begin() + writeOffset_ + n);
    QV_LOG(status) << hexWriteLine(n, writeOffset_, writeAddress_);
    // Each chunk lands at the base address plus its offset, so the image is laid out contiguously
    // from the node's address.
    writeDevice(writeAddress_ + static_cast<uint32_t>(writeOffset_),
                writeBulk_ ? REQUEST_BULKWRITE : REQUEST_WRITE, 0, chunk, 0);
    // Once the offset reaches the buffer size, the writer is idle and refresh resumes the
    // sequence.
    writeOffset_ += n;
}

void DeviceDrumelUpdate::onChangeSystemUpdate(NodeBase& node) {
    // Writing zero does nothing; any other value starts over.
    if (node.getDouble() == 0.0)
        return;
    if (!hasUpdateNodes()) {
        logNoUpdateRegisters(getDeviceName());
        return;
    }
    // A plain store restarts from the firmware length step whatever the current state. It does not
    // repeat the needsFirmwareUpdate check that registerNodes makes.
    state_.store(kFirmwareLength);
}

void DeviceDrumelUpdate::onChangeUpdateBusy(NodeBase& node) {
    const double busy = node.getDouble();
    const uint32_t state = state_.load();
    // BUSY rising to 1 moves a wait state to its apply state. BUSY falling back to 0 ends the
    // apply step.
    if (state == kFirmwareWaitBusy && busy == 1.0) {
        advance(state, kFirmwareApplying);
    } else if (state == kFirmwareApplying && busy == 0.0) {
        // With a bitstream pending, the bitstream's length step follows on the next refresh.
        if (bitstreamPending_) {
            advance(state, kBitstreamLength);
        } else {
            // The state is idle before the exception leaves the callback; the exception ends the
            // firmware-only update.
            advance(state, kIdle);
            QV_THROW(
                QVDeviceException("Detected done of firmware update. Will restart device "
                                  "thread."));
        }
    } else if (state == kBitstreamWaitBusy && busy == 1.0) {
        advance(state, kBitstreamApplying);
    } else if (state == kBitstreamApplying && busy == 0.0) {
        // Any other combination of BUSY value and state is ignored.
        advance(state, kIdle);
    }
}

void DeviceDrumelUpdate::onChangeUpdateError(NodeBase& node) {
    // The node's value is truncated to an unsigned code; zero means no error.
    const auto error = static_cast<uint32_t>(node.getDouble());
    if (error == 0)
        return;
    QV_LOG(error) << "Firmware reported error " << error;
    // Stops the sequence from any step, including the wait and apply states.
    state_.store(kIdle);
}

void DeviceDrumelUpdate::onChangeUpdateProgress(NodeBase& node) {
    const double progress = node.getDouble();
    // Reports below the threshold are dropped, which limits logging to about one line per tenth of
    // progress.
    if (progress < progressThreshold_)
        return;
    char line[64];
    // Progress is a fraction, so 0.47 prints as 47%.
    std::snprintf(line, sizeof(line), "Update progress %0.0f%%",
                  static_cast<double>(static_cast<float>(progress) * 100.0f));
    QV_LOG(status) << line;
    // Worked example: a report of 0.05 logs 5% and sets the threshold to 0.15. A later 0.12 is
    // skipped, and 0.2 logs 20% and raises the threshold to 0.3.
    progressThreshold_ = progress + 0.1;
}

}  // namespace talvo
