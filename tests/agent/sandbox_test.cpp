// The layer-4 sandbox in the test process: the SPA session text into the
// store, the start record, the status messages a run of statuses sends (the
// library's start and status calls replaced), and the daemon messages byte
// for byte against the daemon double.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "agent_commands.h"
#include "daemon_double.h"
#include "daemon_messages.h"
#include "log_capture.h"
#include "test_util.h"
#include "vpn_spa.h"

namespace {

using tervox_test::DaemonDouble;

using agent_test::kStatusQuery;
using agent_test::sent_so_far;
using agent_test::status_message;

// ---- The SPA session text -----------------------------------------------------------

struct stored_spa {
    // The tests expect 0 or -1, so -2 shows a value that was never filled in.
    int rc = -2;       // dovev_get_spa_sess's result
    std::string hex;   // its 28 digits
    std::string key;   // the key text of the gateway's record
    int index = -2;    // the gateway's record
};

// The store is read back through the library's getters, which work on the current gateway, so
// dovev_set_host_info has to come first.
stored_spa stored_for_current_gateway() {
    stored_spa s;
    // Zero filling makes this an empty string when the call fails without writing, which is what
    // the cases with rc -1 compare with.
    char hex[64] = {0};
    s.rc = dovev_get_spa_sess(hex, sizeof hex);
    s.hex = hex;
    char key[33] = {0};
    // The call is told 32 while the buffer has 33 bytes, so the last byte stays zero and the text
    // is always ended.
    dovev_get_spa_sess_encrypt_key(key, 32);
    s.key = key;
    s.index = get_spa_index_id();
    return s;
}

// Empty fields are skipped, and text behind the last separator becomes the key: "1|2|K" has no
// session but key K, and "1|2|3|K|X" ends with key X. The numbers are cut to 16, 32 and 64 bits, 4
// + 8 + 16 = 28 hex digits: 65537 becomes 0001 and 4294967297 becomes 00000001. Fields that are no
// numbers leave no session value, but the key is still stored.
TEST(SetSpaSession, FieldsIntoTheCurrentGatewaysRecord) {
    // Longer than the store takes: 31 of the 40 characters come back.
    const std::string key40(40, 'k');
    const struct {
        std::string text;
        int rc;
        const char* hex;
        std::string key;
    } cases[] = {
        {"1|2|3|K", 0, "0001000000020000000000000003", "K"},
        {"||1||2||3||K||", 0, "0001000000020000000000000003", "K"},
        {"1|2|3|K|", 0, "0001000000020000000000000003", "K"},
        {"1|2|3|K|X", 0, "0001000000020000000000000003", "X"},
        {"1|2|3|K|X|", 0, "0001000000020000000000000003", "K"},  // a fifth field is dropped
        {"1|2|K", 0, "0001000000020000000000000000", "K"},
        {"65537|2|3|K", 0, "0001000000020000000000000003", "K"},
        {"258|4294967297|18446744073709551615|K", 0, "010200000001ffffffffffffffff", "K"},
        {"1|2|3|", 0, "0001000000020000000000000003", ""},
        {"1|2|3|" + key40, 0, "0001000000020000000000000003", std::string(31, 'k')},
        {"x|y|z|K", -1, "", "K"},
        {"", -1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The clearing comes before the host is set, so each case starts with an empty store and
        // its gateway gets record 0.
        dovev_clear_spa_info();
        dovev_set_host_info("192.0.2.7", 4433);
        setSPASession(c.text.c_str());
        stored_spa s = stored_for_current_gateway();
        EXPECT_EQ(s.rc, c.rc);
        EXPECT_EQ(s.hex, c.hex);
        EXPECT_EQ(s.key, c.key);
        EXPECT_EQ(s.index, 0) << "a record for the gateway, even when all is empty";
    }
    dovev_clear_spa_info();
}

TEST(SetSpaSession, LogsNoSecret) {
    dovev_clear_spa_info();
    dovev_set_host_info("192.0.2.7", 4433);
    tervox_test::log_capture log;
    setSPASession("7|123456|9876543210|SecretKey");
    std::vector<tervox_test::log_line> mine;
    // Secrets are searched in all lines, but only the lines of setSPASession are collected, since
    // other functions may log during the call.
    for (const auto& l : log.lines()) {
        EXPECT_EQ(l.message.find("SecretKey"), std::string::npos) << l.message;
        EXPECT_EQ(l.message.find("123456"), std::string::npos) << l.message;
        EXPECT_EQ(l.message.find("9876543210"), std::string::npos) << l.message;
        if (l.message.rfind("setSPASession", 0) == 0) mine.push_back(l);
    }
    // The version is logged as it is, while the random number and the session show just their
    // digit counts, 6 and 10. The key is not mentioned at all.
    EXPECT_EQ(mine, (std::vector<tervox_test::log_line>{
                        {VPN_LOG_INFO, "setSPASession:set spa session start.\n"},
                        {VPN_LOG_INFO, "setSPASession: version:7, rand:<hidden, 6 bytes>, "
                                       "sess:<hidden, 10 bytes>.\n"},
                        {VPN_LOG_INFO, "setSPASession:set spa session finish.\n"},
                    }));
    dovev_clear_spa_info();
}

// ---- The sandbox run, its library calls replaced -------------------------------------

struct fake_library {
    // The call table takes plain functions, which carry no state of their own, so the script and
    // the records are static and SetUp resets them for each test.
    static inline std::vector<int> statuses;  // read one by one; 0 once used up
    static inline size_t reads = 0;
    static inline int starts = 0;
    static inline l4vpn_para record{};
    static inline int start_result = 0;
    static inline std::string spa_at_start;  // the SPA-Session value the session would send

    static int start(l4vpn_para p) {
        ++starts;
        record = p;
        char hex[64] = {0};
        // The SPA value is read at the moment of the start. Reading it after the run could not
        // tell whether it was stored before or after the session began.
        dovev_get_spa_sess(hex, sizeof hex);
        spa_at_start = hex;
        return start_result;
    }
    // A used-up script answers 0, idle, so the polling loop ends even for a list without a 0.
    // Those extra reads are counted too.
    static int status() { return reads < statuses.size() ? statuses[reads++] : (++reads, 0); }
};

class SandboxRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // The table and the poll interval belong to the whole process. They are saved here and put
        // back in TearDown, so later tests get the real calls.
        saved_ = sandbox_call_table();
        sandbox_call_table().start_l4vpn = fake_library::start;
        sandbox_call_table().get_status = fake_library::status;
        saved_poll_ms_ = agent_timing_settings().sandbox_poll_ms;
        // One millisecond between polls keeps the scripted runs short.
        agent_timing_settings().sandbox_poll_ms = 1;
        fake_library::statuses.clear();
        fake_library::reads = 0;
        fake_library::starts = 0;
        fake_library::start_result = 0;
        memset(&fake_library::record, 0, sizeof fake_library::record);
        // The port has to be published before a run, or its messages would not find the double.
        daemon_.publish_port();
        dovev_clear_spa_info();
    }
    void TearDown() override {
        sandbox_call_table() = saved_;
        agent_timing_settings().sandbox_poll_ms = saved_poll_ms_;
        dovev_clear_spa_info();
    }

    DaemonDouble daemon_;
    sandbox_calls saved_;
    int saved_poll_ms_ = 0;
};

// Statuses 2 and 5 send 38 and status 6 sends 39, but just the first of them in a run counts: {5,
// 6, 2, 0} sends 38 once and {6, 2, 5, 0} sends 39 once. Statuses 1, 3, 4 and 7 send nothing, and
// a run that begins with 0 ends before its 2 is read.
TEST_F(SandboxRun, OneStatusMessageAtTheFirstUpStatus) {
    const struct {
        std::vector<int> statuses;
        std::vector<std::string> sent;
    } cases[] = {
        {{1, 1, 2, 2, 4, 2, 0}, {status_message(38)}},
        {{1, 6, 0}, {status_message(39)}},
        {{5, 6, 2, 0}, {status_message(38)}},
        {{6, 2, 5, 0}, {status_message(39)}},
        {{1, 3, 4, 7, 1, 0}, {}},
        {{0, 2}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (int s : c.statuses) trace += std::to_string(s) + " ";
        SCOPED_TRACE(trace);
        fake_library::statuses = c.statuses;
        fake_library::reads = 0;
        // The daemon double collects messages over all cases, so each case compares what was added
        // after this count.
        size_t before = daemon_.received().size();
        EXPECT_EQ(sandbox_connect_l4("127.0.0.1", 4433, "QZsession=c", "1|2|3|K"), 0);
        // The index of the first 0, or the list's size if there is none, as the fake then supplies
        // the 0. {1, 6, 0} gives 2 and so 3 reads; the empty list gives 0 and 1 read.
        size_t idle_at = 0;
        while (idle_at < c.statuses.size() && c.statuses[idle_at] != 0) ++idle_at;
        EXPECT_EQ(fake_library::reads, idle_at + 1) << "the run ends at the first idle";
        std::vector<std::string> sent = sent_so_far(daemon_);
        EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end()),
                  c.sent);
    }
}

TEST_F(SandboxRun, StartRecordAndGateway) {
    tervox_test::log_capture log;
    // Both texts are longer than their fields in the start record, which keeps 255 characters of
    // the host and 511 of the cookie, each with its end.
    std::string long_host(300, 'h');
    std::string long_cookie = "QZsession=" + std::string(600, 'c');
    fake_library::start_result = 25;  // a session already runs: the loop goes on regardless
    fake_library::statuses = {2, 0};
    EXPECT_EQ(sandbox_connect_l4(long_host.c_str(), 8443, long_cookie.c_str(), "1|2|3|K"), 0);
    ASSERT_EQ(fake_library::starts, 1);
    const l4vpn_para& p = fake_library::record;
    EXPECT_EQ(std::string(p.host), long_host.substr(0, 255));
    EXPECT_EQ(p.port, 8443u);
    EXPECT_EQ(std::string(p.session), long_cookie.substr(0, 511));
    // The checked fields are blanked in a copy, so the comparison with a zeroed record covers
    // whatever else the structure holds, without naming it.
    l4vpn_para rest = p;
    memset(rest.host, 0, sizeof rest.host);
    memset(rest.session, 0, sizeof rest.session);
    rest.port = 0;
    l4vpn_para zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&rest, &zero, sizeof zero), 0) << "every other field stays zero";
    EXPECT_EQ(fake_library::spa_at_start, "0001000000020000000000000003")
        << "the SPA session is stored for the gateway before the session starts";
    EXPECT_EQ(sent_so_far(daemon_), std::vector<std::string>{status_message(38)});

    // The log line shows the host uncut and the cookie's full length, 10 + 600 = 610, not the 511
    // bytes that reach the record.
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "sandbox_connect_l4: start, host:" + long_host +
                                          ", port:8443, session:<hidden, 610 bytes>.\n"));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "sandbox_connect_l4: end, ret=25.\n"));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "sandbox_connect_l4: send status to vpnd start, status=2.\n"));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "sandbox_connect_l4: break connect cause status is idle.\n"));
    // Five letters are enough to catch a part of the cookie as well as the whole.
    for (const auto& l : log.lines())
        EXPECT_EQ(l.message.find("ccccc"), std::string::npos) << l.message;
}

TEST_F(SandboxRun, APortOutsideTheRangeStartsNothing) {
    // 0 and 65536 lie just outside the range of a TCP port. The function returns 0 here too, so
    // the missing start is the sign of the refusal, not the result.
    for (int port : {0, -1, 65536, 70000}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(sandbox_connect_l4("127.0.0.1", port, "QZsession=c", "1|2|3|K"), 0);
    }
    EXPECT_EQ(fake_library::starts, 0);
    EXPECT_EQ(sent_so_far(daemon_), std::vector<std::string>{});
}

// ---- The daemon messages ------------------------------------------------------------------

TEST(DaemonMessages, DatagramsByteForByte) {
    DaemonDouble daemon;
    daemon.publish_port();
    tervox_test::log_capture log;
    SendStatusToVpnd(38);
    SendStatusToVpnd(39);
    SendActionSessToVPND();
    // The session notice has the same form as a status message, with 105 as its status.
    EXPECT_EQ(sent_so_far(daemon), (std::vector<std::string>{status_message(38), status_message(39),
                                                             status_message(105)}));
    EXPECT_TRUE(log.has(VPN_LOG_INFO,
                        "SendStatusToVpnd: Start................................., status=38.\n"));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "SendStatusToVpnd: finish.................................\n"));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "SendActionSessToVPND: Start...\n"));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "SendActionSessToVPND: finish...\n"));
}

TEST(DaemonMessages, StatusQueryCountsAnyAnswer) {
    DaemonDouble daemon;
    daemon.publish_port();
    // The flag tells whether the answer comes from another port than the daemon's. The text does
    // not matter: "anything" already counts as an answer.
    daemon.answer({{"anything", false}});
    EXPECT_EQ(GetStatus(), 0);
    daemon.answer({{"from elsewhere", true}});
    EXPECT_EQ(GetStatus(), 86) << "only the daemon's own port answers";
    // With no answers set the daemon stays silent, which gives the same 86 as an answer from a
    // foreign port.
    daemon.answer({});
    tervox_test::log_capture log;
    EXPECT_EQ(GetStatus(), 86);
    EXPECT_TRUE(log.has(VPN_LOG_ERROR, "GetStatus: ipc client send VpnStatus msg failed!\n"));
    // Each of the three calls sent one query, whether or not it was answered.
    EXPECT_EQ(sent_so_far(daemon), (std::vector<std::string>(3, kStatusQuery)));
}

}  // namespace
