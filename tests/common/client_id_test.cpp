#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "log_capture.h"
#include "test_util.h"
#include "vpn_util.h"

namespace {

// Upper-case version-4 form: XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX.
bool is_fresh_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F');
        if (dash ? s[i] != '-' : !hex) return false;
    }
    return s[14] == '4' && strchr("89AB", s[19]) != nullptr;
}

std::string uuid_file() { return tervox_test::state_dir() + "/uuid_value"; }

TEST(GenerateUuid, BufferOf36IsTooSmallAndStaysUntouched) {
    char buf[36];
    memset(buf, 'x', sizeof buf);
    tervox_test::write_file(uuid_file(), "0123456789ABCDEF0123456789ABCDEF0123");
    EXPECT_EQ(generate_uuid(buf, sizeof buf), 23);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(36, 'x'));
}

TEST(GenerateUuid, FirstLineOfTheStateFile) {
    struct {
        std::string content;
        std::string uuid;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef0123XYZ\nnext", "0123456789abcdef0123456789abcdef0123"},
        {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {"short\nsecond", "short\n"},
        {"\nsecond", "\n"},
    };
    for (const auto& c : cases) {
        tervox_test::write_file(uuid_file(), c.content);
        tervox_test::log_capture log;
        char buf[64];
        memset(buf, '#', sizeof buf);
        ASSERT_EQ(generate_uuid(buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), c.uuid);
        EXPECT_EQ(std::string(buf, sizeof buf),
                  c.uuid + std::string(sizeof buf - c.uuid.size(), '\0'));
        std::vector<tervox_test::log_line> want = {
            {VPN_LOG_INFO, "open uuid file success\n"},
            {VPN_LOG_INFO, "get uuid from local file success:" + c.uuid + ". len:" +
                               std::to_string(c.uuid.size()) + "\n"}};
        EXPECT_EQ(log.lines(), want);
    }
}

TEST(GenerateUuid, EmptyFileGivesAFreshUuid) {
    tervox_test::write_file(uuid_file(), "");
    tervox_test::log_capture log;
    char buf[37];
    ASSERT_EQ(generate_uuid(buf, sizeof buf), 0);
    EXPECT_TRUE(is_fresh_uuid(buf)) << buf;
    std::vector<tervox_test::log_line> want = {
        {VPN_LOG_INFO, "open uuid file success\n"},
        {VPN_LOG_ERROR, "failed to get uuid value from local file.\n"}};
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(tervox_test::read_file(uuid_file()), "");
}

TEST(GenerateUuid, MissingFileGivesFreshUuidsThatAreNotStored) {
    tervox_test::log_capture log;
    char first[37];
    char second[37];
    ASSERT_EQ(generate_uuid(first, sizeof first), 0);
    ASSERT_EQ(generate_uuid(second, sizeof second), 0);
    EXPECT_TRUE(is_fresh_uuid(first)) << first;
    EXPECT_TRUE(is_fresh_uuid(second)) << second;
    EXPECT_STRNE(first, second);
    EXPECT_FALSE(tervox_test::file_exists(uuid_file()));
    EXPECT_TRUE(log.has(VPN_LOG_ERROR, "failed to open " + uuid_file() + ".\n"));
}

TEST(GetRandomStr, LettersAndDigitsThenTerminator) {
    char buf[37];
    memset(buf, '#', sizeof buf);
    get_random_str(buf, sizeof buf);
    ASSERT_EQ(strlen(buf), 36u);
    for (char ch : std::string(buf)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << ch;

    char one = '#';
    get_random_str(&one, 1);
    EXPECT_EQ(one, '\0');
}

TEST(GetRandomStr, CallsInOneSecondDiffer) {
    // These texts stand in for device and client ids: two starts in the same
    // second must not get the same one.
    char a[37];
    char b[37];
    get_random_str(a, sizeof a);
    get_random_str(b, sizeof b);
    EXPECT_EQ(strlen(a), 36u);
    EXPECT_STRNE(a, b);
}

}  // namespace
