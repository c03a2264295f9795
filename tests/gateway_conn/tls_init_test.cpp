// The request-logging switch file.
#include <gtest/gtest.h>

#include "test_util.h"
#include "vpn_conn.h"

namespace {

std::string switch_file() { return tervox_test::state_dir() + "/EnablePrintRequest"; }

TEST(RequestLoggingSwitch, OnlyTheExactCodeSwitchesItOn) {
    const struct {
        const char* content;
        int expected;
    } cases[] = {{"3461", 1}, {"3461\n", 0}, {"34612", 0}, {"", 0}, {"1234", 0}, {" 3461", 0}};
    for (const auto& c : cases) {
        tervox_test::write_file(switch_file(), c.content);
        EXPECT_EQ(GetEnabledPrintRequestFlag(), c.expected) << "[" << c.content << "]";
    }
    unlink(switch_file().c_str());
    EXPECT_EQ(GetEnabledPrintRequestFlag(), 0);
}

TEST(RequestLoggingSwitch, ReadOnceAtTheFirstInitialisation) {
    openssl_init_for_com();  // does not read the switch
    EXPECT_EQ(g_printlogtraffic, 0);
    openssl_init();
    EXPECT_EQ(g_printlogtraffic, 0);
    tervox_test::write_file(switch_file(), "3461");
    openssl_init();
    EXPECT_EQ(g_printlogtraffic, 0);  // a file made later counts from the next process
}

TEST(RequestLoggingSwitch, OnFromTheStart) {
    // Only the first initialisation of a process reads the switch, and a whole
    // run of this binary has had one: the check runs in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tervox_test::write_file(switch_file(), "3461");
    EXPECT_EXIT(
        {
            openssl_init();
            fprintf(stderr, "request logging %d\n", g_printlogtraffic);
            exit(0);
        },
        testing::ExitedWithCode(0), "^request logging 1\n$");
}

}  // namespace
