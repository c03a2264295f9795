/*
 * Sets up the input of a diagnose run in the test's own root, starts the gateway it talks to, and
 * cuts the report into lines or builds the lines expected in it. The SPA profile, the gateway and
 * the expected [spa] section use the same user, secret and password constants, so the three agree
 * without being passed around. A test writes the settings and the profile first, then runs the
 * diagnosis, and then compares the report or counts what the gateway saw. Counting knocks rewrites
 * the profile, so it belongs after the run.
 */
#include "diag_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <stdlib.h>
#include <sys/stat.h>

#include "diag_settings.h"
#include "diagnose_report.h"
#include "password_seal.h"
#include "platform/paths.h"
#include "profile.h"
#include "test_gateway/pki.h"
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
    // An empty report gives no lines, and back() below needs at least one character.
    if (text.empty())
        return lines;
    EXPECT_EQ(text.back(), '\n') << "the report's last line has no LF";
    size_t start = 0;
    while (start < text.size()) {
        size_t eol = text.find('\n', start);
        // A last line without its LF is reported above but still returned, so the comparison can
        // show it. Blank lines are kept as empty strings: "a\n\nb\n" gives three lines.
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
    // Just the common length is walked, so a missing or extra line can't run past either list. The
    // whole report is added when the sizes differ, as one shifted line makes all the later
    // mismatches hard to read.
    for (size_t i = 0; i < lines.size() && i < patterns.size(); ++i)
        EXPECT_TRUE(tervox_test::like(lines[i], patterns[i]))
            << "line " << i + 1 << ": [" << lines[i] << "] does not match [" << patterns[i] << "]";
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    if (lines.size() != patterns.size())
        ADD_FAILURE() << "report:\n" << all;
}

std::string agent_log_text() {
    std::string text;
    // The directory is read in no fixed order, so the text is good for searching but says nothing
    // about the order of lines from different files.
    for (const auto& entry : std::filesystem::directory_iterator(tervox_test::state_dir()))
        if (entry.path().extension() == ".log")
            text += tervox_test::read_file(entry.path());
    return text;
}

std::vector<std::string> report_sections() {
    std::vector<std::string> headers;
    for (const std::string& line : report_lines())
        if (!line.empty() && line.front() == '[')
            headers.push_back(line);
    return headers;
}

// The user in this path must be the one write_profile puts into USER, or the profile would lie
// where the code for that user does not look.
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
    // The key file gets access for its owner alone.
    chmod(path.c_str(), 0600);
}

std::string sealed_value(const std::string& plain) {
    // A fixed IV makes the sealed value the same on each run for the same text and key. The key
    // file must exist before this call, or the result is empty and the check below reports it.
    const unsigned char iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    std::string sealed = EncryptPassword(plain, iv);
    EXPECT_FALSE(sealed.empty()) << "the test seal key is missing";
    return "\"" + sealed + "\"";
}

// The key is written first because the values below are sealed with it. The default profile Work
// has number 3 and there is no number 2, so code that takes the first entry, or counts entries
// instead of reading their numbers, ends up with the wrong profile.
void write_spa_profile(const spa_profile& p) {
    write_seal_key();
    std::string text = "default_profile=Work\ndata\\1\\name=Home\ndata\\3\\name=Work\n";
    auto line = [&](const std::string& key, const std::string& value) {
        text += "data\\3\\" + key + "=" + value + "\n";
    };
    // An empty value leaves the key out altogether, which is a different case from writing it as
    // false.
    if (!p.enable_spa.empty())
        line("enable_spa", p.enable_spa);
    line("spa_address", "127.0.0.1:" + std::to_string(p.tcp_port));
    line("spa_port", std::to_string(p.spa_port));
    line("spa_username", kSpaUser);
    line("spa_share_password", sealed_value(kSpaSecret));
    line("spa_password", sealed_value(kSpaPassword));
    // Port 0 stands for a profile without a site, so neither host nor port is written.
    if (p.site_port != 0) {
        line("host", "127.0.0.1");
        line("port", std::to_string(p.site_port));
    }
    write_profile(text);
}

// The report shows the lengths of the two secrets, not their text, so the expected lines are
// worked out from the constants.
std::vector<std::string> spa_section(uint16_t spa_port, const std::string& result) {
    return {"[spa]",
            "enable_spa=true",
            "host=127.0.0.1",
            std::string("spa_username=") + kSpaUser,
            "spa_pwd_len=" + std::to_string(strlen(kSpaPassword)),
            "share_pwd_len=" + std::to_string(strlen(kSpaSecret)),
            "spa_port=" + std::to_string(spa_port),
            "spa_result=" + result};
}

std::vector<std::string> net_head(const std::string& ip, const std::string& dns) {
    return {"[net]",
            "ip=\"" + ip + "\"",
            "dns=\"" + dns + "\"",
            "public1addr=127.0.0.1",
            "public1ip=\"127.0.0.1;\"",
            "public1latency=#*",
            "public2addr=127.0.0.1",
            "public2latency=#*"};
}

// The lines are in the order of the report: address count, ping, TCP, then the two TLS kinds. The
// three times are patterns given by the caller, so a failed step can be expected as well as a
// measured one.
std::vector<std::string> loopback_site(uint16_t port, const std::string& tcp,
                                       const std::string& rsa, const std::string& sm2) {
    return {"site-host=127.0.0.1:" + std::to_string(port), "site-ip-count=1",
            "icmp-ip1=127.0.0.1(#*ms)",                    "tcp-ip1=127.0.0.1(" + tcp + "ms)",
            "rsa-ip1=127.0.0.1(" + rsa + "ms)",            "sm2-ip1=127.0.0.1(" + sm2 + "ms)"};
}

// The first list is taken by value and extended, so the caller's own list stays as it is and calls
// can be nested to chain sections.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Counts the knocks of a finished run without guessing how long to wait for late ones. It sends
// one more knock under the user "marker" and waits until the gateway has logged that as its last,
// then leaves it out of the count: two knocks of the run and the marker make 3 - 1 = 2.
size_t knocks_of_run(const test_gateway::gateway& gw) {
    std::string profile = tervox_test::read_file(profile_path());
    std::string user = std::string("spa_username=") + kSpaUser + "\n";
    size_t at = profile.find(user);
    EXPECT_NE(at, std::string::npos) << "no profile of write_spa_profile";
    if (at == std::string::npos)
        return 0;
    // The profile keeps the marker user afterwards, so a test that runs again has to write its
    // profile again.
    write_profile(profile.replace(at, user.size(), "spa_username=marker\n"));
    get_spa_info();
    EXPECT_TRUE(gw.wait_for([](const test_gateway::gateway_log& log) {
        return !log.knocks.empty() && log.knocks.back().user == "marker";
    }));
    return gw.log().knocks.size() - 1;
}

// Waits until at least count connections have ended, then returns all that were seen, including
// those still open. Without the wait a test could read a record the gateway has not finished.
std::vector<test_gateway::connection_seen> ended_connections(const test_gateway::gateway& gw,
                                                             size_t count) {
    EXPECT_TRUE(gw.wait_for([&](const test_gateway::gateway_log& log) {
        size_t ended = 0;
        for (const auto& c : log.connections)
            ended += c.ended ? 1 : 0;
        return ended >= count;
    })) << "the gateway's connections did not end";
    return gw.log().connections;
}

// The two sets of certificates go into separate directories, so neither overwrites the other's
// files.
void add_gateway_pkis(test_gateway::scenario* sc) {
    sc->pki = test_gateway::make_pki(tervox_test::root() + "/pki");
    sc->gm_pki = test_gateway::make_gm_pki(tervox_test::root() + "/gm_pki");
}

std::unique_ptr<test_gateway::gateway> start_spa_gateway(test_gateway::spa_mode mode,
                                                         uint32_t error_code, bool tls) {
    test_gateway::scenario sc;
    sc.tls = tls;
    // Without TLS the gateway needs no certificates, and making both sets is skipped.
    if (tls) {
        sc.gm_tls = true;
        add_gateway_pkis(&sc);
    }
    sc.spa.enabled = true;
    sc.spa.mode = mode;
    sc.spa.error_code = error_code;
    sc.spa.secret = kSpaSecret;
    sc.spa.password = kSpaPassword;
    auto gw = std::make_unique<test_gateway::gateway>(sc);
    EXPECT_TRUE(gw->start());
    return gw;
}

}  // namespace agent_diag_test
