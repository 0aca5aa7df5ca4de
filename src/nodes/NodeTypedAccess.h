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

// Whether the node holds asynchronous replies not yet released.
bool hasAsyncReplies(NodeBase& node);

// Moves the replies queued in `from` in front of those of `to`, which answer later requests.
// Both must be nodes of one value type: otherwise std::bad_cast, and nothing changes.
void takeOverAsyncReplies(NodeBase& from, NodeBase& to);

}  // namespace talvo
