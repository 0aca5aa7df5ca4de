#pragma once
// The Drumel device model of a Pell instrument whose bitstream or firmware differs from the
// images built into the server: a small node tree (the update registers, the system-update
// switch, the reboot request, clock base and scaling blocks) and a refresh that brings the
// instrument up to date. The firmware goes first (length word, image in chunks of 128 KiB,
// request word), then, when needed, the bitstream; each image is produced and checked before
// its length word is written. The instrument's BUSY, ERROR and PROGRESS registers drive the
// sequence on.
//
// Threads: refresh, the chunked writer and the register callbacks run on the device thread; the
// system-update switch is set by a client session's thread. The update state is one atomic word.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "devices/DeviceDrumel.h"
#include "io/DeviceID.h"
#include "nodes/Node.h"
#include "nodes/NumericValues.h"
#include "nodes/RecordValues.h"

namespace talvo {

// Request codes of the update request word.
constexpr uint8_t kUpdateRequestFirmwareThenBitstream = 0;
constexpr uint8_t kUpdateRequestFirmware = 4;
constexpr uint8_t kUpdateRequestBitstream = 5;

// The request word of a code as the instrument's firmware accepts it: the code in the top byte,
// a fixed pattern in the middle bytes and a check byte below.
uint32_t updateCommandWord(uint8_t code);

// Whether an instrument with this identification needs the update model: a bitstream or
// firmware revision other than the built-in one, or either marked as factory.
bool needsFirmwareUpdate(const DeviceInfo& info);

class DeviceDrumelUpdate : public DeviceDrumelBase {
  public:
    // Steps of the update sequence.
    enum State : uint32_t {
        kIdle = 0,
        kFirmwareLength,
        kFirmwareData,
        kFirmwareRequest,
        kFirmwareWaitBusy,
        kFirmwareApplying,
        kBitstreamLength,
        kBitstreamData,
        kBitstreamRequest,
        kBitstreamWaitBusy,
        kBitstreamApplying,
    };
    // Bytes of one chunk of the writer; one chunk per refresh.
    static constexpr std::size_t kChunkBytes = 0x20000;
    // Image kinds of the length and data nodes.
    static constexpr double kKindBitstream = 1.0;
    static constexpr double kKindFirmware = 2.0;

    // Installs the update image encoders of the node tree.
    DeviceDrumelUpdate(std::shared_ptr<DeviceID> id, GlobalState* state,
                       std::shared_ptr<DrumelSystemLink> link);

    // The update tree; starts the sequence (state 1) when the instrument needs it and offers
    // the update registers. Without them (no BIT or BITDAT block, or a BIT version of 1 or less)
    // the update is skipped with an error line.
    void registerNodes(ServerNodeHost& impl) override;
    // One step: the next chunk of a write in progress, else the next write of the sequence.
    void refresh(uint64_t timestamp) override;

    // Serializes `value` through a copy of `node` into the write buffer and writes its first
    // chunk; the registered node keeps its own value.
    void startWrite(const NodeBase& node, double value);
    void writeNextChunk();

    void onChangeSystemUpdate(NodeBase& node);
    void onChangeUpdateBusy(NodeBase& node);
    void onChangeUpdateError(NodeBase& node);
    void onChangeUpdateProgress(NodeBase& node);

    uint32_t updateState() const { return state_.load(); }
    bool isBitstreamPending() const { return bitstreamPending_; }
    // Whether the update registers were registered.
    bool hasUpdateNodes() const { return dataNode_ && lengthNode_ && requestNode_; }

  private:
    // Moves from `from` to `to` unless another thread changed the state meanwhile.
    void advance(uint32_t from, uint32_t to);
    // Produces the image of the kind into the staged image before its length word is written;
    // an image that cannot be produced (missing, digest, stream end, size) stops the sequence
    // with nothing written about it.
    bool stageImage(double kind);
    // Serializes `value` through a copy of `node` into `out`; the registered node keeps its own.
    void serializeValue(const NodeBase& node, double value, std::vector<uint8_t>& out) const;
    // Starts the chunked writer on `bytes` for the node's address and request mode.
    void beginWrite(const NodeBase& node, std::vector<uint8_t> bytes);

    std::atomic<uint32_t> state_{kIdle};
    bool bitstreamPending_;
    double progressThreshold_ = 0.0;
    std::shared_ptr<NodeBase> systemUpdateNode_;
    std::shared_ptr<Node<UpdateResourceDevicePellon>> dataNode_;
    std::shared_ptr<Node<UpdateLengthDevicePellon>> lengthNode_;
    std::shared_ptr<Node<uint32DeviceAll>> requestNode_;

    // The chunked writer: the bytes, how many are written, the device address of the first and
    // whether they go with the bulk request mode.
    std::vector<uint8_t> writeBuffer_;
    uint64_t writeOffset_ = 0;
    uint32_t writeAddress_ = 0;
    bool writeBulk_ = false;
    // The image of the step in progress, checked and produced before its length word went out;
    // handed to the writer by the data step.
    std::vector<uint8_t> stagedImage_;
};

}  // namespace talvo
