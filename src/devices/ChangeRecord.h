#pragma once
// A change of a server-held node, or a client's value request, on its way from a device
// implementation to its client sessions.
#include <cstdint>
#include <memory>

#include "nodes/NodeWrapper.h"

namespace talvo {

class NodeBase;

// Kinds of a change record (kChangeKindValue, 1, is a changed value).
constexpr uint32_t kChangeKindValueRequest = 0;

struct ChangeRecord {
    uint32_t address = 0;
    uint32_t kind = kChangeKindValue;
    std::shared_ptr<NodeBase> node;  // a cloneShared snapshot; empty for value requests
    uint32_t tag = 0;                // the client's tag of a value request, 0 for changes
};

}  // namespace talvo
