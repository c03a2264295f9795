#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "platform/paths.h"
#include "test_util.h"
#include "vpn_devid.h"

namespace {

constexpr char kUuid[] = "12345678-1234-1234-1234-123456789ABC";
constexpr char kDevid[] = "G52BZKKZTLS9ZNLSPWSXX2MB4B8U8SA7ACCBOB5I9C";

// A system root of the test's own with the given DMI UUID and machine id
// (an empty text leaves the file out).
class DeviceId : public testing::Test {
protected:
    // The id is cached for the process: each test computes its own, from a
    // tree of its own.
    void SetUp() override {
        sysroot_ = tervox_test::root() + "/sysroot";
        std::filesystem::remove_all(sysroot_);
        devid_forget_cached();
    }
    void TearDown() override {
        unsetenv(kTervoxSysrootEnv);
        devid_forget_cached();
    }

    void make_sysroot(const std::string& dmi_uuid, const std::string& machine_id) {
        std::filesystem::create_directories(sysroot_ + "/sys/class/dmi/id");
        std::filesystem::create_directories(sysroot_ + "/etc");
        if (!dmi_uuid.empty())
            tervox_test::write_file(sysroot_ + "/sys/class/dmi/id/product_uuid", dmi_uuid + "\n");
        if (!machine_id.empty())
            tervox_test::write_file(sysroot_ + "/etc/machine-id", machine_id + "\n");
        setenv(kTervoxSysrootEnv, sysroot_.c_str(), 1);
    }

    static std::string devid() {
        char out[256] = {0};
        EXPECT_EQ(0, dovev_vpn_get_devid(out, 255));
        return out;
    }

    std::string sysroot_;
};

TEST_F(DeviceId, PlatformUuidComesUpperCaseFromDmiElseFromTheMachineId) {
    char out[256];
    make_sysroot("12345678-1234-1234-1234-123456789abc", "");
    EXPECT_EQ(0, get_devid(out, 255));
    EXPECT_STREQ(kUuid, out);

    std::filesystem::remove(sysroot_ + "/sys/class/dmi/id/product_uuid");
    make_sysroot("", "12345678123412341234123456789abc");
    EXPECT_EQ(0, get_devid(out, 255));
    EXPECT_STREQ(kUuid, out);

    std::filesystem::remove(sysroot_ + "/etc/machine-id");
    memset(out, 'x', sizeof out);
    EXPECT_EQ(0, get_devid(out, 255));
    EXPECT_STREQ("", out);
    EXPECT_EQ('\0', out[254]) << "the whole given size is zeroed";
    EXPECT_EQ('x', out[255]);
}

TEST_F(DeviceId, IsTheDigestOfTheWholeUuidBufferAndIsCached) {
    make_sysroot(kUuid, "");
    EXPECT_EQ(kDevid, devid());
    // The second call does not read the platform UUID again.
    std::filesystem::remove(sysroot_ + "/sys/class/dmi/id/product_uuid");
    EXPECT_EQ(kDevid, devid());
}

TEST_F(DeviceId, LogLinesShowOnlyLengths) {
    make_sysroot(kUuid, "");
    tervox_test::log_capture log(VPN_LOG_DEBUG);
    EXPECT_EQ(kDevid, devid());
    EXPECT_EQ(kDevid, devid());
    std::vector<tervox_test::log_line> expected = {
        {VPN_LOG_DEBUG, "devid original value: [<hidden, 36 bytes>]\n"},
        {VPN_LOG_INFO, "devid value before: [<hidden, 44 bytes>]\n"},
        {VPN_LOG_INFO, "devid value after: [<hidden, 42 bytes>]\n"},
        {VPN_LOG_DEBUG, "devid value: [<hidden, 42 bytes>]\n"},
    };
    EXPECT_EQ(expected, log.lines());
}

TEST_F(DeviceId, CopyOfTwentyHasNoTerminator) {
    make_sysroot(kUuid, "");
    char out[32];
    memset(out, '#', sizeof out);
    EXPECT_EQ(0, dovev_vpn_get_devid(out, 20));
    EXPECT_EQ(std::string(kDevid, 20), std::string(out, 20));
    EXPECT_EQ('#', out[20]);
}

TEST_F(DeviceId, WithoutAPlatformUuidIsTheDigestOfTheEmptyBuffer) {
    make_sysroot("", "");
    EXPECT_EQ("GL1CTANKNDZEODWBXXD49BFPYHWVOABKAQMAHTC4NKG", devid());
}

TEST_F(DeviceId, RacingFirstCallsAndTwoProcessesAgree) {
    make_sysroot("", "0123456789abcdef0123456789abcdef");
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char out[256] = {0};
        int rc = dovev_vpn_get_devid(out, 255);
        ssize_t w = write(fds[1], out, strlen(out));
        _exit(rc == 0 && w > 0 ? 0 : 1);
    }
    close(fds[1]);

    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (auto& s : seen)
        threads.emplace_back([&s] { s = devid(); });
    for (auto& t : threads)
        t.join();

    char from_child[256] = {0};
    ASSERT_GT(read(fds[0], from_child, sizeof from_child - 1), 0);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    for (const auto& s : seen)
        EXPECT_EQ(seen[0], s);
    EXPECT_EQ(seen[0], from_child);
    EXPECT_LE(seen[0].size(), 43u);
    EXPECT_EQ(std::string::npos, seen[0].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"));
}

TEST(Base64, BreaksLinesAfterSixtyFourCharactersButNotAtTheEnd) {
    std::vector<unsigned char> bytes(49, 0xFB);
    char* one_line = base64(bytes.data(), 48);
    ASSERT_NE(nullptr, one_line);
    EXPECT_EQ(64u, strlen(one_line));
    EXPECT_EQ(nullptr, strchr(one_line, '\n'));
    free(one_line);

    char* two_lines = base64(bytes.data(), 49);
    ASSERT_NE(nullptr, two_lines);
    std::string text(two_lines);
    free(two_lines);
    ASSERT_EQ(64u + 1 + 4, text.size());
    EXPECT_EQ('\n', text[64]);
    EXPECT_EQ("+w==", text.substr(65));

    char* digest_like = base64(reinterpret_cast<const unsigned char*>("\x00\x01\x02"), 3);
    EXPECT_STREQ("AAEC", digest_like);
    free(digest_like);
}

}  // namespace
