#pragma once
// The demodulator sample predecoder: splits each demodulator record of an instrument into one
// scaled sample per present demodulator, once for all client sessions. One per device, kept in
// the device's GlobalState and used on the device thread only.
#include <cstdint>
#include <memory>
#include <vector>

#include "nodes/GlobalState.h"
#include "nodes/RecordValues.h"
#include "nodes/Seq.h"

namespace talvo {

class PredecoderBase {
  public:
    virtual ~PredecoderBase();
    // Decodes one record; returns the bytes of it used.
    virtual uint64_t decode(const Seq_t& record, GlobalState& state) = 0;
    // Drops the samples of the last decoded record.
    virtual void clear() = 0;
};

class PredecoderDemodSample : public PredecoderBase {
  public:
    static constexpr std::size_t kDemodCount = 8;

    PredecoderDemodSample();

    // Appends one sample per set mask bit (0..7) to that demodulator's list and, while the
    // device's any-module-active flag is set, hands it to every module of the device. A block
    // that would pass the record's end is skipped with an error line; a record flagged "no
    // demodulator data" yields nothing. Always returns the record's length.
    uint64_t decode(const Seq_t& record, GlobalState& state) override;
    // Empties the lists; their storage stays for the next record.
    void clear() override;

    const DemodSampleLists& samples() const { return samples_; }

  private:
    DemodSampleLists samples_;
};

// Gives the state a fresh demodulator predecoder and points its sample lists at it.
std::shared_ptr<PredecoderDemodSample> installDemodPredecoder(GlobalState& state);

}  // namespace talvo
