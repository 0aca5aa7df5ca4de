#pragma once
// Registration: the one way nodes enter a node map, numbered in the order they were registered.
// Runs on the thread that builds the tree, before any other thread sees the map; nothing locks.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nodes/Node.h"

namespace talvo {

// A device's nodes by address, in unsigned address order; at most one node per address.
using NodeMap = std::map<uint32_t, std::shared_ptr<NodeBase>>;

// Built on the stack by a node table before its first registration. Start nextNumber at the
// number of nodes already in the map so that numbering goes on where the last table stopped.
struct NodeRegistry {
    NodeRegistry(NodeMap& map, int32_t nextNumber) : map(&map), nextNumber(nextNumber) {}
    explicit NodeRegistry(NodeMap& map) : NodeRegistry(map, static_cast<int32_t>(map.size())) {}

    NodeMap* map;  // not owned
    int32_t nextNumber;
};

namespace impl {

// Inserts unless the address is taken; answers the node the map now holds there as a
// Node<T> (empty when the earlier node has another value type).
template <class T>
std::shared_ptr<Node<T>> insertNode(NodeMap& map, std::shared_ptr<Node<T>> node) {
    const uint32_t address = node->address;
    auto inserted = map.emplace(address, std::move(node));
    return std::dynamic_pointer_cast<Node<T>>(inserted.first->second);
}

template <class T>
uint32_t takeNumber(NodeRegistry& registry) {
    // Used up before the insertion, so a refused duplicate still advances the count.
    return static_cast<uint32_t>(registry.nextNumber++);
}

}  // namespace impl

// Registers a node with the type's default value. A duplicate address keeps the earlier node
// and returns it, or an empty pointer when it has another value type.
template <class T>
std::shared_ptr<Node<T>> addNode(NodeRegistry& registry, const std::string& path, uint32_t address,
                                 uint32_t index, uint32_t flags) {
    static_assert(ValueTraits<T>::registerWithoutValue,
                  "this value type is registered with a value");
    const uint32_t number = impl::takeNumber<T>(registry);
    return impl::insertNode<T>(*registry.map,
                               std::make_shared<Node<T>>(path, address, index, number, flags));
}

// Registers a node with an initial value.
template <class T>
std::shared_ptr<Node<T>> addNode(NodeRegistry& registry, const std::string& path, uint32_t address,
                                 uint32_t index, const T& value, uint32_t flags) {
    static_assert(ValueTraits<T>::registerWithValue,
                  "this value type is not registered with a value alone");
    const uint32_t number = impl::takeNumber<T>(registry);
    return impl::insertNode<T>(
        *registry.map, std::make_shared<Node<T>>(path, address, index, number, value, flags));
}

// Registers a node with an initial value and a change callback (a callable taking NodeBase&).
template <class T, class Callback>
std::shared_ptr<Node<T>> addNode(NodeRegistry& registry, const std::string& path, uint32_t address,
                                 uint32_t index, const T& value, uint32_t flags,
                                 Callback&& callback) {
    static_assert(ValueTraits<T>::registerWithCallback,
                  "this value type is not registered with a change callback");
    const uint32_t number = impl::takeNumber<T>(registry);
    return impl::insertNode<T>(
        *registry.map,
        std::make_shared<Node<T>>(path, address, index, number, value, flags,
                                  NodeBase::ChangeCallback(std::forward<Callback>(callback))));
}

// Registers every node of the list under the same rule; the node the map then holds under each
// address (the list's or an earlier one) takes the registry's next number, which is not
// advanced: all nodes of one attach step share one number. Takes the list by value and frees it.
// N is a Node<T> or NodeBase.
template <class N>
void insertNodeBatch(NodeRegistry& registry, std::vector<std::shared_ptr<N>> nodes) {
    for (auto& node : nodes) {
        const uint32_t address = node->address;
        auto inserted = registry.map->emplace(address, std::move(node));
        inserted.first->second->number = static_cast<uint32_t>(registry.nextNumber);
    }
    std::vector<std::shared_ptr<N>>().swap(nodes);
}

// Inserts an existing node (one that also lives elsewhere, such as in a second map) under its
// address by the same rule; the node the map then holds there takes the registry's next
// number without advancing it, so a run of inserted nodes shares the number of the node
// registered next. Returns that node as an N (empty when the earlier one has another type).
// N is a Node<T> or NodeBase.
template <class N>
std::shared_ptr<N> insertNode(NodeRegistry& registry, const std::shared_ptr<N>& node) {
    auto inserted = registry.map->emplace(node->address, node);
    inserted.first->second->number = static_cast<uint32_t>(registry.nextNumber);
    return std::dynamic_pointer_cast<N>(inserted.first->second);
}

}  // namespace talvo
