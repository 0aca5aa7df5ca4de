#pragma once
// The sessions' side of the demodulator records of one record list: each session's
// demodulator-sample nodes are looked up once per list (slot per session and demodulator) and
// receive the predecoded samples of every demodulator record; at the end of the list each
// filled node takes its newest sample as its current value.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nodes/Node.h"
#include "nodes/NodeRegistry.h"

namespace talvo::impl {

// Address of the demodulator records and of the sample node of demodulator d (base + d).
constexpr uint32_t kDemodRecordAddress = 0xC000;
constexpr uint32_t kDemodSampleNodeBase = 0xF0000000;

class DemodSampleFanOut {
  public:
    // Starts a record list: every slot empty, not yet resolved. Keeps its storage.
    void begin(std::size_t sessionCount, std::size_t demodCount);
    // Appends the predecoded samples of `record` to the sample nodes of session k, whose node
    // map is `sessionNodes`; the first demodulator record of the list fills the session's slots.
    void append(std::size_t k, NodeMap& sessionNodes, const Seq_t& record, GlobalState& state,
                TimeStampGatingState& gating);
    // After every session saw a demodulator record: later records reuse the slots, visiting
    // only the filled ones.
    void resolve();
    bool resolved() const { return resolved_; }
    // End of the list: the newest pending sample of each filled node becomes its value.
    void finish();

  private:
    struct Filled {
        uint32_t demod;
        Node<SingleDemodDeviceVorn>* node;
    };

    std::vector<Node<SingleDemodDeviceVorn>*> slots_;
    // The filled slots once resolved: those of session k are filled_[firstFilled_[k]] up to
    // filled_[firstFilled_[k + 1]], so a record costs a session nothing for the demodulators
    // it does not take.
    std::vector<Filled> filled_;
    std::vector<std::size_t> firstFilled_;
    std::size_t sessions_ = 0;
    std::size_t demods_ = 0;
    bool resolved_ = false;
};

}  // namespace talvo::impl
