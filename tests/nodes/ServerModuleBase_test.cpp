/*
 * Tests the base class that lets server modules write to and request device nodes by path through
 * a target map. Setter calls check a pending flag, look up the path, log, and queue the write;
 * queued writes reach the target wrapper only in `runQueuedWrites`. The tests cover the
 * pending-flag rules, logging of unregistered paths, splitting of vectors into blocks, error
 * handling while running queued writes, lazy collection of target paths, and getters that return
 * no value.
 */
#include "nodes/ServerModuleBase.h"

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "support/LogCapture.h"
#include "support/NullModule.h"
#include "support/RecordingNodeWrapper.h"

namespace talvo {
namespace {

using test::LogCapture;
using test::RecordingNodeWrapper;

// Collects its target paths once per rebuild; counts the rebuilds.
class PathModule : public test::NullModule {
  public:
    // Counts each call so the test can show that target paths are collected only once.
    void collectTargetPaths() override {
        ++collected;
        targetPathList = {"/DEV1/A", "/DEV1/B"};
    }
    int collected = 0;
};

struct ModuleWithTargets : ::testing::Test {
    // The map holds one wrapper at "/DEV1/A"; "/DEV1/B" is listed as a target path but has no
    // entry, and "/DEV1/C" is used as an unknown path.
    ModuleWithTargets() {
        target = std::make_shared<RecordingNodeWrapper>();
        auto map = std::make_shared<ServerModuleBase::TargetMap>();
        (*map)["/DEV1/A"] = target;
        module.setTargetMap(map);
    }
    PathModule module;
    std::shared_ptr<RecordingNodeWrapper> target;
    LogCapture log;
};

TEST_F(ModuleWithTargets, ScalarSettersWriteOnlyPendingValuesAndClearTheFlag) {
    std::pair<bool, bool> flag{true, true};
    // The pair holds a pending flag and a value; the setter acts only when the flag is set and
    // clears it afterwards.
    module.setDeviceNodeBool("/DEV1/A", flag);
    EXPECT_FALSE(flag.first);
    EXPECT_TRUE(log.contains("setDeviceNodeBool:  path '/DEV1/A', value 1"));
    std::pair<bool, double> number{true, 0.25};
    module.setDeviceNodeDouble("/DEV1/A", number);
    std::pair<bool, int64_t> integer{true, 4294967295};
    module.setDeviceNodeInt64("/DEV1/A", integer);
    // The first int64 call cleared the flag, so this second call neither logs nor queues anything.
    module.setDeviceNodeInt64("/DEV1/A", integer);  // no longer pending
    // Queued while the module works, sent when it lets go of its lock.
    EXPECT_TRUE(target->calls.empty());
    module.runQueuedWrites();
    // A bool goes out as an integer write, and writes leave in the order they were queued.
    EXPECT_EQ(target->calls,
              (std::vector<std::string>{"integer 1", "double 0.25", "integer 4294967295"}));
    EXPECT_TRUE(log.contains("setDeviceNodeDouble:  path '/DEV1/A', value 0.25"));
    EXPECT_TRUE(log.contains("setDeviceNodeInt64:  path '/DEV1/A', value 4294967295"));
}

TEST_F(ModuleWithTargets, AMissingPathIsLoggedOnceAndNotRetried) {
    // Without a target map every path is missing; the cleared flag keeps the second call from
    // logging again.
    PathModule bare;  // no target map yet
    std::pair<bool, double> pending{true, 1.5};
    bare.setDeviceNodeDouble("/DEV1/A", pending);
    EXPECT_FALSE(pending.first);
    bare.setDeviceNodeDouble("/DEV1/A", pending);
    EXPECT_EQ(log.count("setDeviceNodeDouble: device node for path '/DEV1/A' is not registered "
                        "for setting from modules"),
              1u);
    std::pair<bool, bool> flag{true, false};
    module.setDeviceNodeBool("/DEV1/C", flag);
    EXPECT_FALSE(flag.first);
    EXPECT_TRUE(
        log.contains("setDeviceNodeBool: device node for path '/DEV1/C' is not "
                     "registered for setting from modules"));
    // A request has its own log text and, having no pending flag, is checked on every call.
    module.requestFromDevice("/DEV1/C");
    EXPECT_TRUE(
        log.contains("requestFromDevice: device node for path '/DEV1/C' is not "
                     "registered for requesting from modules"));
    module.requestFromDevice("/DEV1/A");
    module.runQueuedWrites();
    EXPECT_EQ(target->calls, std::vector<std::string>{"request"});
}

TEST_F(ModuleWithTargets, AVectorLeavesInBlocksOfOneCall) {
    std::vector<uint8_t> bytes(2500);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    // The vector starts at offset 0; the cursor keeps a `more` mark that is cleared once
    // everything has been queued.
    VectorBlockCursor cursor(0, bytes);
    module.deviceNodeVectorWrite("/DEV1/A", cursor);
    module.runQueuedWrites();
    EXPECT_FALSE(cursor.more);
    ASSERT_EQ(target->vectors.size(), 3u);
    // Each full block is a 32-byte header plus 1024 payload bytes.
    EXPECT_EQ(target->vectors[0].size(), 1056u);
    EXPECT_EQ(target->vectors[1].size(), 1056u);
    // 2500 - 2 x 1024 = 452 bytes remain, a multiple of 4, so no padding is added.
    EXPECT_EQ(target->vectors[2].size(), 484u);  // 452 payload bytes, header included
    // The payloads put together are the vector.
    std::vector<uint8_t> joined;
    for (const auto& block : target->vectors)
        joined.insert(joined.end(), block.begin() + 32, block.end());
    joined.resize(bytes.size());
    EXPECT_EQ(joined, bytes);
    module.deviceNodeVectorWrite("/DEV1/A", cursor);  // not pending: nothing
    EXPECT_EQ(target->vectors.size(), 3u);
}

TEST_F(ModuleWithTargets, AVectorToAMissingPathStaysPendingAndLogsEveryCall) {
    std::vector<uint8_t> bytes(10);
    VectorBlockCursor cursor(0, bytes);
    module.deviceNodeVectorWrite("/DEV1/C", cursor);
    module.deviceNodeVectorWrite("/DEV1/C", cursor);
    // Unlike the scalar setters, a missing path leaves the vector pending, so each retry logs
    // again.
    EXPECT_TRUE(cursor.more);
    EXPECT_EQ(log.count("deviceNodeVectorWrite: device node for path '/DEV1/C' is not registered "
                        "for setting from modules"),
              2u);
}

// Fails every call: with an I/O error or with another error.
class FailingWrapper : public RecordingNodeWrapper {
  public:
    explicit FailingWrapper(bool io) : io_(io) {}
    // Throws an I/O exception or a plain exception, so the two error paths of `runQueuedWrites`
    // can be told apart.
    void setDouble(double) override {
        if (io_)
            QV_THROW(QVIOException("gone"));
        QV_THROW(QVException("Node is not virtual (programming error)"));
    }

  private:
    bool io_;
};

TEST_F(ModuleWithTargets, AFailedWriteIsLoggedAndAnIoFailureEndsTheRun) {
    auto map = std::make_shared<ServerModuleBase::TargetMap>();
    (*map)["/DEV1/A"] = target;
    (*map)["/DEV1/BAD"] = std::make_shared<FailingWrapper>(false);
    (*map)["/DEV1/IO"] = std::make_shared<FailingWrapper>(true);
    module.setTargetMap(map);
    std::pair<bool, double> bad{true, 1.0};
    std::pair<bool, double> good{true, 2.0};
    module.setDeviceNodeDouble("/DEV1/BAD", bad);
    module.setDeviceNodeDouble("/DEV1/A", good);
    module.runQueuedWrites();
    // The failing write to "/DEV1/BAD" is logged and the write queued after it still runs.
    EXPECT_EQ(target->calls, std::vector<std::string>{"double 2"});
    EXPECT_TRUE(log.contains("A module's write to its device failed: Node is not virtual"));
    std::pair<bool, double> io{true, 3.0};
    module.setDeviceNodeDouble("/DEV1/IO", io);
    // An I/O failure is not swallowed: it leaves `runQueuedWrites` as a `QVIOException`.
    EXPECT_THROW(module.runQueuedWrites(), QVIOException);
}

TEST(ServerModuleBaseTest, TargetPathsAreCollectedOnceAndGettersServeNothing) {
    PathModule module;
    // The first call to `targetPaths` collects the paths; the second call reuses them.
    EXPECT_EQ(module.targetPaths(), (std::vector<std::string>{"/DEV1/A", "/DEV1/B"}));
    module.targetPaths();
    EXPECT_EQ(module.collected, 1);
    // The base getters report "no value" with a default payload for every kind.
    EXPECT_EQ(module.getIntegerParam(NODEKIND_IMP_OMEGASUPPRESSION),
              (std::pair<bool, int64_t>{false, 0}));
    EXPECT_EQ(module.getStringParam(NODEKIND_IMP_CALIB_USER_INFO),
              (std::pair<bool, std::string>{false, ""}));
    EXPECT_EQ(module.getDoubleParam(NODEKIND_IMP_FREQ), (std::pair<bool, double>{false, 0.0}));
    EXPECT_EQ(module.getBoolParam(NODEKIND_IMP_ENABLE), (std::pair<bool, bool>{false, false}));
}

}  // namespace
}  // namespace talvo
