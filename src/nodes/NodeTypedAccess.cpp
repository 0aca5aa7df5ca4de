/*
 * Runs per-type work on a node whose value type is known only at run time. Each function hands a
 * lambda to visitTyped, which calls it with the node as its own Node<T>, and if constexpr limits
 * type-specific code to the types that have it.
 */
#include "nodes/NodeTypedAccess.h"

#include <cstddef>
#include <tuple>
#include <type_traits>

namespace talvo {

namespace {

template <class T, class Tuple>
struct IsOneOf;
template <class T, class... Types>
struct IsOneOf<T, std::tuple<Types...>> : std::disjunction<std::is_same<T, Types>...> {};

}  // namespace

uint64_t dropSamplesUpTo(NodeBase& node, uint64_t gate) {
    uint64_t dropped = 0;
    visitTyped(node, [&](auto& typed) {
        using Value = typename std::remove_reference_t<decltype(typed)>::value_type;
        // Only gated stream types are compacted; any other node leaves dropped at 0. Pending is
        // compacted in place and keeps its order: stamps 5,10,15,20 with sentIndex 3 and gate 10
        // keep 15,20, drop 2, and sentIndex becomes 1.
        if constexpr (IsOneOf<Value, GatedStreamTypes>::value) {
            uint64_t sentKept = 0;
            std::size_t kept = 0;
            for (std::size_t i = 0; i < typed.pending.size(); ++i) {
                if (typed.pending[i].timestamp <= gate) {
                    continue;
                }
                sentKept += i < typed.sentIndex ? 1 : 0;
                if (kept != i) {
                    typed.pending[kept] = std::move(typed.pending[i]);
                }
                ++kept;
            }
            dropped = typed.pending.size() - kept;
            typed.pending.erase(typed.pending.begin() + static_cast<std::ptrdiff_t>(kept),
                                typed.pending.end());
            typed.sentIndex = sentKept;
        }
    });
    return dropped;
}

bool hasAsyncReplies(NodeBase& node) {
    bool any = false;
    visitTyped(node, [&](auto& typed) { any = !typed.asyncReplies.empty(); });
    return any;
}

void takeOverAsyncReplies(NodeBase& from, NodeBase& to) {
    // For the same node, the insert and clear would act on one container and lose its replies.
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
