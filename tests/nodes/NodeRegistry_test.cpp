/*
 * Checks NodeRegistry and its helpers addNode and insertNodeBatch, which create nodes in a shared
 * NodeMap keyed by address. A registry takes its starting number from the size of the map it is
 * given, or from an explicit start. Each addNode call uses up one number whether or not the node
 * is stored. A batch instead stamps one shared number on its nodes without advancing the counter,
 * and an address already in the map keeps its earlier node.
 */
#include "nodes/NodeRegistry.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo {
namespace {

TEST(NodeRegistry, NodesAreNumberedInRegistrationOrder) {
    NodeMap map;
    NodeRegistry registry(map);
    // A fresh registry over an empty map starts counting at zero.
    EXPECT_EQ(registry.nextNumber, 0);
    int calls = 0;
    auto a = addNode<uint32DeviceAll>(registry, "/dev1/A", 0x1000, 2, NODEFLAG_READONLY);
    auto b = addNode<StringDeviceAll>(registry, "/dev1/B", 0x1004, 0, StringDeviceAll("x"),
                                      NODEFLAG_VIRTUAL, [&](NodeBase&) { ++calls; });
    // With an initial value given, flags come last: here 0x10, while 2.5 becomes the current
    // value.
    auto c =
        addNode<doubleDeviceAll>(registry, "/dev1/C", 0x1008, 0, doubleDeviceAll{0, 2.5}, 0x10);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->number, 0u);
    EXPECT_EQ(b->number, 1u);
    EXPECT_EQ(c->number, 2u);
    EXPECT_EQ(registry.nextNumber, 3);
    EXPECT_EQ(a->flags, NODEFLAG_READONLY);
    EXPECT_EQ(a->index, 2u);
    EXPECT_EQ(b->current.value, "x");
    // Giving an initial value does not by itself mark the node as holding a value.
    EXPECT_FALSE(b->hasValue());
    EXPECT_EQ(c->current.value, 2.5);
    // The lambda passed to addNode is stored as the change callback and runs only when asked.
    b->runChangeCallback();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at(0x1004).get(), b.get());

    // A later table goes on where the map stands.
    for (uint32_t i = 0; i < 37; ++i) {
        addNode<int32DeviceAll>(registry, "/dev1/N" + std::to_string(i), 0x2000 + 4 * i, 0, 0);
    }
    // The 3 nodes above plus the 37 just added leave 40 in the map, so a new registry over it
    // starts at 40.
    NodeRegistry next(map);
    EXPECT_EQ(next.nextNumber, 40);
    auto d = addNode<FreqNodeDeviceVorn>(next, "/dev1/F", 0x3000, 0, 0);
    EXPECT_EQ(d->number, 40u);
}

TEST(NodeRegistry, DuplicateAddressKeepsTheEarlierNodeAndStillUsesANumber) {
    NodeMap map;
    // Numbering starts at the explicit 5 instead of at the map size.
    NodeRegistry registry(map, 5);
    auto first = addNode<uint32DeviceAll>(registry, "/dev1/FIRST", 0x10, 0, 0);
    // The same value type at an address already taken returns the earlier node instead of a new
    // one.
    auto again = addNode<uint32DeviceAll>(registry, "/dev1/AGAIN", 0x10, 0, 0);
    auto third = addNode<uint32DeviceAll>(registry, "/dev1/THIRD", 0x14, 0, 0);
    EXPECT_EQ(again.get(), first.get());
    EXPECT_EQ(first->path, "/dev1/FIRST");
    EXPECT_EQ(first->number, 5u);
    EXPECT_EQ(third->number, 7u);  // the refused node used up 6
    EXPECT_EQ(map.size(), 2u);

    // Another value type at a taken address: empty pointer, the first node stays.
    auto other = addNode<floatDeviceAll>(registry, "/dev1/OTHER", 0x10, 0, floatDeviceAll{}, 0);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(map.at(0x10).get(), first.get());
    // Four calls used the numbers 5 to 8, so the next number is 9.
    EXPECT_EQ(registry.nextNumber, 9);
    EXPECT_EQ(first.use_count(), 3);  // map, first, again: the refused nodes are gone
}

TEST(NodeRegistry, MapOrderIsUnsignedAddressOrder) {
    NodeMap map;
    NodeRegistry registry(map);
    // 0xF0000000 has its top bit set; if the keys were signed it would sort first.
    addNode<uint32DeviceAll>(registry, "/QV/X", 0xF0000000u, 0, 0);
    addNode<uint32DeviceAll>(registry, "/dev1/Y", 0x00001000u, 0, 0);
    addNode<uint32DeviceAll>(registry, "/dev1/Z", 0x80000000u, 0, 0);
    std::vector<uint32_t> order;
    for (const auto& entry : map) {
        order.push_back(entry.first);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{0x1000u, 0x80000000u, 0xF0000000u}));
}

TEST(NodeRegistry, BatchSharesOneNumberAndKeepsEarlierNodes) {
    NodeMap map;
    NodeRegistry registry(map);
    auto earlier =
        addNode<SingleDemodDeviceVorn>(registry, "/dev1/EARLIER", 0xF0000000u, 0, NODEFLAG_VIRTUAL);
    std::vector<std::shared_ptr<Node<SingleDemodDeviceVorn>>> kept;  // the device keeps its list
    for (uint32_t n = 0; n < 3; ++n) {
        // Each sample node gets index n and an address counting up from 0xF0000000, so the first
        // one collides with the earlier node.
        kept.push_back(std::make_shared<Node<SingleDemodDeviceVorn>>(
            "/dev1/DEMODS/" + std::to_string(n) + "/SAMPLE", 0xF0000000u + n, n, 0, 0xD));
    }
    // The map holds one node here, so this registry and its batches use number 1.
    NodeRegistry attach(map);
    insertNodeBatch(attach, kept);    // takes a copy
    EXPECT_EQ(attach.nextNumber, 1);  // not advanced
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at(0xF0000000u).get(), earlier.get());  // the earlier node stays...
    EXPECT_EQ(earlier->number, 1u);                       // ...and takes the batch number
    EXPECT_EQ(map.at(0xF0000001u).get(), kept[1].get());
    EXPECT_EQ(kept[1]->number, 1u);
    EXPECT_EQ(kept[2]->number, 1u);
    EXPECT_EQ(kept[0].use_count(), 1);  // refused: held by the device's list alone

    std::vector<std::shared_ptr<Node<PwaDeviceVorn>>> second{
        std::make_shared<Node<PwaDeviceVorn>>("/dev1/PWA", 0x500, 0, 0, 0x4C)};
    insertNodeBatch(attach, second);
    EXPECT_EQ(map.at(0x500)->number, 1u);  // every batch of one attach step alike
}

}  // namespace
}  // namespace talvo
