// Work linear in the subject, whatever the pattern: the patterns on which
// the backtracking walk takes seconds or forever finish within a bounded
// number of steps a character, with the verdicts that walk gives.
#include <gtest/gtest.h>

#include <string>

#include "backtracking_oracle.h"
#include "regexp_program.h"
#include "regexp_test_util.h"
#include "test_util.h"
#include "vpn_regexp.h"

namespace {

using regexp_test::error_line;
using tervox_test::stdout_capture;

// The cases below take 15 to 60 steps a character; going back over the
// subject takes thousands.
constexpr size_t kMaxStepsPerCharacter = 256;

// A walk that needs more than this is one the proxy cannot wait for.
constexpr long kWalkSteps = 1'000'000;

std::string wildcard(const char* pattern) {
    regexp_test::text_ptr text(vpn_regexp::url_to_regexp(pattern));
    return text == nullptr ? "" : text.get();
}

TEST(LinearWork, HostilePatternsFinishWithTheirVerdicts) {
    const std::string slashes_url = "http://" + std::string(2032, '/');  // 2,039 bytes
    struct hostile_case {
        const char* name;
        std::string pattern;
        std::string subject;
        int verdict;
        const char* report;
        bool walk_gives_up;
    } cases[] = {
        {"the gateway's wildcard over a URL of slashes", wildcard("http://*/*/*/x"), slashes_url,
         0, "", true},
        {"the same wildcard where the URL ends in /x", wildcard("http://*/*/*/x"),
         "http://" + std::string(2029, '/') + "/x", 1, "", false},
        {"empty alternatives in a repeated group", "(a(|)(|))+,", "aaaaaaaaaaab", 0, "", true},
        {"the same where the comma follows", "(a(|)(|))+,", "xaaa,", 1, "", false},
        {"the same over a run as long as a URL", "(a(|)(|))+,", std::string(2047, 'a'), 0,
         "recursion too deep", false},
        {"a repeated repetition", "(.+)+x", std::string(2047, 'a'), 0, "", true},
        {"nested repeated groups that match", "((a)+)+b", std::string(2046, 'a') + "b", 1, "",
         false},
        {"nested repeated groups that do not", "((a)+)+b", std::string(2047, 'a'), 0,
         "recursion too deep", true},
        {"overlapping alternatives", "(a|aa)+$", std::string(2047, 'a') + "b", 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        regexp_test::regexp_ptr r = regexp_test::compile(c.pattern.c_str());
        ASSERT_NE(r, nullptr);
        vpn_regexp::detail::match_cost cost;
        stdout_capture out;
        EXPECT_EQ(vpn_regexp::detail::execute(r.get(), c.subject.c_str(), &cost), c.verdict);
        EXPECT_EQ(out.stop(), *c.report ? error_line(c.report) : "");
        EXPECT_LE(cost.steps, kMaxStepsPerCharacter * (c.subject.size() + 1));

        stdout_capture walk_out;
        regexp_oracle::outcome walk =
            regexp_oracle::backtracking_uregexec(r.get(), c.subject.c_str(), kWalkSteps);
        walk_out.stop();
        EXPECT_EQ(walk.gave_up, c.walk_gives_up);
        if (!walk.gave_up) {
            EXPECT_EQ(walk.verdict, c.verdict);
        }
    }
}

}  // namespace
