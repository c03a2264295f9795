// The one-pass matcher against the published engine's backtracking walk:
// for every pattern and subject, the same verdict, the same group entries (or
// the same entries left alone) and the same report.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "backtracking_oracle.h"
#include "regexp_fuzz_input.h"
#include "regexp_test_util.h"
#include "test_util.h"
#include "vpn_regexp.h"

namespace {

using regexp_test::compile;
using regexp_test::error_line;
using regexp_test::regexp_ptr;
using regexp_test::text_ptr;
using tervox_test::stdout_capture;

// Enough for the walk on short subjects; the long ones take more.
constexpr long kWalkSteps = 2'000'000;
constexpr long kLongWalkSteps = 20'000'000;

// Put in every entry before a call, to tell an entry left alone from one cleared.
const char kUntouched[] = "untouched";

constexpr std::ptrdiff_t kNull = -1;
constexpr std::ptrdiff_t kLeftAlone = -2;

struct call_result {
    int verdict = 0;
    std::array<std::ptrdiff_t, 2 * vpn_regexp::NSUBEXP> entries{};  // start, end of 0..9
    std::string report;  // what regerror printed
    bool operator==(const call_result&) const = default;
};

std::ostream& operator<<(std::ostream& os, const call_result& r) {
    os << "verdict " << r.verdict << ", entries";
    for (std::ptrdiff_t e : r.entries) {
        if (e == kNull)
            os << " null";
        else if (e == kLeftAlone)
            os << " untouched";
        else
            os << " " << e;
    }
    return os << ", report \"" << r.report << "\"";
}

std::ptrdiff_t entry_offset(const char* p, const std::string& subject) {
    if (p == nullptr) return kNull;
    if (p == kUntouched) return kLeftAlone;
    return p - subject.c_str();
}

enum class matcher { one_pass, backtracking };

// One call on r; nullopt when the walk ran out of its budget.
std::optional<call_result> run(vpn_regexp::regexp* r, const std::string& subject, matcher which,
                               bool capture_report, long walk_steps) {
    for (int i = 0; i < vpn_regexp::NSUBEXP; ++i) r->startp[i] = r->endp[i] = kUntouched;
    std::optional<stdout_capture> out;
    if (capture_report) out.emplace();
    call_result result;
    if (which == matcher::one_pass) {
        result.verdict = vpn_regexp::uregexec(r, subject.c_str());
    } else {
        regexp_oracle::outcome old =
            regexp_oracle::backtracking_uregexec(r, subject.c_str(), walk_steps);
        if (old.gave_up) return std::nullopt;
        result.verdict = old.verdict;
    }
    if (out) result.report = out->stop();
    for (int i = 0; i < vpn_regexp::NSUBEXP; ++i) {
        result.entries[2 * i] = entry_offset(r->startp[i], subject);
        result.entries[2 * i + 1] = entry_offset(r->endp[i], subject);
    }
    return result;
}

std::string shown(const std::string& subject) {
    if (subject.size() <= 60) return "\"" + subject + "\"";
    return "\"" + subject.substr(0, 40) + "...\" (" + std::to_string(subject.size()) + " bytes)";
}

// Both matchers on the compiled pattern; the one-pass result, or nullopt
// when the walk gave up (nothing is compared then).
std::optional<call_result> expect_same(vpn_regexp::regexp* r, const std::string& pattern,
                                       const std::string& subject, bool capture_reports = true,
                                       long walk_steps = kWalkSteps) {
    std::optional<call_result> old =
        run(r, subject, matcher::backtracking, capture_reports, walk_steps);
    if (!old) return std::nullopt;
    std::optional<call_result> ours =
        run(r, subject, matcher::one_pass, capture_reports, walk_steps);
    EXPECT_EQ(*ours, *old) << "pattern \"" << pattern << "\" subject " << shown(subject);
    return ours;
}

std::string repeated(const char* unit, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) s += unit;
    return s;
}

TEST(MatcherAgreement, TableOfPatternsAndSubjects) {
    const char* patterns[] = {
        "a", "ab", "^a", "a$", "^$", "$", "a^b", "a|b", "ab|cd|b", "a\nb", "x(a\nb)y",
        "(a)", "(a)(b)", "((a)b)", "(a|ab)(c|bcd)(d*)", "(a|ab)*c", "(ab|a)*b", "(a|b)+",
        "((a)|b)+", "(a(|)(|))+,", "(a?)b", "a?b?c?", "x*", ".*", ".+", "a.*b", "a.*b.*c",
        "[ab]+", "[^ab]*", "[]a]", "[a-c]+$", "\\<a", "a\\>", "\\<(a|b)+\\>", "(^a|b)",
        "(a$|b)", "(\\<a)+", "(a|\\<b)+", "^.*\\..*", "^.*http://.*/.*/.*/x.*", "(((a)))",
        "(a)(b)(c)(d)(e)(f)(g)(h)(i)", "(a*)b", "(a+|b)*", "(.)+", "(.)*$", "(x)?y",
        "((ab)|(a))+b", "(a|b|ab)+$", "(a|ab|abc)*d", "b*(a|b)*b", "(ab)*(a)?", "x\\**",
        "\\(x\\)", "(a|)b", "(|a)b", "((a|b)(c|))+", "a+b+", "(a+)(a+)", "(a*)(a*)",
        "[0-9]+\\.[0-9]*", "\\<ab\\>|b", "(a)|b|(c)",
    };
    const char* subjects[] = {
        "", "a", "b", "ab", "ba", "abc", "abcd", "abbc", "aaa", "abab", "ababab", "xabcx",
        "a b", "ab ab", "ab_c", "a,", "aa,", "a\nb", "xby", "c", "cab", "bcd", "abcbcd",
        "foo_bar baz", "http://www.example.com/a/b.html", "http://x/y/z/x", "http:///x",
        "\xe9" "ab", "]-^", "x**", "(x)", "12.5", "abcdefghi", "aab", "aaab", "bbab",
    };
    for (const char* pattern : patterns) {
        regexp_ptr r = compile(pattern);
        ASSERT_NE(r, nullptr) << pattern;
        for (const char* subject : subjects) expect_same(r.get(), pattern, subject);
    }
}

// Every text made of up to max_count of the pieces.
std::vector<std::string> all_sequences(const std::vector<std::string>& pieces, size_t max_count) {
    std::vector<std::string> texts{""};
    std::vector<size_t> counts{0};
    for (size_t i = 0; i < texts.size() && counts[i] < max_count; ++i) {
        for (const std::string& piece : pieces) {
            texts.push_back(texts[i] + piece);
            counts.push_back(counts[i] + 1);
        }
    }
    return texts;
}

// Every pattern of up to four of these pieces that compiles, against every
// subject of up to five letters a and b, and two with a blank.
TEST(MatcherAgreement, EveryShortPattern) {
    std::vector<std::pair<std::string, regexp_ptr>> compiled;
    {
        stdout_capture compile_errors;
        for (const std::string& pattern :
             all_sequences({"a", "b", "(", ")", "|", "*", "+", "?", ".", "^", "$", "\\<"}, 4)) {
            regexp_ptr r = compile(pattern.c_str());
            if (r != nullptr) compiled.emplace_back(pattern, std::move(r));
        }
    }
    std::vector<std::string> subjects = all_sequences({"a", "b"}, 5);
    subjects.insert(subjects.end(), {"a b", "b a"});

    // Only damage or long subjects make a match report anything: the whole
    // run's output is checked once instead of each call's.
    stdout_capture out;
    int compared = 0;
    for (auto& [pattern, r] : compiled) {
        for (const std::string& subject : subjects) {
            if (expect_same(r.get(), pattern, subject, false)) ++compared;
        }
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(out.stop(), "");
    EXPECT_GT(compared, 0) << "the walk gave up on every case";
}

// The walk gave up at 10,000 nested levels, with a report and no match; the
// one-pass matcher counts the same levels. The expected results are the walk's.
TEST(MatcherAgreement, NestingLimitOnLongSubjects) {
    struct limit_case {
        const char* name;
        const char* pattern;
        std::string subject;
        int verdict;
        const char* report;
    } cases[] = {
        {"a repeated group, within the limit", "(a)*", std::string(2000, 'a'), 1, ""},
        {"a repeated group past it", "(a)*", std::string(4000, 'a'), 0, "recursion too deep"},
        {"an anchored group past it", "^(a|b)+$", repeated("ab", 2000), 0, "recursion too deep"},
        {"a nested repetition past it", "((a)+)+b", std::string(3500, 'a') + "b", 0,
         "recursion too deep"},
        // Two ways reach the repeated b: the first with fewer levels, the
        // second with so many that the b's take it past the limit. The
        // second must not merge into the first, or a later start would match.
        {"a deeper way merging into a shallower one", "((aa)*|(a)*)(b)*c|bd",
         std::string(3000, 'a') + std::string(1000, 'b') + "d", 0, "recursion too deep"},
        {"the same within the limit", "((aa)*|(a)*)(b)*c|bd",
         std::string(1000, 'a') + std::string(300, 'b') + "d", 1, ""},
        // After the merge, each repetition of the group leaves b* once.
        {"a deeper way merging before a simple repetition in a loop", "^(((aa)*|(a)*)(b*c)*z|.*d)",
         std::string(3000, 'a') + repeated("bc", 260) + "d", 0, "recursion too deep"},
        {"the same within the limit", "^(((aa)*|(a)*)(b*c)*z|.*d)",
         std::string(3000, 'a') + repeated("bc", 200) + "d", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        regexp_ptr r = compile(c.pattern);
        ASSERT_NE(r, nullptr);
        std::optional<call_result> ours =
            expect_same(r.get(), c.pattern, c.subject, true, kLongWalkSteps);
        ASSERT_TRUE(ours.has_value()) << "the walk gave up";
        EXPECT_EQ(ours->verdict, c.verdict);
        EXPECT_EQ(ours->report, *c.report ? error_line(c.report) : "");
    }
}

// The deeper way of the case above over the counts of b's around the one
// where it first reaches the limit, at each of the three offsets a level
// can have against the three a repeated b stacks: a level too many or too
// few moves where the verdict flips. Anchored, with the other alternative
// matching, so that the walk stays quick where it does not fail.
TEST(MatcherAgreement, MergedWayAtTheLimit) {
    for (const char* pattern : {"^(((aa)*|(a)*)(b)*c|.*d)", "^(x?((aa)*|(a)*)(b)*c|.*d)",
                                "^(x?y?((aa)*|(a)*)(b)*c|.*d)"}) {
        regexp_ptr r = compile(pattern);
        ASSERT_NE(r, nullptr);
        std::vector<int> verdicts;
        for (size_t b_count = 322; b_count < 340; ++b_count) {
            std::string subject = std::string(3000, 'a') + std::string(b_count, 'b') + "d";
            std::optional<call_result> ours =
                expect_same(r.get(), pattern, subject, true, kLongWalkSteps);
            ASSERT_TRUE(ours.has_value()) << "the walk gave up";
            verdicts.push_back(ours->verdict);
        }
        // The range holds the limit.
        EXPECT_EQ(verdicts.front(), 1) << pattern;
        EXPECT_EQ(verdicts.back(), 0) << pattern;
    }
}

// Leaving b* is one level more, but the walk tried it only where the c after
// it could start. Counts of a around the limit, with one, two and three
// groups before b* to give that level each offset, put it on the limit.
TEST(MatcherAgreement, LeavingARepetitionAtTheLimit) {
    for (const char* pattern : {"^((a)*(b*c)|.*d)", "^((a)*((b*c))|.*d)", "^((a)*(((b*c)))|.*d)"}) {
        regexp_ptr r = compile(pattern);
        ASSERT_NE(r, nullptr);
        std::vector<std::string> reports;
        for (size_t a_count = 3320; a_count < 3336; ++a_count) {
            std::optional<call_result> ours = expect_same(
                r.get(), pattern, std::string(a_count, 'a') + "bbd", true, kLongWalkSteps);
            ASSERT_TRUE(ours.has_value()) << "the walk gave up";
            reports.push_back(ours->report);
        }
        EXPECT_EQ(reports.front(), "") << pattern;
        EXPECT_EQ(reports.back(), error_line("recursion too deep")) << pattern;
    }
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each seed of the regexp fuzz target, read as the target reads it.
TEST(MatcherAgreement, FuzzCorpus) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(REGEXP_FUZZ_CORPUS))
        if (entry.is_regular_file()) files.push_back(entry.path());
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::string bytes = file_bytes(file);
        regexp_fuzz::input in = regexp_fuzz::split_input(
            reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        text_ptr wildcard(vpn_regexp::url_to_regexp(in.pattern.c_str()));
        ASSERT_NE(wildcard, nullptr);
        for (const std::string& pattern : {in.pattern, std::string(wildcard.get())}) {
            std::optional<stdout_capture> quiet(std::in_place);  // compile errors are fine here
            regexp_ptr r = compile(pattern.c_str());
            quiet.reset();
            if (r == nullptr) continue;
            for (const char* subject : regexp_fuzz::kSubjects)
                expect_same(r.get(), pattern, subject);
            expect_same(r.get(), pattern, in.extra);
        }
    }
}

}  // namespace
