// The agent's small utilities.
#include <gtest/gtest.h>

#include "agent_commands.h"

namespace {

TEST(AgentStubs, RandomValueLiesBelowTheRangeEnd) {
    const struct {
        int n;
        int highest;
    } cases[] = {
        {0, 0},
        {-5, 0},
        {1, 0},
        {7, 6},
    };
    // Zero and negative ends both give 0. Each row is drawn twenty times because a single random
    // value says little about the bounds.
    for (const auto& c : cases) {
        for (int i = 0; i < 20; ++i) {
            int v = myRand(c.n);
            EXPECT_GE(v, 0) << c.n;
            EXPECT_LE(v, c.highest) << c.n;
        }
    }
}

}  // namespace
