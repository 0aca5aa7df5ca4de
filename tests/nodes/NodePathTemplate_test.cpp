/*
 * Checks NodePathTemplate, which holds named text parameters and replaces each $name$ in a path by
 * its value. The constructor's name and value pair and setParameter fill the same table. Numbers
 * are stored as decimal text when they are set. expand leaves unknown or malformed placeholders
 * untouched. The last test runs several templates on separate threads.
 */
#include "nodes/NodePathTemplate.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvo {
namespace {

TEST(NodePathTemplate, ExpandsKnownPlaceholdersAndKeepsTheRest) {
    // The constructor pair acts as a first parameter, so "$device$" expands without a setParameter
    // call.
    NodePathTemplate t("device", "dev8");
    t.setParameter("channel", 2);
    t.setParameter("a", std::string("1"));
    t.setParameter("b", std::string("2"));
    // This value is itself a placeholder, to show that expansion runs a single pass.
    t.setParameter("loop", std::string("$device$"));
    t.setParameter("$x", std::string("dollar"));  // the name is taken as it is: key "$$x$"
    struct Case {
        const char* path;
        const char* expanded;
    } cases[] = {
        {"/$device$/IMPS/$channel$/CALIB/USER/ENABLE", "/dev8/IMPS/2/CALIB/USER/ENABLE"},
        {"/$device$/$other$/X", "/dev8/$other$/X"},
        {"$a$$b$", "12"},            // adjacent placeholders
        {"/$$/X", "/$$/X"},          // nothing between the dollars: no placeholder
        {"$$x$", "dollar"},          // one match, looked up as "$$x$"
        {"/$loop$/", "/$device$/"},  // values are not expanded again
        {"/dev1/DEMODS/0", "/dev1/DEMODS/0"},
        {"$DEVICE$", "$DEVICE$"},  // keys are case-sensitive
        {"/$device", "/$device"},
        {"", ""},
    };
    // Streaming the path into the failure message names the case that broke.
    for (const auto& c : cases) {
        EXPECT_EQ(t.expand(c.path), c.expanded) << c.path;
    }
}

TEST(NodePathTemplate, NumbersAreStoredAsDecimalTextAndTheLastSetWins) {
    NodePathTemplate t;
    t.setParameter("u", uint32_t{4294967295u});
    t.setParameter("i", int32_t{-1});
    t.setParameter("l", uint64_t{18446744073709551615ull});
    // Zero is included so that an empty or skipped conversion would show up.
    t.setParameter("z", uint32_t{0});
    EXPECT_EQ(t.expand("$u$ $i$ $l$ $z$"), "4294967295 -1 18446744073709551615 0");
    t.setParameter("u", std::string("again"));
    EXPECT_EQ(t.expand("$u$"), "again");
    // Four names were set; the second "u" replaced its entry instead of adding one.
    EXPECT_EQ(t.parameters().size(), 4u);
}

// Two devices connecting at once expand their first paths together.
TEST(NodePathTemplate, ConcurrentFirstUseIsSafe) {
    std::vector<std::thread> threads;
    // The vector is sized before the threads start, so each thread writes only its own slot and
    // the vector is never resized while they run.
    std::vector<std::string> results(4);
    for (int n = 0; n < 4; ++n) {
        threads.emplace_back([n, &results] {
            NodePathTemplate t("device", "dev" + std::to_string(n));
            t.setParameter("channel", n);
            results[n] = t.expand("/$device$/IMPS/$channel$/ENABLE");
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(results[n],
                  "/dev" + std::to_string(n) + "/IMPS/" + std::to_string(n) + "/ENABLE");
    }
}

}  // namespace
}  // namespace talvo
