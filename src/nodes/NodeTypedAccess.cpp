#include "nodes/NodeTypedAccess.h"

namespace talvo {

bool hasAsyncReplies(NodeBase& node) {
    bool any = false;
    visitTyped(node, [&](auto& typed) { any = !typed.asyncReplies.empty(); });
    return any;
}

void takeOverAsyncReplies(NodeBase& from, NodeBase& to) {
    if (&from == &to) {
        return;
    }
    visitTyped(to, [&](auto& target) {
        auto& source = dynamic_cast<std::remove_reference_t<decltype(target)>&>(from);
        target.asyncReplies.insert(target.asyncReplies.begin(), source.asyncReplies.begin(),
                                   source.asyncReplies.end());
        source.asyncReplies.clear();
    });
}

}  // namespace talvo
