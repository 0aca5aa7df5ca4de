/*
 * Turns one demodulator record into per-demodulator samples. decode reads the header and scales
 * the two auxiliary inputs once. It then walks the blocks named by the header mask and appends one
 * sample to list k for each block. decode never empties the lists, so the caller must call clear
 * between records. installDemodPredecoder wires a predecoder into a device's GlobalState.
 */
#include "nodes/PredecoderDemodSample.h"

#include "foundation/QVLogger.h"
#include "nodes/DeviceRecords.h"
#include "nodes/ServerModuleBase.h"

namespace talvo {

namespace devrec {
const char* const kDemodBeyondBufferMessage =
    "Error decoding demod sample, attempt to read beyond buffer boundary. Package corrupted?";
}

PredecoderBase::~PredecoderBase() = default;

// One list per demodulator, indexed by the block number k.
PredecoderDemodSample::PredecoderDemodSample() : samples_(kDemodCount) {}

void PredecoderDemodSample::clear() {
    for (auto& list : samples_)
        list.clear();
}

uint64_t PredecoderDemodSample::decode(const Seq_t& record, GlobalState& state) {
    const uint64_t length = record.length;
    // A record too short for its header is logged and reported as fully used, so it is skipped
    // whole.
    if (length < devrec::kDemodHeadBytes) {
        QV_LOG(error) << devrec::kDemodBeyondBufferMessage;
        return length;
    }
    const devrec::DemodHead head = devrec::readDemodHead(record.data);
    // A record flagged "no demodulator data" has nothing usable in its blocks.
    if ((record.flags & kSeqFlagNoDemodData) != 0)
        return length;
    const double aux0 = devrec::auxInValue(head.aux0Raw, state.auxInScale[0]);
    const double aux1 = devrec::auxInValue(head.aux1Raw, state.auxInScale[1]);
    devrec::forEachDemodBlock(
        record.data, length, head.mask,
        [&](int k, const uint8_t* block) {
            const auto n = static_cast<std::size_t>(k);
            const devrec::DemodValues v = devrec::decodeDemodBlock(
                block, state.demodScale[n], state.frequencyResolution, state.phaseResolution);
            std::vector<SingleDemodDeviceVorn>& list = samples_[n];
            // The sample is built in place in the list and then filled, so modules see the stored
            // sample.
            list.emplace_back();
            SingleDemodDeviceVorn& s = list.back();
            s.timestamp = head.timestamp;
            s.x = v.x;
            s.y = v.y;
            s.frequency = v.frequency;
            s.phase = v.phase;
            s.statusA = head.statusA;
            s.statusB = head.statusB;
            s.auxIn0 = aux0;
            s.auxIn1 = aux1;
            // This is checked for each sample, and null module slots are skipped.
            if (state.modulesActive.load(std::memory_order_acquire)) {
                for (const auto& module : state.modules) {
                    if (module)
                        module->pushDemodSample(s, n);
                }
            }
        },
        [] { QV_LOG(error) << devrec::kDemodBeyondBufferMessage; });
    return length;
}

std::shared_ptr<PredecoderDemodSample> installDemodPredecoder(GlobalState& state) {
    auto predecoder = std::make_shared<PredecoderDemodSample>();
    state.predecoder = predecoder;
    // This points into the predecoder's lists, so it stays valid only while this predecoder lives.
    state.predecodedDemodSamples = &predecoder->samples();
    return predecoder;
}

}  // namespace talvo
