#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "log_capture.h"
#include "test_util.h"
#include "vpn_devid.h"

namespace {

std::string hardware_id_file() { return tervox_test::root() + "/usr/local/Tervox/hardwareid_value"; }

struct hardware_case {
    const char* name;
    const char* content;  // null: no file
    const char* expected;
};

TEST(HardwareId, IsTheLastLineUpToItsFirstBar) {
    const hardware_case cases[] = {
        {"bar", "A1B2|C3D4\n", "A1B2"},
        {"last_line_counts", "OLD|1\nA1B2|C3D4", "A1B2"},
        {"no_bar", "A1B2C3\n", "A1B2C3"},
        {"final_empty_line", "A1B2|C3D4\n\n", ""},
        {"empty_file", "", ""},
        {"no_file", nullptr, ""},
    };
    std::filesystem::create_directories(tervox_test::root() + "/usr/local/Tervox");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(hardware_id_file());
        if (c.content)
            tervox_test::write_file(hardware_id_file(), c.content);
        char out[255];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(0, dovev_vpn_get_hardwareid(out, sizeof out));
        EXPECT_STREQ(c.expected, out);
        EXPECT_EQ('\0', out[sizeof out - 1]) << "the rest of the buffer is zero-filled";
    }
}

TEST(HardwareId, NeverReachesTheLog) {
    std::filesystem::create_directories(tervox_test::root() + "/usr/local/Tervox");
    tervox_test::write_file(hardware_id_file(), "HWSECRET1|x\n");
    tervox_test::log_capture log(VPN_LOG_DEBUG);
    char out[255] = {0};
    EXPECT_EQ(0, dovev_vpn_get_hardwareid(out, sizeof out));
    EXPECT_STREQ("HWSECRET1", out);
    for (const auto& line : log.lines()) EXPECT_EQ(std::string::npos, line.message.find("HWSECRET1"));
}

TEST(HardwareId, LongLineKeepsItsLastPiece) {
    std::filesystem::create_directories(tervox_test::root() + "/usr/local/Tervox");
    // 2,047 characters fill one read; the rest of the line is its last piece.
    tervox_test::write_file(hardware_id_file(), std::string(2047, 'A') + "TAIL|X\n");
    char out[255] = {0};
    EXPECT_EQ(0, dovev_vpn_get_hardwareid(out, sizeof out));
    EXPECT_STREQ("TAIL", out);
}

}  // namespace
