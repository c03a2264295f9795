// The installation's diagnose targets: build defaults, overridden by the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "diag_settings.h"
#include "log_capture.h"
#include "platform/paths.h"
#include "test_util.h"

namespace {

// Replaces the whole file, so each call starts a new set of settings. The directory may not exist
// yet in the test's root and is made first.
void write_settings(const std::string& text) {
    std::string path = tervox_path(kDiagSettingsFile);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    tervox_test::write_file(path, text);
}

TEST(DiagSettings, FileOverridesEachDefault) {
    diag_settings defaults = diag_default_settings();
    diag_settings none = diag_current_settings();
    EXPECT_EQ(none.public1_host, defaults.public1_host);
    EXPECT_EQ(none.public2_addr, defaults.public2_addr);
    EXPECT_EQ(none.ntp_host, defaults.ntp_host);
    EXPECT_EQ(none.ntp_port, defaults.ntp_port);

    // The text mixes what the reader has to accept: a comment, an empty line, spaces around key
    // and value, a CR before the line end, and a last line without one.
    write_settings("# targets\n\n public1_host = ntp.lan \r\npublic2_addr=10.0.0.53\n"
                   "ntp_host=127.0.0.2\nntp_port=10123");
    diag_settings s = diag_current_settings();
    EXPECT_EQ(s.public1_host, "ntp.lan");
    EXPECT_EQ(s.public2_addr, "10.0.0.53");
    EXPECT_EQ(s.ntp_host, "127.0.0.2");
    EXPECT_EQ(s.ntp_port, 10123);

    write_settings("ntp_port=77\n");
    s = diag_current_settings();
    EXPECT_EQ(s.ntp_port, 77);
    EXPECT_EQ(s.ntp_host, defaults.ntp_host);
}

TEST(DiagSettings, UnusableValuesKeepTheDefault) {
    diag_settings defaults = diag_default_settings();
    tervox_test::log_capture logs;
    // Each value fails in its own way: a host that starts with a dash, a name where an address is
    // needed, an empty host, a port one above 65535, and a port that is not decimal. An unknown
    // key and a line without '=' are skipped with a warning and do not stop the reading.
    write_settings("public1_host=-c1\npublic2_addr=resolver.lan\nntp_host=\n"
                   "ntp_port=65536\nntp_port=0x7b\nspeed=fast\nno equals sign\n");
    diag_settings s = diag_current_settings();
    EXPECT_EQ(s.public1_host, defaults.public1_host);
    EXPECT_EQ(s.public2_addr, defaults.public2_addr);
    EXPECT_EQ(s.ntp_host, defaults.ntp_host);
    EXPECT_EQ(s.ntp_port, defaults.ntp_port);
    for (const char* key : {"public1_host", "public2_addr", "ntp_host", "ntp_port"})
        EXPECT_TRUE(logs.has(VPN_LOG_WARNING, std::string("diag_settings: unusable value of ") +
                                                  key + ", default kept\n"))
            << key;
    EXPECT_TRUE(logs.has(VPN_LOG_WARNING, "diag_settings: unknown key [speed]\n"));
    EXPECT_TRUE(logs.has(VPN_LOG_WARNING, "diag_settings: line without '=' skipped\n"));

    // The longest host accepted has 255 characters; one more keeps the default.
    write_settings("ntp_host=" + std::string(256, 'n') + "\n");
    EXPECT_EQ(diag_current_settings().ntp_host, defaults.ntp_host);
    write_settings("ntp_host=" + std::string(255, 'n') + "\n");
    EXPECT_EQ(diag_current_settings().ntp_host, std::string(255, 'n'));
}

}  // namespace
