// Shared steps of the diagnose suites: the installation's settings file
// pointed at loopback, and the report read back line by line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_gateway/gateway.h"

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

// Everything the agent wrote to the dated log files of the state folder.
std::string agent_log_text();

// The section headers of the report ("[net]", ...), in order.
std::vector<std::string> report_sections();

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

namespace agent_diag_test {

// The SPA settings of the default profile "Work" (prefix data\3\): the
// user kSpaUser with the sealed secret and password below.
inline constexpr const char* kSpaUser = "ann";
inline constexpr const char* kSpaSecret = "Kx9-secret";
inline constexpr const char* kSpaPassword = "Pw7-secret";

struct spa_profile {
    std::string enable_spa = "true";  // the line is left out when empty
    uint16_t tcp_port = 0;            // after the ':' of spa_address
    uint16_t spa_port = 0;
    uint16_t site_port = 0;           // the site 127.0.0.1 at this port; 0: no site
};

// Writes the profile (and the seal key it needs) for USER "tester".
void write_spa_profile(const spa_profile& p);

// [spa] of a run that knocked with those settings at `spa_port`; the result
// line's value as the pattern `result`.
std::vector<std::string> spa_section(uint16_t spa_port, const std::string& result);

// The head of [net] up to the site lines, with both public probes at loopback.
std::vector<std::string> net_head(const std::string& ip, const std::string& dns);
// The site lines of 127.0.0.1 at `port`, with the patterns of the TCP, TLS
// and GM TLS figures ("#*" for a measured one).
std::vector<std::string> loopback_site(uint16_t port, const std::string& tcp,
                                       const std::string& rsa, const std::string& sm2);

// `a` followed by `b`.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b);

// A gateway on 127.0.0.1 whose SPA responder knows the secret and the
// password; TLS, GM TLS (with PKIs under the test root) when `tls`.
std::unique_ptr<test_gateway::gateway> start_spa_gateway(test_gateway::spa_mode mode,
                                                         uint32_t error_code = 0,
                                                         bool tls = false);
// The knocks a finished run sent: a marker knock of the test's own (the
// profile's user changed to "marker") comes after them, so once it is seen,
// so is every one of the run.
size_t knocks_of_run(const test_gateway::gateway& gw);
// The gateway's connections once `count` of them have ended.
std::vector<test_gateway::connection_seen> ended_connections(const test_gateway::gateway& gw,
                                                             size_t count);

// The standard TLS and GM TLS PKIs of a gateway, made under the test root.
void add_gateway_pkis(test_gateway::scenario* sc);

}  // namespace agent_diag_test
