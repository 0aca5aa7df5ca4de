#include "devices/DemodSampleFanOut.h"

namespace talvo::impl {

void DemodSampleFanOut::begin(std::size_t sessionCount, std::size_t demodCount) {
    demods_ = demodCount;
    slots_.assign(sessionCount * demodCount, nullptr);
    resolved_ = false;
}

void DemodSampleFanOut::append(std::size_t k, NodeMap& sessionNodes, const Seq_t& record,
                               GlobalState& state, TimeStampGatingState& gating) {
    Node<SingleDemodDeviceVorn>** slots = slots_.data() + k * demods_;
    for (std::size_t d = 0; d < demods_; ++d) {
        if (!resolved_) {
            const auto found = sessionNodes.find(kDemodSampleNodeBase + static_cast<uint32_t>(d));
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
    for (Node<SingleDemodDeviceVorn>* node : slots_) {
        if (node != nullptr) {
            node->commitLastSample();
        }
    }
}

}  // namespace talvo::impl
