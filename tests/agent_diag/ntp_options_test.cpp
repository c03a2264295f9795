// The options and usage text of a stand-alone time test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntp_test.h"
#include "test_util.h"

namespace {

// `args` is taken by value so that argv can point to writable text that lives until the call
// returns. There is no null pointer at the end of argv, so get_opt() has to go by the count. It
// returns that count even when it ignores or refuses some words.
xopt_args_t parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    xopt_args_t options;
    options.count = 77;  // cleared first
    EXPECT_EQ(get_opt(static_cast<int>(argv.size()), argv.data(), &options),
              static_cast<int>(argv.size()));
    return options;
}

// Each row states all the fields, so a default that an option changes by accident shows up too.
// Port 65537 keeps its low 16 bits and becomes 1, and a host of 256 characters leaves the field
// empty.
TEST(TimeTestOptions, ParsesWithoutRegardToCase) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int help;
        const char* host;
        int count;
        uint16_t port;
        int timeout_ms;
    } cases[] = {
        {"defaults", {"ntp"}, 0, "", 1, 123, 3000},
        {"all", {"ntp", "-s", "time.example", "-n", "4", "-p", "1234", "-t", "500"}, 0,
         "time.example", 4, 1234, 500},
        {"upper case", {"ntp", "-S", "h", "-N", "2", "-H"}, 1, "h", 2, 123, 3000},
        {"unreadable numbers are 0", {"ntp", "-n", "x", "-t", "fast"}, 0, "", 0, 123, 0},
        {"leading number", {"ntp", "-p", "99abc"}, 0, "", 1, 99, 3000},
        {"port keeps 16 bits", {"ntp", "-p", "65537"}, 0, "", 1, 1, 3000},
        {"option without value ignored", {"ntp", "-n", "3", "-s"}, 0, "", 3, 123, 3000},
        {"other words ignored", {"ntp", "extra", "-x", "-s", "a"}, 0, "a", 1, 123, 3000},
        {"value is taken whatever it is", {"ntp", "-s", "-h"}, 0, "-h", 1, 123, 3000},
        {"over-long host refused", {"ntp", "-s", std::string(256, 'h')}, 0, "", 1, 123, 3000},
        {"255 characters fit", {"ntp", "-s", std::string(255, 'h')}, 0, nullptr, 1, 123, 3000},
    };
    for (auto& c : cases) {
        xopt_args_t o = parse(c.args);
        EXPECT_EQ(o.help, c.help) << c.name;
        // A null host in the table stands for the 255 letters.
        EXPECT_EQ(std::string(o.host), c.host != nullptr ? c.host : std::string(255, 'h'))
            << c.name;
        EXPECT_EQ(o.count, c.count) << c.name;
        EXPECT_EQ(o.port, c.port) << c.name;
        EXPECT_EQ(o.timeout_ms, c.timeout_ms) << c.name;
    }
}

// Null sorts before any text. Otherwise the result is the difference of the first unequal
// characters after folding: 'c' - 'd' is -1, and a string that ends early counts as 0 there,
// giving 0 - 'c'.
TEST(TimeTestOptions, CaseFoldingCompare) {
    const char* same = "abc";
    EXPECT_EQ(xstr_icmp(same, same), 0);
    EXPECT_EQ(xstr_icmp(nullptr, nullptr), 0);
    EXPECT_EQ(xstr_icmp(nullptr, "a"), -1);
    EXPECT_EQ(xstr_icmp("a", nullptr), 1);
    EXPECT_EQ(xstr_icmp("-H", "-h"), 0);
    EXPECT_EQ(xstr_icmp("ABC", "abd"), 'c' - 'd');
    EXPECT_EQ(xstr_icmp("ab", "abc"), -'c');
    // These two differ by 0x20, just as upper and lower case letters do, so folding by that bit
    // alone would make them equal.
    EXPECT_EQ(xstr_icmp("[", "{"), '[' - '{');  // only A-Z fold
}

TEST(TimeTestOptions, UsageText) {
    tervox_test::stdout_capture out;
    usage("ntp_test");
    std::string expect =
        "Usage:\n ntp_test [-h] [-n <number>] -s <host> [-p <port>] [-t <msec>]\n"
        "\t-h          Output usage.\n"
        "\t-n <number> The times of repetition.\n"
        "\t-s <host>   The host of NTP server, IP or domain.\n"
        "\t-p <port>   The port of NTP server, default 123.\n"
        "\t-t <msec>   Network request timeout in milliseconds, default 3000.\n"
        "\nCommon NTP server:\n";
    size_t names = 0;
    for (; xszt_host[names] != nullptr; ++names)
        expect += std::string("\t") + xszt_host[names] + "\n";
    expect += "\n";
    // The expected text is built from the same table that usage() prints, so only this count
    // notices an entry added or lost.
    EXPECT_EQ(names, 17u);
    EXPECT_EQ(out.stop(), expect);
}

}  // namespace
