// The log: line format on standard error and in the file, rotation by size
// with the renamed-file pattern, the backup count and the file modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "bridge_log.h"
#include "bridge_test_util.h"
#include "platform/clock_double.h"
#include "rotating_file.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace qhttpd;

std::vector<std::string> backups_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (qhttpd_test::like(e.path().filename().string(), "bridge-####-##-##T##-##-##.###.log"))
            names.push_back(e.path().filename().string());
    return names;
}

TEST(RotatingFile, BackupNamePattern) {
    // 2025-03-07 09:05:02.045 UTC
    EXPECT_EQ(RotatingFile::backup_name("/var/x/bridge.log", 1741338302045),
              "/var/x/bridge-2025-03-07T09-05-02.045.log");
    EXPECT_EQ(RotatingFile::backup_name("/var/x/bridge", 1741338302045),
              "/var/x/bridge-2025-03-07T09-05-02.045");
    EXPECT_EQ(RotatingFile::backup_name("a.b.log", 0), "./a.b-1970-01-01T00-00-00.000.log");
}

TEST(RotatingFile, RotatesAtTheLimitAndKeepsTheNewestBackups) {
    const std::string dir = tervox_test::root() + "/logs/deeper";
    const std::string path = dir + "/bridge.log";
    constexpr int64_t kLimit = 1000;
    RotatingFile file(path, kLimit, 2);
    const std::string line(100, 'x');
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(file.write(line));
    EXPECT_EQ(fs::file_size(path), 1000u);
    EXPECT_TRUE(backups_in(dir).empty());
    ASSERT_TRUE(file.write("y"));  // would pass the limit: rotated first
    EXPECT_EQ(tervox_test::read_file(path), "y");
    EXPECT_EQ(backups_in(dir).size(), 1u);
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(file.write(line));
    EXPECT_EQ(backups_in(dir).size(), 2u);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    EXPECT_FALSE(file.write(std::string(kLimit + 1, 'z')));  // longer than the limit: lost
}

TEST(RotatingFile, AppendsToAnExistingFile) {
    const std::string path = tervox_test::root() + "/bridge.log";
    tervox_test::write_file(path, "old\n");
    RotatingFile file(path, 1000, 3);
    ASSERT_TRUE(file.write("new\n"));
    EXPECT_EQ(tervox_test::read_file(path), "old\nnew\n");
}

TEST(BridgeLog, LinesAndBackupsAreStampedByTheClock) {
    setenv("TZ", "UTC0", 1);
    tzset();
    clock_double clock;
    clock.wall_at(1741338302, 45123);  // 2025-03-07 09:05:02.045123 UTC
    qhttpd_test::LogCapture capture;
    logln("stamped");
    std::string text = capture.stop();
    unsetenv("TZ");
    tzset();
    EXPECT_EQ(text, "2025/03/07 09:05:02 stamped\n");

    const std::string dir = tervox_test::root() + "/logs";
    RotatingFile file(dir + "/small.log", 4, 1);
    ASSERT_TRUE(file.write("1234"));
    ASSERT_TRUE(file.write("5"));
    EXPECT_EQ(tervox_test::read_file(dir + "/small-2025-03-07T09-05-02.045.log"), "1234");
}

TEST(BridgeLog, LineFormats) {
    qhttpd_test::LogCapture capture;
    logln("vpn application dir: ", "/usr/local/Tervox/");
    logln("command action=", 24);
    log_message("command: {Error:0 Msg: Action:24}\n");
    std::string text = capture.stop();
    EXPECT_TRUE(qhttpd_test::like(text,
                                  "####/##/## ##:##:## vpn application dir:  /usr/local/Tervox/\n"
                                  "####/##/## ##:##:## command action= 24\n"
                                  "####/##/## ##:##:## command: {Error:0 Msg: Action:24}\n"))
        << text;

    const std::string dir = tervox_test::root() + "/logs";
    const std::string path = dir + "/bridge.log";
    struct back_to_stderr {
        ~back_to_stderr() { log_to_stderr(); }  // later tests capture standard error
    } restore;
    log_to_file(path, 1, 2);
    logln("logger successfully initialized");
    EXPECT_TRUE(qhttpd_test::like(tervox_test::read_file(path),
                                  "####/##/## ##:##:##.###### logger successfully initialized\n"))
        << tervox_test::read_file(path);

    // -logsize 1 -logbackup 2: files of at most 1 MiB, never more than two kept aside.
    const std::string line(4000, 'l');
    for (int i = 0; i < 1000; ++i)
        logln(line);
    EXPECT_LE(fs::file_size(path), 1048576u);
    EXPECT_EQ(backups_in(dir).size(), 2u);
    for (const std::string& name : backups_in(dir)) {
        EXPECT_LE(fs::file_size(dir + "/" + name), 1048576u);
        EXPECT_GT(fs::file_size(dir + "/" + name), 1048576u - 4100u);
    }
}

}  // namespace
