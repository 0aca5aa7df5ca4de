/*
 * Fans the demodulator records of one record list out to the sessions' sample nodes. begin clears
 * one slot per session and demodulator. Each session's first append looks up its nodes and fills
 * its slots. resolve then packs the filled slots so that later appends touch only those, and
 * finish commits the newest sample of every filled slot. The slots are raw pointers taken from the
 * session node maps, so they rely on those nodes staying in their maps until finish.
 */
#include "devices/DemodSampleFanOut.h"

namespace talvo::impl {

void DemodSampleFanOut::begin(std::size_t sessionCount, std::size_t demodCount) {
    sessions_ = sessionCount;
    demods_ = demodCount;
    slots_.assign(sessionCount * demodCount, nullptr);
    resolved_ = false;
}

void DemodSampleFanOut::resolve() {
    const std::size_t sessions = sessions_;
    filled_.clear();
    // firstFilled_ gets one entry more than there are sessions, which closes the last range.
    // Example: two sessions and three demodulators, with session 0 taking demodulators 0 and 2 and
    // session 1 none. filled_ then holds two entries and firstFilled_ is {0, 2, 2}.
    firstFilled_.assign(sessions + 1, 0);
    for (std::size_t k = 0; k < sessions; ++k) {
        firstFilled_[k] = filled_.size();
        for (std::size_t d = 0; d < demods_; ++d) {
            if (Node<SingleDemodDeviceVorn>* node = slots_[k * demods_ + d]) {
                filled_.push_back({static_cast<uint32_t>(d), node});
            }
        }
    }
    firstFilled_[sessions] = filled_.size();
    resolved_ = true;
}

void DemodSampleFanOut::append(std::size_t k, NodeMap& sessionNodes, const Seq_t& record,
                               GlobalState& state, TimeStampGatingState& gating) {
    if (resolved_) {
        // A session whose slots were not filled before resolve has an empty range here, so it
        // receives no samples for the rest of the list.
        const Filled* end = filled_.data() + firstFilled_[k + 1];
        for (const Filled* slot = filled_.data() + firstFilled_[k]; slot != end; ++slot) {
            slot->node->appendPredecoded(record, slot->demod, state, gating);
        }
        return;
    }
    Node<SingleDemodDeviceVorn>** slots = slots_.data() + k * demods_;
    for (std::size_t d = 0; d < demods_; ++d) {
        if (!resolved_) {
            const auto found = sessionNodes.find(kDemodSampleNodeBase + static_cast<uint32_t>(d));
            // A node at this address that is not a demodulator-sample node leaves the slot empty,
            // the same as a missing node.
            slots[d] = found == sessionNodes.end()
                           ? nullptr
                           : dynamic_cast<Node<SingleDemodDeviceVorn>*>(found->second.get());
        }
        if (slots[d] != nullptr) {
            slots[d]->appendPredecoded(record, static_cast<uint32_t>(d), state, gating);
        }
    }
}

void DemodSampleFanOut::finish() {
    // Walks the raw slots, so every filled node is committed whether or not resolve ran.
    for (Node<SingleDemodDeviceVorn>* node : slots_) {
        if (node != nullptr) {
            node->commitLastSample();
        }
    }
}

}  // namespace talvo::impl
