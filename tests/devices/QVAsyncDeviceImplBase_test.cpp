/*
 * Exercises the asynchronous device base implementation through its listing, subscription, lookup,
 * change distribution, session and reference calls. makeTree builds a small node tree, sessionOn
 * gives a session its own clones of every node, and subscribed reads back which addresses a
 * session holds. The listing and subscription tests only need the tree and a session. The
 * server-node and session tests also start a device around the implementation and check what
 * sessions receive, how dead sessions are dropped and how shutdown releases a blocked reader.
 */
#include "devices/QVAsyncDeviceImplBase.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/qvAsyncDevice.h"
#include "foundation/QVException.h"
#include "nodes/NodeTypedAccess.h"
#include "support/ExpectThrow.h"
#include "support/LogCapture.h"
#include "support/SessionPass.h"
#include "support/TestDevice.h"

namespace talvo {
namespace {

using test::TestDeviceImpl;

// A tree registered out of address order: the listing follows the registration numbers.
std::shared_ptr<TestDeviceImpl> makeTree() {
    auto impl = std::make_shared<TestDeviceImpl>("DEV1234");
    // Each node is added with its path, an address and a flag word. The trailing numbers give its
    // registration position, and listings must follow that position rather than the address or the
    // name. SAMPLE, FLAGS and WAVE carry non-zero flags, and the listing and lookup tests below
    // rely on them to drop or reject those nodes.
    impl->add<doubleDeviceAll>("/DEV1234/DEMODS/1/RATE", 0x1100, 0);      // 0
    impl->add<doubleDeviceAll>("/DEV1234/DEMODS/0/RATE", 0x1000, 0);      // 1
    impl->add<uint32DeviceAll>("/DEV1234/DEMODS/0/ORDER", 0x1004, 0);     // 2
    impl->add<uint32DeviceAll>("/DEV1234/DEMODS/0/SAMPLE", 0x1008, 0x8);  // 3
    impl->add<doubleDeviceAll>("/DEV1234/OSCS/0/FREQ", 0x0400, 0);        // 4
    impl->add<doubleDeviceAll>("/DEV1234/DEMODSX/0/RATE", 0x2000, 0);     // 5
    impl->add<uint32DeviceAll>("/DEV1234/STATS/FLAGS", 0x3000, 0x10);     // 6
    impl->add<uint32DeviceAll>("/DEV1234/RAW/DEBUG/0/VALUE", 0x9000, 0);  // 7
    impl->add<uint32DeviceAll>("/DEV1234/AWGS/0/WAVE", 0x0500, 0x20);     // 8
    return impl;
}

// Keys the clones by the same addresses as impl.nodes, so the session starts with copies and never
// shares a node object with the implementation.
std::shared_ptr<SessionDataImpl> sessionOn(const impl::QVAsyncDeviceImplBase& impl) {
    NodeMap copies;
    for (const auto& entry : impl.nodes) {
        copies.emplace(entry.first, entry.second->cloneShared());
    }
    return std::make_shared<SessionDataImpl>(std::move(copies));
}

// Returns only the keys of the session's subscription map, so a comparison checks which addresses
// are subscribed and not how.
std::set<uint32_t> subscribed(SessionDataImpl& session) {
    std::set<uint32_t> addresses;
    for (const auto& entry : session.subscriptions) {
        addresses.insert(entry.first);
    }
    return addresses;
}

TEST(DeviceListing, PathsFlagsAndOrder) {
    auto impl = makeTree();
    struct Case {
        std::string path;
        uint32_t flags;
        std::string expected;
    };
    // Input paths are matched without regard to case, and the output is upper case in registration
    // order, so DEMODS/1 comes before DEMODS/0. An empty path or "/" lists the device name.
    // NODESONLY at DEMODS gives nothing because its children are levels, not nodes. "demods*"
    // matches DEMODSX but not DEMODS, since "*" needs one character at least. An unknown device
    // lists nothing rather than throwing.
    const Case cases[] = {
        {"", 0, "DEV1234"},
        {"/", 0, "DEV1234"},
        {"/", LISTFLAG_FULLPATH, "/DEV1234"},
        {"/dev1234/demods", 0, "1\n0"},
        {"/DEV1234/DEMODS/", 0, "1\n0"},
        {"dev1234/demods", LISTFLAG_FULLPATH, "/DEV1234/DEMODS/1\n/DEV1234/DEMODS/0"},
        {"/dev1234/demods", LISTFLAG_DEEP, "1\nRATE\n0\nRATE\nORDER\nSAMPLE"},
        {"/dev1234/demods", LISTFLAG_NODESONLY, ""},
        {"/dev1234/demods", LISTFLAG_DEEP | LISTFLAG_FULLPATH | LISTFLAG_NODESONLY,
         "/DEV1234/DEMODS/1/RATE\n/DEV1234/DEMODS/0/RATE\n/DEV1234/DEMODS/0/ORDER\n"
         "/DEV1234/DEMODS/0/SAMPLE"},
        // Settings only: read-only and not-a-setting nodes go, intermediate levels too.
        {"/dev1234/demods", LISTFLAG_DEEP | LISTFLAG_FULLPATH | LISTFLAG_WRITABLE,
         "/DEV1234/DEMODS/1/RATE\n/DEV1234/DEMODS/0/RATE\n/DEV1234/DEMODS/0/ORDER"},
        {"/dev1234/stats", LISTFLAG_NODESONLY, "FLAGS"},
        {"/dev1234/stats", LISTFLAG_WRITABLE, ""},
        {"/dev1234/*/0/rate", LISTFLAG_FULLPATH, "/DEV1234/DEMODS/0/RATE\n/DEV1234/DEMODSX/0/RATE"},
        {"/dev1234/demods/*", LISTFLAG_FULLPATH,
         "/DEV1234/DEMODS/1/RATE\n/DEV1234/DEMODS/0/RATE\n/DEV1234/DEMODS/0/ORDER\n"
         "/DEV1234/DEMODS/0/SAMPLE"},
        {"/dev1234/demods*", LISTFLAG_FULLPATH, "/DEV1234/DEMODSX/0"},  // one character at least
        {"/dev1234/demods/0/rate", LISTFLAG_FULLPATH, "/DEV1234/DEMODS/0/RATE"},
        {"/dev9999", 0, ""},
    };
    // The stream message names the path and flags, so a failing case can be told apart from the
    // others.
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, impl->listNodes(c.path, c.flags))
            << "path '" << c.path << "' flags " << c.flags;
    }
}

TEST(DeviceListing, ClientPathsMatchLiterallyOrNothing) {
    auto impl = makeTree();
    const std::string stars(5000, '*');
    // Regex syntax, anchors, alternation, an embedded NUL, a non-ASCII byte and long or repeated
    // runs of "*" must all be taken literally or as plain wildcards.
    const std::string cases[] = {
        "/dev1234/demods/.*",
        "/dev1234/demods/[01]/rate",
        "/dev1234/(demods)",
        "\\",
        "/dev1234/demods/0/rate$",
        "^/dev1234",
        "/dev1234/demods|/dev1234/oscs",
        std::string("/dev1234\0/demods", 16),
        "/d\xe9v1234",
        "/dev1234/" + stars,
        "/" + stars + "/" + stars + "/0/" + stars,
        "/dev1234/demods/0/rate" + stars,
        std::string(65535, '*'),
        "/*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*/x",
    };
    // Each path goes through listing, subscribe, unsubscribe and lookup. None may throw except
    // lookup, and together they must finish within two seconds, so wildcard matching must not grow
    // explosively with the number of stars.
    for (const std::string& path : cases) {
        const auto start = std::chrono::steady_clock::now();
        std::string listed;
        EXPECT_NO_THROW(listed = impl->listNodes(path, LISTFLAG_DEEP | LISTFLAG_FULLPATH));
        auto session = sessionOn(*impl);
        EXPECT_NO_THROW(impl->subscribe(path, *session));
        EXPECT_NO_THROW(impl->unsubscribe(path, *session));
        try {
            impl->lookupPath(path);
        } catch (const QVException&) {
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
            << path.substr(0, 40);
        // A path without "*" names nothing in the tree when read literally, so its deep listing
        // must be empty.
        if (path.find('*') == std::string::npos) {
            EXPECT_EQ("", listed) << path;
        }
    }
    // Many wildcards in a row mean what one does.
    EXPECT_EQ(impl->listNodes("/dev1234/" + stars + "/0/rate", LISTFLAG_FULLPATH),
              "/DEV1234/DEMODS/0/RATE\n/DEV1234/DEMODSX/0/RATE");
    auto session = sessionOn(*impl);
    // DEMODS levels are the single characters 0 and 1, so "**" matches neither and nothing is
    // subscribed. A single "*" then picks up both RATE nodes, 0x1000 and 0x1100.
    impl->subscribe("/dev1234/demods/**/rate", *session);
    EXPECT_EQ(subscribed(*session), (std::set<uint32_t>{}));  // "**" is two characters at least
    impl->subscribe("/dev1234/demods/*/rate", *session);
    EXPECT_EQ(subscribed(*session), (std::set<uint32_t>{0x1000, 0x1100}));
}

TEST(DeviceSubscribe, SubtreesWildcardsAndRaw) {
    auto impl = makeTree();
    auto session = sessionOn(*impl);
    // Subscribing a level subscribes every node below it, here the four DEMODS addresses.
    impl->subscribe("/dev1234/demods", *session);
    EXPECT_EQ(subscribed(*session), (std::set<uint32_t>{0x1000, 0x1004, 0x1008, 0x1100}));

    session = sessionOn(*impl);
    // A top-level wildcard reaches every node except the one under RAW, 0x9000, which needs an
    // explicit raw path. Unsubscribing with the same wildcard still removes it.
    impl->subscribe("/dev1234/*", *session);
    EXPECT_EQ(subscribed(*session),
              (std::set<uint32_t>{0x0400, 0x0500, 0x1000, 0x1004, 0x1008, 0x1100, 0x2000, 0x3000}));
    impl->subscribe("/dev1234/raw/*", *session);
    EXPECT_EQ(subscribed(*session).count(0x9000), 1u);
    impl->unsubscribe("/dev1234/*", *session);  // reaches /RAW too
    EXPECT_TRUE(subscribed(*session).empty());

    session = sessionOn(*impl);
    impl->subscribe("/dev1234/raw/*", *session);
    EXPECT_EQ(subscribed(*session), (std::set<uint32_t>{0x9000}));
    impl->subscribe("/dev1234/demods/0/rate", *session);
    // A path that matches nothing leaves the subscriptions as they were and raises no error.
    impl->subscribe("/dev1234/nothing", *session);
    EXPECT_EQ(subscribed(*session), (std::set<uint32_t>{0x1000, 0x9000}));
    impl->unsubscribe("/dev1234/demods", *session);
    EXPECT_EQ(subscribed(*session), (std::set<uint32_t>{0x9000}));
}

TEST(DeviceLookup, MissesAndWriteOnlyNodes) {
    auto impl = makeTree();
    // An unregistered path and a path whose index entry points at a missing address fail with
    // different messages. The test plants such an entry for GHOST at 0x7777.
    test::expectThrowText<QVNotFoundException>([&] { impl->lookupPath("/dev1234/nope"); },
                                               "Path /DEV1234/NOPE not found.");
    impl->pathIndex["/DEV1234/GHOST"] = 0x7777;
    test::expectThrowText<QVNotFoundException>([&] { impl->lookupPath("/dev1234/ghost"); },
                                               "The path /DEV1234/GHOST does not exist.");
    // The write-only node is refused with a timeout exception rather than a not-found one.
    test::expectThrowText<QVTimeoutException>([&] { impl->getVirtualNode("/dev1234/awgs/0/wave"); },
                                              "Node is a write only node.");
    auto snapshot = impl->getVirtualNode("/dev1234/demods/0/rate");
    EXPECT_EQ(snapshot->path, "/DEV1234/DEMODS/0/RATE");
    // getVirtualNode returns a snapshot, not the stored node object.
    EXPECT_NE(snapshot, impl->nodes.at(0x1000));
}

TEST(DeviceServerNodes, SetOnAClientThreadReachesEverySession) {
    auto impl = makeTree();
    int callbacks = 0;
    // The callback counts how often the server-side set runs, so the test can check it fires once
    // per set.
    impl->addWithCallback<uint32DeviceAll>("/DEV1234/OSCS/1/FREQ", 0x0404, NODEFLAG_VIRTUAL,
                                           uint32DeviceAll{}, [&](NodeBase&) { ++callbacks; });
    // The two time stamps differ so the check on ts shows which one the hand-over uses.
    impl->timestamp = 777;
    impl->currentTimestamp = 555;
    auto device = test::makeDevice(impl);
    device->start();
    auto first = device->createSession();
    auto second = device->createSession();
    ASSERT_TRUE(first && second);
    first->setDevice(device);
    second->setDevice(device);
    device->subscribe("/dev1234/oscs/1/freq", *first);
    device->subscribe("/dev1234/oscs/1/freq", *second);

    // A first read starts collection, and samples set before it would not be seen by the loop
    // below.
    for (const auto& session : {first, second}) {
        NodeMap out;
        session->read(out);  // the subscriptions are collected from this pass on
    }
    // The set runs on a separate thread and is joined before the callback count is checked.
    std::thread client([&] { device->setDouble("/dev1234/oscs/1/freq", 2.5e6, false, *first); });
    client.join();
    EXPECT_EQ(callbacks, 1);

    for (const auto& session : {first, second}) {
        uint32_t value = 0;
        uint64_t ts = 0;
        std::size_t samples = 0;
        // Delivery is asynchronous, so each session is polled up to 200 times. 2.5e6 must arrive
        // in the uint32 node as 2500000, as a single sample.
        for (int i = 0; i < 200 && value == 0; ++i) {
            NodeMap out;
            session->read(out);
            auto node = std::dynamic_pointer_cast<Node<uint32DeviceAll>>(out[0x0404]);
            if (node && !node->pending.empty()) {
                value = node->pending.back().value;
                ts = node->pending.back().timestamp;
                samples = node->pending.size();
            }
        }
        EXPECT_EQ(value, 2500000u);
        EXPECT_EQ(samples, 1u);
        EXPECT_EQ(ts, 777u);  // stamped by the hand-over with the device's time stamp
    }
    EXPECT_TRUE(test::stopAndWait(*device));
}

TEST(DeviceServerNodes, CallbackMaySetAnotherNodeOfItsDevice) {
    auto impl = makeTree();
    impl->add<doubleDeviceAll>("/DEV1234/B", 0x0B00, NODEFLAG_VIRTUAL);
    impl->addWithCallback<uint32DeviceAll>(
        "/DEV1234/A", 0x0A00, NODEFLAG_VIRTUAL, uint32DeviceAll{}, [&](NodeBase& node) {
            // Setting A from inside A's callback writes B, so a callback must be able to set
            // another node of the same device.
            impl->setNodeDouble(impl->lookupNode("/DEV1234/B"), node.getDouble() * 2);
        });
    impl->setNodeDouble(impl->lookupNode("/DEV1234/A"), 21);
    EXPECT_EQ(impl->getVirtualNode("/dev1234/b")->getDouble(), 42);
    auto session = sessionOn(*impl);
    impl->sessions.push_back(session);
    impl->flushChangeRecords();
    // B's record comes first because its set, nested inside A's callback, finishes before A's.
    ASSERT_EQ(session->requests.size(), 2u);
    EXPECT_EQ(session->requests[0].address, 0x0B00u);  // recorded when its set finished
    EXPECT_EQ(session->requests[1].address, 0x0A00u);
}

TEST(DeviceServerNodes, DistributeChangesOnlyForNodesWithPendingSamples) {
    auto impl = makeTree();
    auto session = sessionOn(*impl);
    impl->sessions.push_back(session);
    session->subscribe(0x1000);
    session->subscribe(0x1100);
    // After swapBuffers both subscribed addresses have collected nodes. The 0x1000 one is given a
    // current sample and an outstanding async reply.
    session->swapBuffers(0, 0);
    const auto untouched = session->collecting.at(0x1100);
    const auto replaced = session->collecting.at(0x1000);
    replaced->pushCurrent();
    replaced->queueAsyncReply(9);  // a reply the collected node still owes

    // Only 0x1000 gets a pending source sample. 0x1100 must keep its collected node, while 0x1000
    // is replaced by a fresh node that carries 1.5 and the outstanding reply. The source is then
    // emptied and the stored node updated.
    impl->sourceNodes.at(0x1000)->setDouble(1.5, 10);
    impl->distributeChanges(impl->sourceNodes);
    EXPECT_EQ(session->collecting.at(0x1100), untouched);
    const auto fresh = session->collecting.at(0x1000);
    EXPECT_NE(fresh, replaced);
    EXPECT_EQ(fresh->getDouble(), 1.5);
    EXPECT_TRUE(hasAsyncReplies(*fresh));
    EXPECT_EQ(impl->nodes.at(0x1000)->getDouble(), 1.5);
    EXPECT_TRUE(impl->sourceNodes.at(0x1000)->isEmpty());
}

TEST(DeviceSessions, ZombiesAreCleanedUp) {
    test::LogCapture log;
    auto impl = makeTree();
    auto kept1 = sessionOn(*impl);
    auto kept2 = sessionOn(*impl);
    // The middle session has no owner outside the vector, unlike kept1 and kept2. A service pass
    // should log it as a zombie, shrink the vector from 3 to 2 and keep the order of the rest.
    impl->sessions = {kept1, sessionOn(*impl), kept2};
    impl->serviceSessions(0, 0);
    EXPECT_TRUE(log.contains("found Zombie!"));
    EXPECT_TRUE(log.contains("Cleaned up session vector from 3 to 2 sessions."));
    ASSERT_EQ(impl->sessions.size(), 2u);
    EXPECT_EQ(impl->sessions[1], kept2);
}

TEST(DeviceSessions, DestroyingTheImplementationReleasesABlockedRead) {
    auto impl = makeTree();
    // With serving turned off nothing wakes the reader, so it blocks until the implementation goes
    // away.
    impl->serveSessions = false;
    auto session = sessionOn(*impl);
    impl->sessions.push_back(session);
    auto device = test::makeDevice(impl);
    session->setDevice(device);
    device->start();

    std::atomic<bool> returned{false};
    std::thread reader([&] {
        NodeMap out;
        session->read(out);
        returned = true;
    });
    // Waits until the reader is actually blocked before stopping, so the release observed later
    // comes from destruction.
    while (!session->readerWaiting) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stopping the device alone must leave the read blocked. Only dropping the last holder of the
    // implementation may end it, within four seconds.
    ASSERT_TRUE(test::stopAndWait(*device));
    EXPECT_FALSE(returned);
    const auto start = std::chrono::steady_clock::now();
    device.reset();
    impl.reset();  // the last holder: the implementation goes here
    reader.join();
    EXPECT_TRUE(returned);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(DeviceSessions, CreationHandOverNeverLosesAWakeUp) {
    auto impl = makeTree();
    auto device = test::makeDevice(impl);
    device->start();
    // Two hundred creations in a row, each of which must return a session, so a wake-up lost
    // during the hand-over would show up as a failure or a hang.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(device->createSession()) << i;
    }
    EXPECT_TRUE(test::stopAndWait(*device));
}

TEST(DeviceReferences, WrapToOneNeverZero) {
    auto impl = makeTree();
    // The first reference is 1. The loop draws 2 through 0xFFFE, so the next call gives 0xFFFF and
    // the one after wraps to 1, skipping 0.
    EXPECT_EQ(impl->nextReference(), 1);
    for (int i = 2; i < 0xFFFF; ++i) {
        impl->nextReference();
    }
    EXPECT_EQ(impl->nextReference(), 0xFFFF);
    EXPECT_EQ(impl->nextReference(), 1);
}

}  // namespace
}  // namespace talvo
