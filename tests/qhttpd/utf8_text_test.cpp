#include <gtest/gtest.h>

#include <string>

#include "utf8_text.h"

namespace {

struct utf8_case {
    const char* name;
    std::string bytes;
    bool valid;
};

TEST(Utf8Text, WellFormedSequencesOnly) {
    const utf8_case cases[] = {
        {"ascii", "{\"action\":10}", true},
        {"empty", "", true},
        {"two_three_four", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"edges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", true},
        {"nul_byte", std::string("a\0b", 3), true},
        {"lone_continuation", "\x80", false},
        {"overlong_two", "\xC0\xAF", false},
        {"overlong_three", "\xE0\x9F\xBF", false},
        {"overlong_four", "\xF0\x8F\xBF\xBF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above_max", "\xF4\x90\x80\x80", false},
        {"f5_lead", "\xF5\x80\x80\x80", false},
        {"cut_at_end", "abc\xE2\x82", false},
        {"bad_third", "\xE2\x82\x41", false},
        {"ff", "\xFF", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.valid, qhttpd::is_valid_utf8(c.bytes)) << c.name;
}

}  // namespace
