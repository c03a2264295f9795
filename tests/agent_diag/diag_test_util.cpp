#include "diag_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <stdlib.h>
#include <sys/stat.h>

#include "diag_settings.h"
#include "diagnose_report.h"
#include "password_seal.h"
#include "platform/paths.h"
#include "profile.h"
#include "test_util.h"

namespace agent_diag_test {

void write_diag_settings(const loopback_targets& t) {
    std::string path = tervox_path(kDiagSettingsFile);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    tervox_test::write_file(path, "# loopback only\n"
                                  "public1_host=" + t.public1_host + "\n"
                                  "public2_addr=" + t.public2_addr + "\n"
                                  "ntp_host=" + t.ntp_host + "\n"
                                  "ntp_port=" + std::to_string(t.ntp_port) + "\n");
}

std::vector<std::string> report_lines() {
    std::string text = tervox_test::read_file(tervox_path(kDiagnoseFile));
    std::vector<std::string> lines;
    if (text.empty())
        return lines;
    EXPECT_EQ(text.back(), '\n') << "the report's last line has no LF";
    size_t start = 0;
    while (start < text.size()) {
        size_t eol = text.find('\n', start);
        if (eol == std::string::npos)
            eol = text.size();
        lines.push_back(text.substr(start, eol - start));
        start = eol + 1;
    }
    return lines;
}

void expect_lines_match(const std::vector<std::string>& lines,
                        const std::vector<std::string>& patterns) {
    EXPECT_EQ(lines.size(), patterns.size());
    for (size_t i = 0; i < lines.size() && i < patterns.size(); ++i)
        EXPECT_TRUE(tervox_test::like(lines[i], patterns[i]))
            << "line " << i + 1 << ": [" << lines[i] << "] does not match [" << patterns[i] << "]";
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    if (lines.size() != patterns.size())
        ADD_FAILURE() << "report:\n" << all;
}

std::string profile_path() {
    char fixed[512];
    snprintf(fixed, sizeof fixed, kProfilePathFormat, "tester");
    return tervox_path(fixed);
}

void write_profile(const std::string& text) {
    setenv("USER", "tester", 1);
    std::filesystem::create_directories(std::filesystem::path(profile_path()).parent_path());
    tervox_test::write_file(profile_path(), text);
}

void write_seal_key() {
    std::string path = tervox_path(kSealKeyFile);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    tervox_test::write_file(path, "000102030405060708090a0b0c0d0e0f\n");
    chmod(path.c_str(), 0600);
}

std::string sealed_value(const std::string& plain) {
    const unsigned char iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    std::string sealed = EncryptPassword(plain, iv);
    EXPECT_FALSE(sealed.empty()) << "the test seal key is missing";
    return "\"" + sealed + "\"";
}

}  // namespace agent_diag_test
