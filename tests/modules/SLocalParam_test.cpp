/*
 * Tests the local parameter layer: how keys of kind and two indices match, and how the repository
 * routes typed values to registered parameters by key. Parameters are registered with `addParam`,
 * which can take a path, an initial value, a key and a handler. The `setValue*` calls look up a
 * parameter by key, check its type, store the value, run the handler and answer a (changed, value)
 * pair. `setChanged` later writes every parameter flagged as changed to the node wrapper that a
 * path map gives for its path, and then clears the flags. The lower-level threshold helpers
 * `setIfChanged` and `updatePendingDouble` are checked on their own.
 */
#include "modules/SLocalParam.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/RecordingNodeWrapper.h"

namespace talvo {
namespace {

// Short name for the wildcard index, so the key tables below stay readable.
constexpr uint64_t kAny = kLocalParamAny;

// A wildcard in either key matches any index on the other side, but the kinds must always be
// equal. The case (5, 0, 1) against (5, 0, kAny) shows that a wildcard in the query matches as
// well. The case (-1, kAny, kAny) against (1, kAny, kAny) shows that wildcards never bridge two
// different kinds.
TEST(LocalParamKey, WildcardsMatchAnyIndexButKindsMustAgree) {
    struct Case {
        LocalParamKey registered;
        LocalParamKey query;
        bool match;
    };
    // Lets kinds be written as plain ints by casting them to `NodeKind_enum`.
    const auto k = [](int kind, uint64_t i, uint64_t j) {
        return LocalParamKey(static_cast<NodeKind_enum>(kind), i, j);
    };
    const Case cases[] = {
        {k(1, 3, kAny), k(1, 3, 0), true},  {k(1, 3, kAny), k(1, 3, 7), true},
        {k(1, 3, kAny), k(1, 2, 0), false}, {k(1, 3, kAny), k(2, 3, 0), false},
        {k(5, kAny, 4), k(5, 9, 2), true},  // a wildcard index skips index2
        {k(5, 0, 0), k(5, 0, 0), true},     {k(5, 0, 0), k(5, 0, 1), false},
        {k(5, 0, 1), k(5, 0, kAny), true},  {k(-1, kAny, kAny), k(1, kAny, kAny), false},
    };
    for (const Case& c : cases) {
        // Both keys are streamed on failure, so the failing row of the table can be identified.
        EXPECT_EQ(c.match, c.registered.matches(c.query))
            << c.registered.kind << "," << c.registered.index << "," << c.registered.index2 << " ~ "
            << c.query.kind << "," << c.query.index << "," << c.query.index2;
    }
}

// Lookup first tries a key equal to the query. If there is none, it takes the earliest registered
// wildcard key that matches, so the order of the `addParam` calls below is part of what is tested.
TEST(SLocalParamsRepo, LooksUpExactKeysThenWildcardsInRegistrationOrder) {
    SLocalParamsRepo repo;
    SLocalParam<double> first, second, exact, wide;
    int firstCalls = 0, secondCalls = 0, exactCalls = 0, wideCalls = 0;
    const auto kind = static_cast<NodeKind_enum>(5);
    // Registered first, so any index2 at index 0 of this kind reaches this parameter before the
    // full wildcard.
    repo.addParam(first, "/a", LocalParamKey(kind, 0, kAny), [&] { ++firstCalls; });
    repo.addParam(second, "/b", LocalParamKey(kind, kAny, kAny), [&] { ++secondCalls; });
    repo.addParam(exact, "/c", LocalParamKey(kind, 4, 2), [&] { ++exactCalls; });
    repo.addParam(wide, "/d", LocalParamKey(kind, 4, kAny), [&] { ++wideCalls; });

    // {5, -1, -1} after {5, 0, -1}: (5, 0, 0) reaches the earlier one.
    EXPECT_EQ(std::make_pair(true, 1.5), repo.setValueDouble(kind, 0, 0, 1.5));
    // `setValueDouble` answers whether the value changed together with the stored value. Here it
    // changed from the default 0.0 to 1.5.
    EXPECT_EQ(1.5, first.value);
    EXPECT_EQ(1, firstCalls);
    // The exact key wins over earlier wildcard keys.
    repo.setValueDouble(kind, 4, 2, 2.5);
    EXPECT_EQ(2.5, exact.value);
    EXPECT_EQ(1, exactCalls);
    // Otherwise the first wildcard key in registration order.
    repo.setValueDouble(kind, 4, 3, 3.5);
    EXPECT_EQ(3.5, second.value);
    EXPECT_EQ(0, wideCalls);
    // `find` uses the same order: (9, 9) matches only the full wildcard of "/b".
    EXPECT_EQ(&second, repo.find(LocalParamKey(kind, 9, 9)));
    // No key of kind 6 is registered, so `find` answers null.
    EXPECT_EQ(nullptr, repo.find(LocalParamKey(static_cast<NodeKind_enum>(6), 0, 0)));
    // A key-less parameter is never found.
    SLocalParam<bool> unkeyed;
    // Registered with a value and a handler but without a path or key.
    repo.addParam(unkeyed, true, nullptr);
    EXPECT_EQ(nullptr, repo.find(LocalParamKey()));
    // None of these marked anything changed.
    EXPECT_FALSE(first.changed || second.changed || exact.changed);
}

// `setValueDouble` stores the offered value and runs the handler even when the difference lies
// within the tolerance. Only the first element of the answer depends on that difference.
TEST(SLocalParamsRepo, SetValueAnswersChangeAndTheValueAfterTheHandler) {
    SLocalParamsRepo repo;
    SLocalParam<double> level;
    int calls = 0;
    repo.addParam(level, "/x/level", LocalParamKey(NODEKIND_IMP_FREQ, 1, kAny), [&] { ++calls; });
    level.value = 1.0;
    // Within 2^-23: stored, handler run, not changed.
    EXPECT_EQ(std::make_pair(false, 1.0 + 1e-8),
              repo.setValueDouble(NODEKIND_IMP_FREQ, 1, 0, 1.0 + 1e-8));
    // The handler ran although the first answer was "not changed".
    EXPECT_EQ(1, calls);
    // A step of 1e-6 is above 2^-23 (about 1.19e-7), so this one is reported as changed.
    EXPECT_EQ(std::make_pair(true, 1.0 + 1e-6 + 1e-8),
              repo.setValueDouble(NODEKIND_IMP_FREQ, 1, 0, 1.0 + 1e-6 + 1e-8));
    // A handler that corrects the value makes the answer carry the corrected value.
    level.handler = [&] { level.value = 42.0; };
    // The answer is read after the handler runs, so the handler's 42.0 replaces the offered 7.0.
    EXPECT_EQ(std::make_pair(true, 42.0), repo.setValueDouble(NODEKIND_IMP_FREQ, 1, 0, 7.0));
    // Not found: the offered value, no log.
    test::LogCapture log;
    // Index 2 does not match the key (IMP_FREQ, 1, kAny). The offered value is echoed with false,
    // and no record is logged.
    EXPECT_EQ(std::make_pair(false, 3.0), repo.setValueDouble(NODEKIND_IMP_FREQ, 2, 0, 3.0));
    EXPECT_TRUE(log.records().empty());
    EXPECT_FALSE(level.changed);
}

// A set whose type differs from that of the matched parameter answers (false, offered value). It
// logs one error naming the operation's type word and the parameter's path.
TEST(SLocalParamsRepo, TypeMismatchIsLoggedWithTheOperationsTypeWord) {
    SLocalParamsRepo repo;
    SLocalParam<double> d;
    SLocalParam<int64_t> i;
    SLocalParam<bool> b;
    SLocalParam<std::string> s;
    repo.addParam(d, "/dev1/d", LocalParamKey(NODEKIND_IMP_FREQ, 0, 0), nullptr);
    repo.addParam(i, "/dev1/i", LocalParamKey(NODEKIND_IMP_MODE, 0, 0), nullptr);
    repo.addParam(b, "/dev1/b", LocalParamKey(NODEKIND_IMP_ENABLE, 0, 0), nullptr);
    // The string overload takes its initial value as a `std::string`.
    repo.addParam(s, "/dev1/s", std::string("x"), LocalParamKey(NODEKIND_IMP_CALIB_USER_INFO, 0, 0),
                  nullptr);
    test::LogCapture log;
    EXPECT_EQ(std::make_pair(false, true), repo.setValueBool(NODEKIND_IMP_FREQ, 0, 0, true));
    EXPECT_EQ(std::make_pair(false, 2.0), repo.setValueDouble(NODEKIND_IMP_MODE, 0, 0, 2.0));
    EXPECT_EQ(std::make_pair(false, int64_t{3}), repo.setValueInt64(NODEKIND_IMP_ENABLE, 0, 0, 3));
    EXPECT_EQ(std::make_pair(false, std::string("t")),
              repo.setValueString(NODEKIND_IMP_FREQ, 0, 0, "t"));
    // Shared end of every mismatch message. Only the type word in front and the path behind it
    // vary.
    const std::string tail = "' path mapped to incompatible type local param for ";
    EXPECT_EQ(1u, log.count("Type mismatch: 'bool" + tail + "/dev1/d"));
    EXPECT_EQ(1u, log.count("Type mismatch: 'double" + tail + "/dev1/i"));
    EXPECT_EQ(1u, log.count("Type mismatch: 'int" + tail + "/dev1/b"));
    // The string set on IMP_FREQ reaches the double parameter "/dev1/d", so the path is that of
    // the double parameter.
    EXPECT_EQ(1u, log.count("Type mismatch: 'string" + tail + "/dev1/d"));
    for (const auto& r : log.records()) {
        EXPECT_EQ(logging::error, r.severity);
    }
    // The mismatched bool set left the double value untouched.
    EXPECT_EQ(0.0, d.value);
    // Matching types pass, and -4 differs from the default 0. The bool set of false on a default
    // false is reported as unchanged.
    EXPECT_EQ(std::make_pair(true, std::string("y")),
              repo.setValueString(NODEKIND_IMP_CALIB_USER_INFO, 0, 0, "y"));
    EXPECT_EQ(std::make_pair(true, int64_t{-4}), repo.setValueInt64(NODEKIND_IMP_MODE, 0, 0, -4));
    EXPECT_EQ(std::make_pair(false, false), repo.setValueBool(NODEKIND_IMP_ENABLE, 0, 0, false));
}

// `setIfChanged`, unlike the repository's set, stores and runs the handler only when the value
// differs by more than the parameter's threshold. It also raises `changed` when it stores.
TEST(SLocalParam, SetIfChangedUsesTheParameterThresholds) {
    SLocalParam<double> d;
    SLocalParam<bool> b;
    SLocalParam<int64_t> i;
    int calls = 0;
    d.handler = [&] { ++calls; };
    // Starts 1e-9 away from 0.5, well inside the tolerance, so setting 0.5 keeps the old value.
    d.value = 0.5 + 1e-9;
    EXPECT_FALSE(d.setIfChanged(0.5));
    EXPECT_EQ(0.5 + 1e-9, d.value);
    EXPECT_FALSE(d.changed);
    // Just above 2^-23 stores; just below does not.
    EXPECT_TRUE(d.setIfChanged(0.5 + 1e-9 + 1.2e-7));
    EXPECT_FALSE(d.setIfChanged(d.value + 1.19e-7));
    // Only the one accepted store ran the handler.
    EXPECT_EQ(1, calls);
    EXPECT_TRUE(d.changed);
    // The bool and int64 defaults are false and 0, so setting those same values is no change.
    EXPECT_TRUE(b.setIfChanged(true));
    EXPECT_TRUE(b.changed && b.value);
    EXPECT_FALSE(i.setIfChanged(0));
    EXPECT_TRUE(i.setIfChanged(1));
    // set always stores and marks.
    SLocalParam<std::string> s;
    // `set` marks the parameter even for an empty string.
    s.set("");
    EXPECT_TRUE(s.changed);
}

// The pair holds (pending flag, value). An update answers whether the new value differs by more
// than the tolerance, and on "no change" it also clears the pending flag.
TEST(SLocalParam, UpdatePendingDoubleAtItsThreshold) {
    std::pair<bool, double> pending{true, 1.0};
    EXPECT_FALSE(updatePendingDouble(pending, 1.0));
    EXPECT_EQ(std::make_pair(false, 1.0), pending);
    // 2^-52 away from 1.0 is one ulp: not more than the tolerance.
    EXPECT_FALSE(updatePendingDouble(pending, 1.0 + 2.220446049250313e-16));
    // Two ulps above 1.0 is a change, so the pair is rewritten with the flag raised.
    EXPECT_TRUE(updatePendingDouble(pending, 1.0 + 4.440892098500626e-16));
    EXPECT_EQ(std::make_pair(true, 1.0 + 4.440892098500626e-16), pending);
    pending = {false, 0.0};
    // Near zero, 3e-16 already counts as a change.
    EXPECT_TRUE(updatePendingDouble(pending, 3e-16));
}

// The form of `addParam` decides what is set. A given value is stored and marks the parameter
// changed. A missing value resets the value to the type's default (0.0 here, overwriting 9.0) and
// leaves `changed` false. A missing path leaves `path` empty.
TEST(SLocalParamsRepo, RegistrationFormsSetPathValueAndChangedFlag) {
    SLocalParamsRepo repo;
    SLocalParam<double> full, noValue, valueOnly, keyOnly;
    full.value = noValue.value = keyOnly.value = 9.0;
    int runs = 0;
    repo.addParam(full, "/f", 2.0, LocalParamKey(NODEKIND_IMP_FREQ, 0, 0), [&] { ++runs; });
    repo.addParam(noValue, "/n", LocalParamKey(NODEKIND_IMP_OUTPUT_RANGE, 0, 0), nullptr);
    repo.addParam(valueOnly, 3.0, nullptr);
    repo.addParam(keyOnly, LocalParamKey(NODEKIND_IMP_OUTPUT_AMPLITUDE, 0, 0), nullptr);
    std::vector<std::unique_ptr<SLocalParam<bool>>> owned;
    // This overload creates the parameter itself, appends its `unique_ptr` to `owned` and answers
    // a reference to it.
    SLocalParam<bool>& fresh =
        repo.addParam(owned, "/o", LocalParamKey(NODEKIND_IMP_OUTPUT_ON, 0, 0), nullptr);
    EXPECT_EQ(0, runs);  // registration never runs the handler
    EXPECT_TRUE(full.changed && valueOnly.changed);
    EXPECT_FALSE(noValue.changed || keyOnly.changed || fresh.changed);
    EXPECT_EQ(2.0, full.value);
    EXPECT_EQ(0.0, noValue.value);
    EXPECT_EQ(3.0, valueOnly.value);
    EXPECT_EQ(0.0, keyOnly.value);
    EXPECT_EQ("/f", full.path);
    EXPECT_TRUE(valueOnly.path.empty() && keyOnly.path.empty());
    ASSERT_EQ(1u, owned.size());
    EXPECT_EQ(owned[0].get(), &fresh);
    EXPECT_EQ(&fresh, repo.find(LocalParamKey(NODEKIND_IMP_OUTPUT_ON, 0, 0)));
    // `collectPaths` appends to what the vector already holds. It skips parameters with empty
    // paths, in registration order.
    std::vector<std::string> paths{"first"};
    repo.collectPaths(paths);
    EXPECT_EQ((std::vector<std::string>{"first", "/f", "/n", "/o"}), paths);
    // `params()` lists all five registrations, including the two without a path.
    ASSERT_EQ(5u, repo.params().size());
}

// `setChanged` writes each changed parameter once in its wire type: float as double, bool and
// int64 as integer, and string as string. Parameters without a path, or whose path is not in the
// map, are not written, and every changed flag is cleared either way.
TEST(SLocalParamsRepo, SetChangedWritesEachChangedParameterOnceByType) {
    SLocalParamsRepo repo;
    SLocalParam<double> d;
    SLocalParam<float> f;
    SLocalParam<int64_t> i;
    SLocalParam<bool> b;
    SLocalParam<std::string> s;
    SLocalParam<double> noPath;
    SLocalParam<double> missing;
    repo.addParam(d, "/d", 0.25, LocalParamKey(), nullptr);
    // Registered without a value, so it only becomes changed through the `set` below.
    repo.addParam(f, "/f", LocalParamKey(), nullptr);
    repo.addParam(i, "/i", int64_t{-7}, LocalParamKey(), nullptr);
    repo.addParam(b, "/b", true, LocalParamKey(), nullptr);
    repo.addParam(s, "/s", std::string("text"), LocalParamKey(), nullptr);
    repo.addParam(noPath, 1.0, nullptr);
    repo.addParam(missing, "/gone", 2.0, LocalParamKey(), nullptr);
    f.set(1.5f);
    auto targets = std::make_shared<NodeWrapperMap>();
    std::vector<std::shared_ptr<test::RecordingNodeWrapper>> wrappers;
    for (const char* path : {"/d", "/f", "/i", "/b", "/s"}) {
        wrappers.push_back(std::make_shared<test::RecordingNodeWrapper>());
        (*targets)[path] = wrappers.back();
    }
    test::LogCapture log;
    repo.setChanged(targets);
    // One entry per wrapper in the same order as the paths; true is written as "integer 1".
    const char* expected[] = {"double 0.25", "double 1.5", "integer -7", "integer 1",
                              "string text"};
    for (std::size_t k = 0; k < wrappers.size(); ++k) {
        EXPECT_EQ(std::vector<std::string>{expected[k]}, wrappers[k]->calls) << k;
    }
    // `noPath` was marked by its value at registration and is cleared without a write. `missing`
    // is cleared after its miss is logged.
    EXPECT_FALSE(noPath.changed);
    EXPECT_FALSE(missing.changed);
    EXPECT_EQ(1u, log.count("SLocalParamsRepo::setChanged: device node for path '/gone' is not "
                            "registered for setting from modules"));
    // Nothing is written again until a parameter changes.
    repo.setChanged(targets);
    b.set(false);
    repo.setChanged(targets);
    EXPECT_EQ((std::vector<std::string>{"integer 1", "integer 0"}), wrappers[3]->calls);
    EXPECT_EQ(1u, wrappers[0]->calls.size());
    // The second and third calls wrote only the re-set bool and logged no new miss for "/gone",
    // because its flag had already been cleared.
    EXPECT_EQ(1u, log.count("'/gone'"));
    // Without a target map every changed path is a miss.
    d.set(1.0);
    // With a null map, every changed parameter that has a path is logged as a miss.
    repo.setChanged(nullptr);
    EXPECT_EQ(1u, log.count("path '/d'"));
}

}  // namespace
}  // namespace talvo
