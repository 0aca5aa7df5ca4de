#pragma once
// Typed access to a node whose value type the caller does not know: the node's own visitor
// dispatch hands it over as its Node<T>. For the few hand-over steps that move node state which
// NodeBase does not expose, such as the queue of asynchronous replies.
#include <tuple>
#include <type_traits>

#include "nodes/Node.h"

namespace talvo {

namespace impl {

template <class F>
struct TypedVisitorRoot : AbstractNodeVisitor {
    F* function = nullptr;
};

template <class Base, class T>
struct TypedVisitorStep : Base {
    void visit(Node<T>& node) override { (*this->function)(node); }
};

template <class Base, class Types>
struct TypedVisitorChain;

template <class Base>
struct TypedVisitorChain<Base, std::tuple<>> {
    using type = Base;
};

template <class Base, class T, class... Rest>
struct TypedVisitorChain<Base, std::tuple<T, Rest...>> {
    using type = typename TypedVisitorChain<TypedVisitorStep<Base, T>, std::tuple<Rest...>>::type;
};

}  // namespace impl

// Calls function(Node<T>&) with the node as its own Node<T>.
template <class F>
void visitTyped(NodeBase& node, F&& function) {
    using Function = std::remove_reference_t<F>;
    typename impl::TypedVisitorChain<impl::TypedVisitorRoot<Function>, AllValueTypes>::type visitor;
    visitor.function = &function;
    node.acceptVisitor(visitor);
}

// The value types whose appends an entry of TimeStampGatingState holds back: the stream kinds
// that a sync gates.
using GatedStreamTypes = std::tuple<DemodNodeDeviceVorn, SingleDemodDeviceVorn, AuDeviceVorn,
                                    AuxInNodeDeviceVorn, BoxcarDeviceVorn, StreamPIDValueDeviceVorn,
                                    StreamPIDErrorDeviceVorn, StreamPIDShiftDeviceVorn,
                                    CntDeviceAll, DioNodeDeviceVorn, ScopeDeviceAll, PwaDeviceVorn>;

// Drops the pending samples of a gated stream node stamped at or before `gate` (those a sync
// answered at `gate` holds back); the samples already sent to the client stay counted as sent.
// Other nodes keep their samples. Returns the number dropped.
uint64_t dropSamplesUpTo(NodeBase& node, uint64_t gate);

// Whether the node holds asynchronous replies not yet released.
bool hasAsyncReplies(NodeBase& node);

// Moves the replies queued in `from` in front of those of `to`, which answer later requests.
// Both must be nodes of one value type: otherwise std::bad_cast, and nothing changes.
void takeOverAsyncReplies(NodeBase& from, NodeBase& to);

}  // namespace talvo
