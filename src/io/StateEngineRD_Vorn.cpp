/*
 * A resumable decoder of the Vorn byte stream. run() moves `pos` through a read, finding the sync
 * word, decoding a package header, then each block header and payload, and handing each complete
 * block out as a Seq_t. Headers and payloads cut by the end of a read are collected in fragment_
 * and assembly_, and the next call goes on from the saved state. For each stream index it keeps
 * the last accepted time stamp and package counter. It uses them to refuse stale or far-jumping
 * headers and to count lost packages in statistics_. Statistics entry 0 is reported as TCP and
 * entry 1 as UDP.
 */
#include "io/StateEngineRD_Vorn.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"

namespace talvo {

namespace {

// States 7 and 8 make run() return true without consuming a byte. They then carry on in state 0 or
// state 4.
enum State : uint32_t {
    kStateSyncSearch = 0,
    kStateSyncBytes = 1,
    kStatePackageHeader = 2,
    kStatePackageHeaderFragment = 3,
    kStateBlockHeader = 4,
    kStateBlockHeaderFragment = 5,
    kStateBlockData = 6,
    kStateStopThenSync = 7,
    kStateStopThenBlock = 8,
};

// The results of checkInterleave, which run() turns into its return value.
enum Interleave { kGoOn = 0, kHoldBack = 1, kDropRest = 2 };

// Time stamps are instrument words: differences wrap instead of overflowing.
int64_t wrappingDifference(uint64_t a, uint64_t b) {
    // For example, a = 2 and b = UINT64_MAX give 3, not an overflow.
    return static_cast<int64_t>(a - b);
}

// Used only to decide logging. A zero length is logged but still goes on to acceptHeader; only a
// length above the limit is refused.
bool lengthOutOfRange(const PackageHeader& header) {
    return header.lengthWords() == 0 || header.lengthWords() > kMaxPackageWords;
}

void appendHexLabel(std::string& text, long offset) {
    char label[16];
    // Offset 20 gives "0x0014:".
    std::snprintf(label, sizeof(label), "0x%04lx:", offset);
    text += label;
}

void appendHexByte(std::string& text, char lead, uint8_t byte) {
    static const char digits[] = "0123456789abcdef";
    // The lead is '#' for the byte at the decode position, otherwise a space.
    text += lead;
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
}

}  // namespace

std::string hexDumpAround(const uint8_t* data, std::size_t storageSize, std::size_t position) {
    // Offsets are 32-bit signed; the window starts at most 19 positions before the storage so
    // that the first label lines up.
    const long p = static_cast<long>(std::min<std::size_t>(position, INT_MAX));
    const long n = static_cast<long>(std::min<std::size_t>(storageSize, INT_MAX));
    std::string text;
    // The window runs at most 100 bytes either side of `position`, clipped at storageSize. There
    // are 20 bytes per line, and a label comes at each multiple of 20; places before the storage
    // print as blanks.
    for (long i = std::max(p - 100, -19L); i < std::min(n, p + 100); ++i) {
        if (i % 20 == 0) {
            appendHexLabel(text, i);
        }
        if (i < 0) {
            text += "   ";
        } else {
            appendHexByte(text, i == p ? '#' : ' ', data[i]);
        }
        if (i % 20 == 19) {
            text += '\n';
        }
    }
    return text;
}

std::string hexDumpFrom(const uint8_t* data, std::size_t storageSize, std::size_t position) {
    std::string text;
    // At most 200 bytes from `position`. A line is labelled only where the offset is a multiple of
    // 20, so a start off that grid has no label on its first line.
    const std::size_t last = std::min(storageSize, position + 200);
    for (std::size_t i = position; i < last; ++i) {
        if (i % 20 == 0) {
            appendHexLabel(text, static_cast<long>(i));
        }
        appendHexByte(text, i == position ? '#' : ' ', data[i]);
        if (i % 20 == 19) {
            text += '\n';
        }
    }
    return text;
}

std::string packageHeaderText(const PackageHeader& header) {
    // The length is shown in bytes: lengthWords times 4.
    return "Package length: " + std::to_string(static_cast<uint64_t>(header.lengthWords()) * 4) +
           ", time stamp: " + std::to_string(static_cast<int64_t>(header.timeStamp)) + ", count " +
           std::to_string(header.counter) + ", orthogonal count " +
           std::to_string(header.orthogonal) + ", flags " + std::to_string(header.flags()) +
           ", version " + std::to_string(header.version());
}

std::string blockHeaderText(const BlockHeader& block) {
    char hex[64];
    std::snprintf(hex, sizeof(hex), ", address: 0x%08x, id: 0x%04x, flags: 0x%04x", block.address,
                  static_cast<unsigned>(block.id), static_cast<unsigned>(block.flags));
    return "Block request length: " + std::to_string(block.payloadBytes()) + hex;
}

StateEngineRD_Vorn::StateEngineRD_Vorn(HexDump hexDump) : hexDump_(hexDump) {}

// Any protocol other than TCP or UDP throws.
IOStatistics StateEngineRD_Vorn::getStatistics(IOProtoType_enum which) const {
    switch (which) {
        case IOPROTO_TCP:
            return statistics_[0];
        case IOPROTO_UDP:
            return statistics_[1];
    }
    QV_THROW(QVIOException("Illegal protocol for statistics."));
}

void StateEngineRD_Vorn::logHexDump(const uint8_t* data, std::size_t storageSize,
                                    std::size_t position) const {
    QV_LOG(status) << (hexDump_ == HexDump::aroundPosition
                           ? hexDumpAround(data, storageSize, position)
                           : hexDumpFrom(data, storageSize, position));
}

void StateEngineRD_Vorn::logIllegalAddress() const {
    char hex[16];
    // Logs the block's payload length and address.
    std::snprintf(hex, sizeof(hex), "0x%08x", blockHeader_.address);
    QV_LOG(error) << "Detected access to illegal address space on FW. "
                  << "Block header: " << blockHeader_.payloadBytes() << ", " << hex << ".";
}

void StateEngineRD_Vorn::checkPackageCounter(const PackageHeader& header) {
    // `s` indexes statistics_, lastCounter_ and counterSeen_ directly. The first package of a
    // stream only records its counter.
    const unsigned s = header.stream();
    if (counterSeen_[s]) {
        // The counter is 16 bits and the gap is read as signed 16 bits. For example, last 65535
        // and new 2 give delta 3, so 2 packages are counted lost. A negative delta counts nothing
        // and logs nothing.
        const auto delta =
            static_cast<int16_t>(static_cast<uint16_t>(header.counter - lastCounter_[s]));
        if (delta > 1) {
            statistics_[s].packageLossCounter += static_cast<uint64_t>(delta - 1);
        } else if (delta == 0) {
            QV_LOG(error) << "Illegal package counter (delta = 0): " << header.counter
                          << ", packageLossCounter=" << statistics_[s].packageLossCounter;
        }
    }
    lastCounter_[s] = header.counter;
    counterSeen_[s] = true;
}

StateEngineRD_Vorn::Jump StateEngineRD_Vorn::classifyJump(int64_t delta) const {
    const unsigned s = stream_;
    // A jump is plausible if it stays within the limit, if this is the stream's first package, or
    // if the counter is exactly the next one.
    if (delta <= kTimeStampJumpLimit || !counterSeen_[s]) {
        return Jump::plausible;
    }
    const auto next = [](uint16_t counter) { return static_cast<uint16_t>(counter + 1); };
    if (header_.counter == next(lastCounter_[s])) {
        return Jump::plausible;
    }
    // Two packages in a row, in count and in time, on the far side of the jump.
    const PackageHeader& refused = refusedJump_[s];
    // Otherwise the package is accepted only when it follows the last refused header of its
    // stream: counter one higher and time stamp not earlier.
    if (jumpRefused_[s] && header_.counter == next(refused.counter) &&
        wrappingDifference(header_.timeStamp, refused.timeStamp) >= 0) {
        return Jump::continuesRefused;
    }
    return Jump::tooFar;
}

void StateEngineRD_Vorn::refuseJump() {
    const unsigned s = stream_;
    // Only the first refusal in a row is logged, but each refusal counts one lost package.
    // lastCounter_ and lastTimeStamp_ keep the values of the last accepted header.
    if (!jumpRefused_[s]) {
        QV_LOG(error) << "Found package timestamp too far ahead of its stream. "
                      << "This is likely a package header inside corrupt data.";
        QV_LOG(status) << packageHeaderText(header_);
    }
    jumpRefused_[s] = true;
    refusedJump_[s] = header_;
    statistics_[s].packageLossCounter += 1;
    // The caller has not advanced `pos`, so the sync search restarts inside the refused header.
    state_ = kStateSyncSearch;
}

bool StateEngineRD_Vorn::acceptHeader() {
    stream_ = header_.stream();
    const unsigned s = stream_;
    const int64_t delta =
        wrappingDifference(header_.timeStamp, static_cast<uint64_t>(lastTimeStamp_[s]));
    // A time stamp 1 to kFragmentAssemblyLimit behind the stream's last one is refused without
    // counting a loss.
    if (delta >= -kFragmentAssemblyLimit && delta <= -1) {
        QV_LOG(error) << "Found package timestamp within fragment assembly limit. "
                      << "This is likely due to fragment loss and ID mixing.";
        QV_LOG(status) << packageHeaderText(header_);
        state_ = kStateSyncSearch;
        return false;
    }
    const Jump jump = classifyJump(delta);
    if (jump == Jump::tooFar) {
        refuseJump();
        return false;
    }
    if (jump == Jump::continuesRefused) {
        // The refused package was counted lost when it was refused: the counter check below
        // counts only the packages missing before it.
        lastCounter_[s] = static_cast<uint16_t>(lastCounter_[s] + 1);
    }
    jumpRefused_[s] = false;
    lastTimeStamp_[s] = static_cast<int64_t>(header_.timeStamp);
    if (header_.isDiscard()) {
        // discard_ suppresses every handOn until the next sync word clears it, but byte counts and
        // block checks go on.
        discard_ = true;
    }
    // Sync and header bytes are counted only once the header is accepted.
    statistics_[s].bytesReceived += kSyncSize + kPackageHeaderSize;
    statistics_[s].packagesReceived += 1;
    checkPackageCounter(header_);
    accepted_[s] = header_;
    state_ = kStateBlockHeader;
    return true;
}

int StateEngineRD_Vorn::checkInterleave() {
    // Nothing to compare when the other stream has not been seen, or when this package's
    // orthogonal count equals otherCounter_.
    if (!otherSeen_ || header_.orthogonal == otherCounter_) {
        return kGoOn;
    }
    const int64_t diff =
        wrappingDifference(static_cast<uint64_t>(otherTimeStamp_), header_.timeStamp);
    // A negative difference means this package is ahead of the other stream in time. run() returns
    // true after the accepted header, and resumes at the block header next call.
    if (diff < 0) {
        return kHoldBack;
    }
    // Far behind the other stream: the rest of the package is skipped by resynchronising, and
    // run() returns false.
    if (diff > kInterleaveDropLimit) {
        QV_LOG(warning) << "!!!! Dropped data " << diff;
        state_ = kStateSyncSearch;
        return kDropRest;
    }
    if (diff > kInterleaveWarnLimit) {
        QV_LOG(warning) << "!!!! Too big delta between TCP and UDP data " << diff;
    }
    return kGoOn;
}

void StateEngineRD_Vorn::handOn(const uint8_t* payload, std::vector<Seq_t>& out) const {
    Seq_t seq;
    // The payload is not copied. The pointer aims into the read's storage or into assembly_, so it
    // holds only while that storage is left untouched.
    seq.data = payload;
    seq.length = blockHeader_.payloadBytes();
    seq.address = blockHeader_.address;
    seq.packageCounter = header_.counter;
    seq.id = blockHeader_.id;
    seq.flags = blockHeader_.flags;
    seq.timeStamp = static_cast<int64_t>(header_.timeStamp);
    out.push_back(seq);
}

bool StateEngineRD_Vorn::run(const uint8_t* data, std::size_t storageSize, std::size_t end,
                             std::size_t& pos, std::vector<Seq_t>& out) {
    // Each pass handles one state step. Only a stop state, a hold-back or a drop leaves before
    // `end`.
    while (pos < end) {
        const std::size_t avail = end - pos;
        // A pass through state 2 or 3 whose header (the previous one while a header is still
        // incomplete) was accepted: a refused one says nothing about how the streams lie in time.
        bool headerPass = false;
        switch (state_) {
            case kStateSyncSearch: {
                // syncMatched_ counts the sync bytes matched so far, and state 1 indexes
                // kSyncBytes with it.
                syncMatched_ = 0;
                const void* hit = std::memchr(data + pos, kSyncBytes[0], avail);
                if (hit == nullptr) {
                    pos = end;
                    break;
                }
                // Bytes before the first candidate byte are skipped in one step.
                pos = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - data);
                if (end - pos >= kSyncSize &&
                    std::memcmp(data + pos, kSyncBytes.data(), kSyncSize) == 0) {
                    // The whole sync word in this read: state 1 in one step.
                    pos += kSyncSize;
                    syncMatched_ = kSyncSize;
                    discard_ = false;
                    state_ = kStatePackageHeader;
                    break;
                }
                pos += 1;
                // Only the first byte is taken here, even if more follow. State 1 checks the rest
                // one byte per pass, so a sync word split across reads is still found.
                syncMatched_ = 1;
                state_ = kStateSyncBytes;
                break;
            }
            case kStateSyncBytes: {
                // The byte that breaks a partial match is consumed with it.
                if (data[pos++] != kSyncBytes[syncMatched_]) {
                    state_ = kStateSyncSearch;
                } else if (++syncMatched_ == kSyncBytes.size()) {
                    discard_ = false;
                    state_ = kStatePackageHeader;
                }
                break;
            }
            case kStatePackageHeader: {
                // packagePosition_ counts package bytes after the package header, against
                // lengthWords times 4.
                packagePosition_ = 0;
                if (avail < kPackageHeaderSize) {
                    // The header is cut by the end of the read: the tail is kept, and state 3
                    // completes it from the next read.
                    fragment_.assign(data + pos, data + end);
                    pos = end;
                    state_ = kStatePackageHeaderFragment;
                } else {
                    header_ = PackageHeader::decode(data + pos);
                    stream_ = header_.stream();
                    if (lengthOutOfRange(header_)) {
                        logHexDump(data, storageSize, pos);
                        QV_LOG(status) << packageHeaderText(header_);
                    }
                    if (header_.lengthWords() > kMaxPackageWords) {
                        // Resynchronise inside the refused header, as for a stale time stamp.
                        headerAccepted_ = false;
                        // `pos` is not advanced, so the search restarts at the header's first byte
                        // and can find a sync word inside it.
                        state_ = kStateSyncSearch;
                    } else {
                        headerAccepted_ = acceptHeader();
                        if (headerAccepted_) {
                            // On refusal `pos` stays at the header start for the same
                            // resynchronisation.
                            pos += kPackageHeaderSize;
                        }
                    }
                }
                headerPass = headerAccepted_;
                break;
            }
            case kStatePackageHeaderFragment: {
                // Takes only the bytes still missing from the header, or all this read has.
                const std::size_t take = std::min(kPackageHeaderSize - fragment_.size(), avail);
                fragment_.insert(fragment_.end(), data + pos, data + pos + take);
                pos += take;
                if (fragment_.size() < kPackageHeaderSize) {
                    // Checked against the previous package's header, if that was taken.
                    headerPass = headerAccepted_;
                    break;
                }
                header_ = PackageHeader::decode(fragment_.data());
                if (header_.lengthWords() > kMaxPackageWords) {
                    stream_ = header_.stream();
                    // The dump is centred on `pos` in this read, past the header's bytes, which
                    // are already consumed.
                    logHexDump(data, storageSize, pos);
                    QV_LOG(status) << packageHeaderText(header_);
                    headerAccepted_ = false;
                    state_ = kStateSyncSearch;
                } else {
                    headerAccepted_ = acceptHeader();
                }
                headerPass = headerAccepted_;
                break;
            }
            case kStateBlockHeader: {
                blockPosition_ = 0;
                // The block header is counted before it is read. A total above the package length
                // means the header would lie past the package end.
                packagePosition_ += kBlockHeaderSize;
                const uint64_t packageBytes = static_cast<uint64_t>(header_.lengthWords()) * 4;
                if (packagePosition_ > packageBytes) {
                    QV_LOG(error) << "Found block header outside package.";
                    logHexDump(data, storageSize, pos);
                    QV_LOG(status) << packageHeaderText(header_);
                    state_ = kStateSyncSearch;
                    break;
                }
                if (avail < kBlockHeaderSize) {
                    // Cut block header: packagePosition_ already includes it, and state 5 only
                    // finishes it.
                    fragment_.assign(data + pos, data + end);
                    pos = end;
                    state_ = kStateBlockHeaderFragment;
                    break;
                }
                blockHeader_ = BlockHeader::decode(data + pos);
                pos += kBlockHeaderSize;
                statistics_[stream_].bytesReceived += kBlockHeaderSize;
                // A block flagged for an illegal address is dropped with the rest of its package.
                // Its header bytes are counted, but its payload is not.
                if (blockHeader_.flags & kBlockFlagIllegalAddress) {
                    logIllegalAddress();
                    state_ = kStateSyncSearch;
                    break;
                }
                const uint64_t len = blockHeader_.payloadBytes();
                if (len <= end - pos && packagePosition_ + len <= packageBytes) {
                    // The payload lies in this read and inside its package: handed on in place
                    // at once, as state 6 would. This includes an empty block that ends the
                    // read, which goes out with it (its data pointing at the read's end).
                    if (!discard_) {
                        handOn(data + pos, out);
                    }
                    pos += static_cast<std::size_t>(len);
                    blockPosition_ = len;
                    packagePosition_ += len;
                    statistics_[stream_].bytesReceived += len;
                    state_ =
                        packagePosition_ == packageBytes ? kStateSyncSearch : kStateBlockHeader;
                    break;
                }
                // The payload reaches past this read or past the package. State 6 assembles it, or
                // detects the overrun after handing it on.
                state_ = kStateBlockData;
                break;
            }
            case kStateBlockHeaderFragment: {
                const std::size_t take = std::min(kBlockHeaderSize - fragment_.size(), avail);
                fragment_.insert(fragment_.end(), data + pos, data + pos + take);
                pos += take;
                if (fragment_.size() < kBlockHeaderSize) {
                    break;
                }
                blockHeader_ = BlockHeader::decode(fragment_.data());
                statistics_[stream_].bytesReceived += kBlockHeaderSize;
                if (blockHeader_.flags & kBlockFlagIllegalAddress) {
                    logIllegalAddress();
                    state_ = kStateSyncSearch;
                    break;
                }
                state_ = kStateBlockData;
                break;
            }
            case kStateBlockData: {
                const uint64_t len = blockHeader_.payloadBytes();
                std::size_t take = 0;
                bool assembled = false;
                if (blockPosition_ == 0) {
                    // With the whole payload in this read, it goes out in place, as on the fast
                    // path.
                    if (len <= avail) {
                        take = static_cast<std::size_t>(len);
                        if (!discard_) {
                            handOn(data + pos, out);
                        }
                    } else {
                        // The payload's start is copied, and later reads append to assembly_.
                        assembly_.assign(data + pos, data + end);
                        take = avail;
                    }
                } else {
                    // Appends the payload bytes still missing, or as many as this read holds.
                    take =
                        static_cast<std::size_t>(std::min<uint64_t>(len - blockPosition_, avail));
                    assembly_.insert(assembly_.end(), data + pos, data + pos + take);
                    if (blockPosition_ + take == len && !discard_) {
                        // This Seq_t points into assembly_. The stop state that follows makes
                        // run() return before the next block can refill assembly_.
                        handOn(assembly_.data(), out);
                        assembled = true;
                    }
                }
                blockPosition_ += take;
                packagePosition_ += take;
                pos += take;
                statistics_[stream_].bytesReceived += take;
                const uint64_t packageBytes = static_cast<uint64_t>(header_.lengthWords()) * 4;
                if (packagePosition_ == packageBytes) {
                    // The package ended mid-block. It is logged and resynchronised, and any
                    // partial assembly is never handed on.
                    if (blockPosition_ != len) {
                        QV_LOG(error) << "Illegal block size detected. "
                                      << "Package ended before the block end.";
                        QV_LOG(status) << packageHeaderText(header_);
                        QV_LOG(status) << blockHeaderText(blockHeader_);
                    }
                    state_ = assembled ? kStateStopThenSync : kStateSyncSearch;
                } else if (packagePosition_ > packageBytes) {
                    QV_LOG(error) << "Illegal package size detected. "
                                  << "Package size " << packagePosition_ << " is larger than "
                                  << packageBytes << " specified in header.";
                    // The exception leaves run() with `pos` already past the block.
                    QV_THROW(QVIOInternalException(
                        "Illegal package size. Please ensure that the firmware is up-to-date. "
                        "Use the tool 'Firmware upgrade'."));
                } else if (blockPosition_ == len) {
                    // The block ended inside the package, so the next block header follows.
                    state_ = assembled ? kStateStopThenBlock : kStateBlockHeader;
                }
                break;
            }
            case kStateStopThenSync:
                // The stop states give the caller a chance to take an assembled block before
                // decoding goes on.
                state_ = kStateSyncSearch;
                return true;
            case kStateStopThenBlock:
                state_ = kStateBlockHeader;
                return true;
            default:
                // state_ only ever holds the nine values above, so this signals corrupt engine
                // state.
                QV_THROW(QVIOInternalException("Illegal state of RD engine."));
        }
        if (headerPass) {
            // The check runs only after a pass whose header (or the previous one, while a header
            // is still incomplete) was accepted.
            const int interleave = checkInterleave();
            if (interleave == kHoldBack) {
                return true;
            }
            if (interleave == kDropRest) {
                return false;
            }
        }
    }
    // The read is used up without a stop, and the state is kept for the next read.
    return false;
}

}  // namespace talvo
