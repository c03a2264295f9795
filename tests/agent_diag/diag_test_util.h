// Shared steps of the diagnose suites: the installation's settings file
// pointed at loopback, and the report read back line by line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent_diag_test {

struct loopback_targets {
    std::string public1_host = "127.0.0.1";
    std::string public2_addr = "127.0.0.1";
    std::string ntp_host = "127.0.0.1";
    uint16_t ntp_port = 123;
};

// Writes "/usr/local/Tervox/diagnose.conf" under the test root.
void write_diag_settings(const loopback_targets& targets);

// The report's lines (each without its LF); the last line must end with LF.
std::vector<std::string> report_lines();

// Each line matches its pattern whole (tervox_test::like: '#' one digit, '*'
// any run); the counts agree.
void expect_lines_match(const std::vector<std::string>& lines,
                        const std::vector<std::string>& patterns);

// The date-time pattern of the time lines: YYYY-MM-DD hh:mm:ss.
inline constexpr const char* kDateTimePattern = "####-##-## ##:##:##";

}  // namespace agent_diag_test

namespace agent_diag_test {

// The profile of USER "tester" under the test root, with `text` as content.
void write_profile(const std::string& text);
std::string profile_path();

// The installation's seal key (a fixed test key) and a value sealed with it,
// as the profile stores it: between two mark characters.
void write_seal_key();
std::string sealed_value(const std::string& plain);

}  // namespace agent_diag_test
