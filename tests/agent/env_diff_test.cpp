// The posture difference after login and its state files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "env_diff.h"
#include "platform/clock_double.h"
#include "test_util.h"

namespace {

std::string state(const std::string& name) { return tervox_test::state_dir() + "/" + name; }

// The difference lists the items of the current result that the baseline lacks. If there are any,
// the converted current result becomes the new baseline; otherwise the baseline file stays as it
// was.
TEST(EnvDiff, ChangedItemsSinceTheBaseline) {
    // Conversion comes before the comparison: softRedlistDetail=2 becomes 1, equals the baseline
    // and is no change. A removed item, another order or a trailing "&" is no change either.
    const struct {
        const char* baseline;
        const char* current;
        const char* diff;
        const char* stored;  // the baseline afterwards
    } cases[] = {
        {"a=1&b=1&c=0", "a=1&b=2&c=0", "b=2", "a=1&b=2&c=0"},
        {"portSecurity=0", "softBlacklistDetail=2&portSecurity=0", "softBlacklistDetail=1",
         "softBlacklistDetail=1&portSecurity=0"},
        {"softRedlistDetail=1", "softRedlistDetail=2", "", "softRedlistDetail=1"},
        {"a=1&b=2", "a=1", "", "a=1&b=2"},
        {"a=1&b=2", "b=2&a=1", "", "a=1&b=2"},
        {"a=1", "a=1&", "", "a=1"},
        {"a=1", "b=1&&c=1&", "b=1&&c=1&", "b=1&&c=1&"},
        {"a=1", "", "", "a=1"},
    };
    for (const auto& c : cases) {
        tervox_test::write_file(state("agent_oldresult"), c.baseline);
        tervox_test::write_file(state("agent_result"), c.current);
        EXPECT_EQ(GetCSPostloginCheckDiff(), c.diff) << c.current;
        EXPECT_EQ(tervox_test::read_file(state("agent_oldresult")), c.stored) << c.current;
    }
}

TEST(EnvDiff, FirstCallStoresTheBaselineAndRefreshesTheStamp) {
    unlink(state("agent_oldresult").c_str());
    tervox_test::write_file(state("agent_result"), "x=1&y=2");
    // These 1024 bytes are longer than any stamp, so the digits-only check below also shows that
    // the old content is dropped and not partly overwritten.
    tervox_test::write_file(state("agent_last_time"), std::string(1024, '\0'));
    // Taken before the calls, so that the stamp they write cannot be smaller.
    uint64_t before = GetTickCountMacLinux();
    EXPECT_EQ(GetCSPostloginCheckDiff(), "");
    EXPECT_EQ(tervox_test::read_file(state("agent_oldresult")), "x=1&y=2");
    EXPECT_EQ(GetCSPostloginCheckDiff(), "");
    std::string stamp = tervox_test::read_file(state("agent_last_time"));
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    EXPECT_GE(std::stoull(stamp), before);
    tervox_test::write_file(state("agent_result"), "x=1&y=3");
    EXPECT_EQ(GetCSPostloginCheckDiff(), "y=3");
    // A change is reported once: the call before has already made y=3 the baseline.
    EXPECT_EQ(GetCSPostloginCheckDiff(), "");
}

TEST(EnvDiff, TheStampIsTheClocksMilliseconds) {
    unlink(state("agent_oldresult").c_str());
    tervox_test::write_file(state("agent_result"), "x=1");
    clock_double clock;
    // The second argument is in microseconds: 45678 gives 45 whole milliseconds, and the rest is
    // dropped.
    clock.wall_at(1712174709, 45678);
    EXPECT_EQ(GetTickCountMacLinux(), 1712174709045u);
    EXPECT_EQ(GetCSPostloginCheckDiff(), "");
    EXPECT_EQ(tervox_test::read_file(state("agent_last_time")), "1712174709045");
}

TEST(EnvDiff, ReadersAndConverters) {
    // Only the two named items turn from 2 to 1; a=2 and the doubled separator stay.
    EXPECT_EQ(ConvertUploadZeroTrustResult("a=2&softBlacklistDetail=2&softRedlistDetail=2&&"),
              "a=2&softBlacklistDetail=1&softRedlistDetail=1&&");
    EXPECT_EQ(ConvertUploadZeroTrustResult(""), "");
    tervox_test::write_file(state("agent_result"), "line one\nline two");
    // The reader stops after the first line but keeps its line end.
    EXPECT_EQ(GetZeroTrustResult("agent_result"), "line one\n");
    EXPECT_EQ(GetMessageFromMacLinux(state("missing")), "");
    EXPECT_TRUE(StopProcessByProcessName("TervoxAgent"));
}

}  // namespace
