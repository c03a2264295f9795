// The GM TLS connect against the test gateway: certificate files in their
// slots, the cipher lists offered, the flavour choice and its fall-back, the
// check of the gateway's certificate and the tunnel-stage USB-key monitors.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "conn_sharing.h"
#include "gm_fixture.h"
#include "log_capture.h"
#include "osal.h"
#include "vpn_http.h"
#include "vpn_skf.h"
#include "vpn_spa.h"

namespace {

using gm_fixture::kEccSm4Sm3;
using gm_fixture::kEcdheSm4Sm3;
using gm_fixture::kGmRecordVersion;
using test_gateway::client_cert_mode;
using test_gateway::gateway_ca;
using test_gateway::scenario;

class GmConnect : public gm_fixture::GatewayTest {};

TEST_F(GmConnect, CertificateFilesReachTheirSlots) {
    std::string enc = cert_fixtures::write_pfx(
        "enc.p12", {gm_.client.enc_cert, gm_.client.enc_key, {gm_.ca_cert}, "enc-pw", true});
    std::string sign = cert_fixtures::write_pfx(
        "sign.p12", {gm_.client.sign_cert, gm_.client.sign_key, {}, "sign-pw", true});
    auto gw = start(both_flavours(client_cert_mode::required));
    const struct {
        const char* name;
        std::string paths;
        std::string passwords;
        std::string enc_cert;   // what the gateway sees in each slot (PEM)
        std::string sign_cert;
    } cases[] = {
        {"two files", enc + "|" + sign, "enc-pw|!@#|sign-pw", gm_.client.enc_cert, gm_.client.sign_cert},
        {"one SM2 pair", sign, "sign-pw", gm_.client.sign_cert, gm_.client.sign_cert},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        vpn_session* s = session(gw->tcp_port());
        set_files(s, c.paths, c.passwords);
        ASSERT_EQ(parse_session_cert_file(s), 0) << c.name;
        g_current_ssl_proto = SSL_PROTOCOL_RSA;
        EXPECT_EQ(ssl_connect_try_all_methods(s), 0) << c.name;
        EXPECT_EQ(g_current_ssl_proto, SSL_PROTOCOL_SM2) << c.name;
        auto conn = connection(*gw, seen++);
        EXPECT_TRUE(conn.gm) << c.name;
        ASSERT_TRUE(conn.tls_ok) << c.name;
        EXPECT_EQ(conn.client_cert, cert_fixtures::cert_der(c.enc_cert)) << c.name;
        EXPECT_EQ(conn.client_sign_cert, cert_fixtures::cert_der(c.sign_cert)) << c.name;
        EXPECT_EQ(without_scsv(conn.offered_suites), (std::vector<uint16_t>{kEcdheSm4Sm3, kEccSm4Sm3}))
            << c.name;
        EXPECT_EQ(conn.cipher, "ECDHE-SM4-SM3") << c.name;
        vpn_conn_release(s);
    }
}

TEST_F(GmConnect, PasswordPromptAndBytesInMemory) {
    std::string sign = cert_fixtures::write_pfx(
        "sign.p12", {gm_.client.sign_cert, gm_.client.sign_key, {}, "sign-pw", true});
    auto gw = start(both_flavours(client_cert_mode::required));

    vpn_session* s = session(gw->tcp_port());
    set_files(s, sign, "stale");
    cert_fixtures::set_password_answers({{0, "also wrong"}, {0, "sign-pw"}});
    ASSERT_EQ(parse_session_cert_file(s), 0);
    EXPECT_EQ(cert_fixtures::password_events(), 2);
    EXPECT_EQ(ssl_connect_try_all_methods(s), 0);
    EXPECT_EQ(connection(*gw, 0).client_sign_cert, cert_fixtures::cert_der(gm_.client.sign_cert));

    std::string bytes = cert_fixtures::pfx_bytes(
        {gm_.client.sign_cert, gm_.client.sign_key, {}, "mem-pw", true});
    s = session(gw->tcp_port());
    s->cert_data = reinterpret_cast<unsigned char*>(bytes.data());
    s->cert_data_len = static_cast<uint32_t>(bytes.size());
    set_files(s, "", "mem-pw");
    ASSERT_EQ(parse_session_cert_file(s), 0);
    EXPECT_EQ(ssl_connect_try_all_methods(s), 0);
    EXPECT_EQ(connection(*gw, 1).client_cert, cert_fixtures::cert_der(gm_.client.sign_cert));
    s->cert_data = nullptr;
    s->cert_data_len = 0;
}

TEST_F(GmConnect, StandardFilesStayOnStandardTls) {
    cert_fixtures::rsa_client rsa = cert_fixtures::make_rsa_client(pki_);
    std::string rsa_p12 = cert_fixtures::write_pfx("rsa.p12", {rsa.cert, rsa.key, {}, "pw"});
    std::string ec_p12 = cert_fixtures::write_pfx("ec.p12", {pki_.client_cert, pki_.client_key, {}, "pw"});
    auto gw = start(both_flavours(client_cert_mode::required));
    const struct {
        const char* name;
        std::string file;
        std::string cert;
    } cases[] = {{"RSA", rsa_p12, rsa.cert}, {"EC P-256", ec_p12, pki_.client_cert}};
    size_t seen = 0;
    for (const auto& c : cases) {
        vpn_session* s = session(gw->tcp_port());
        set_files(s, c.file, "pw");
        ASSERT_EQ(parse_session_cert_file(s), 0) << c.name;
        g_current_ssl_proto = SSL_PROTOCOL_SM2;
        EXPECT_EQ(ssl_connect_try_all_methods(s), 0) << c.name;
        EXPECT_EQ(g_current_ssl_proto, SSL_PROTOCOL_RSA) << c.name;
        auto conn = connection(*gw, seen++);
        EXPECT_FALSE(conn.gm) << c.name;
        EXPECT_NE(conn.hello_record_version, kGmRecordVersion) << c.name;
        EXPECT_EQ(conn.client_cert, cert_fixtures::cert_der(c.cert)) << c.name;
        vpn_conn_release(s);
    }
}

TEST_F(GmConnect, FirstFlavourFallBackAndWhatIsRemembered) {
    std::string sign = cert_fixtures::write_pfx(
        "sign.p12", {gm_.client.sign_cert, gm_.client.sign_key, {}, "pw", true});
    scenario standard_only;
    auto standard_gw = start(standard_only);
    scenario gm_only = both_flavours();
    gm_only.standard_tls = false;
    auto gm_gw = start(gm_only);

    // An SM2 certificate tries GM first; without GM the fall-back is kept.
    vpn_session* s = session(standard_gw->tcp_port());
    set_files(s, sign, "pw");
    ASSERT_EQ(parse_session_cert_file(s), 0);
    EXPECT_EQ(ssl_connect_try_all_methods(s), 0);
    EXPECT_EQ(connection(*standard_gw, 0).hello_record_version, kGmRecordVersion);
    EXPECT_TRUE(connection(*standard_gw, 1).tls_ok);
    EXPECT_EQ(g_current_ssl_proto, SSL_PROTOCOL_RSA);

    // No certificate: the remembered flavour first, then the other, which stays.
    s = session(gm_gw->tcp_port());
    EXPECT_EQ(ssl_connect_try_all_methods(s), 0);
    EXPECT_EQ(g_current_ssl_proto, SSL_PROTOCOL_SM2);
    EXPECT_FALSE(connection(*gm_gw, 0).tls_ok);
    EXPECT_TRUE(connection(*gm_gw, 1).gm);
    EXPECT_STREQ(ssl_version_string(), "sm2");
    s = session(gm_gw->tcp_port());
    EXPECT_EQ(ssl_connect_try_all_methods(s), 0);
    auto conn = connection(*gm_gw, 2);
    EXPECT_TRUE(conn.gm && conn.tls_ok);
    EXPECT_EQ(gm_gw->log().connections.size(), 3u);  // no standard attempt before it
}

TEST_F(GmConnect, BothFlavoursFailTheSecondDecides) {
    // Standard TLS wants a certificate (5); GM TLS is not spoken (4).
    scenario sc;
    sc.client_cert = client_cert_mode::required;
    sc.max_version = TLS1_2_VERSION;
    auto gw = start(sc);
    const struct {
        int first;
        int result;
    } cases[] = {{SSL_PROTOCOL_SM2, 5}, {SSL_PROTOCOL_RSA, 4}};
    for (const auto& c : cases) {
        g_current_ssl_proto = c.first;
        vpn_session* s = session(gw->tcp_port());
        EXPECT_EQ(ssl_connect_try_all_methods(s), c.result) << c.first;
        EXPECT_EQ(s->error, c.result) << c.first;
        EXPECT_EQ(g_current_ssl_proto, c.first);
        expect_released(s);
    }
}

TEST_F(GmConnect, CipherListsAndTheMandatoryHello) {
    std::string sign = cert_fixtures::write_pfx(
        "sign.p12", {gm_.client.sign_cert, gm_.client.sign_key, {}, "pw", true});
    auto gw = start(both_flavours(client_cert_mode::optional));
    const struct {
        const char* name;
        bool with_certs;
        uint32_t flags;
        std::vector<uint16_t> offered;
        bool cert_sent;
    } cases[] = {
        {"no certificates", false, 0, {kEccSm4Sm3}, false},
        {"certificate files", true, 0, {kEcdheSm4Sm3, kEccSm4Sm3}, true},
        // The USB-key step answers for such sessions: the files stay out.
        {"VPN_FLAG_NO_FFFFF", true, VPN_FLAG_NO_FFFFF, {kEccSm4Sm3}, false},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        dovev_clear_spa_info();
        vpn_session* s = session(gw->tcp_port());
        s->flags = c.flags;
        if (c.with_certs) {
            set_files(s, sign, "pw");
            ASSERT_EQ(parse_session_cert_file(s), 0) << c.name;
        }
        EXPECT_EQ(ssl_connect_vpn_sm2(s), 0) << c.name;
        auto conn = connection(*gw, seen++);
        EXPECT_EQ(without_scsv(conn.offered_suites), c.offered) << c.name;
        EXPECT_EQ(conn.client_sent_cert, c.cert_sent) << c.name;
        // Only the mandatory mode sends a marked hello without an SPA session.
        if (c.flags & VPN_FLAG_NO_FFFFF) {
            ASSERT_EQ(conn.marked_hello.size(), 82u) << c.name;
            EXPECT_EQ(conn.marked_hello.substr(1, 2), std::string("\x01\x01", 2)) << c.name;
        } else {
            EXPECT_TRUE(conn.marked_hello.empty()) << c.name;
        }
        vpn_conn_release(s);
    }
}

TEST_F(GmConnect, GatewayCertificateIsCheckedWhenAsked) {
    auto main_gw = start(both_flavours());
    scenario other = both_flavours();
    other.server_ca = gateway_ca::other;
    auto other_gw = start(other);
    const struct {
        const char* name;
        bool flag;
        std::string ca;
        const char* host;
        bool other_ca;
        int result;
    } cases[] = {
        {"chain and address verify", true, gm_.ca_cert, "127.0.0.1", false, 0},
        {"chain and name verify", true, gm_.ca_cert, "localhost", false, 0},
        {"gateway from another CA", true, gm_.ca_cert, "127.0.0.1", true, 4},
        {"another name", true, gm_.ca_cert, "wrong.example", false, 4},
        {"another address", true, gm_.ca_cert, "127.0.0.9", false, 4},
        {"CA file missing", true, tervox_test::root() + "/none.pem", "127.0.0.1", false, 8},
        {"flag without a CA file", true, "", "127.0.0.1", true, 0},
        {"CA file without the flag", false, gm_.ca_cert, "wrong.example", true, 0},
    };
    for (const auto& c : cases) {
        vpn_session* s = session(c.other_ca ? other_gw->tcp_port() : main_gw->tcp_port(), c.host);
        s->flags = c.flag ? static_cast<uint32_t>(VPN_FLAG_VERIFY_SERVER) : 0u;
        snprintf(s->ca_cert_path, sizeof s->ca_cert_path, "%s", c.ca.c_str());
        EXPECT_EQ(ssl_connect_vpn_sm2(s), c.result) << c.name;
        EXPECT_EQ(s->error, c.result) << c.name;
        if (c.result != 0) expect_released(s);
        vpn_conn_release(s);
    }
}

TEST_F(GmConnect, CertificateRequests) {
    auto required = start(both_flavours(client_cert_mode::required));
    vpn_session* s = session(required->tcp_port());
    EXPECT_EQ(ssl_connect_vpn_sm2(s), 5);
    EXPECT_EQ(s->error, 5);
    EXPECT_EQ(g_ssl_client_cert, 1);
    expect_released(s);

    auto optional = start(both_flavours(client_cert_mode::optional));
    s = session(optional->tcp_port());
    g_client_peer_cert_sm2_flag = 7;
    EXPECT_EQ(ssl_connect_vpn_sm2(s), 0);
    EXPECT_EQ(g_ssl_client_cert, 1);
    EXPECT_EQ(g_client_peer_cert_sm2_flag, 7);  // not updated after a certificate request

    auto none = start(both_flavours());
    s = session(none->tcp_port());
    EXPECT_EQ(ssl_connect_vpn_sm2(s), 0);
    EXPECT_EQ(g_ssl_client_cert, 0);
    EXPECT_EQ(g_client_peer_cert_sm2_flag, 2);
}

TEST_F(GmConnect, StopDuringTheHandshakeGives41) {
    // A peer that takes the connection and never answers the ClientHello.
    test_gateway::mute_listener mute;
    ASSERT_TRUE(mute.ok());
    vpn_session* s = session(mute.port());
    std::thread stopper([s] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        vpn_session_request_stop(s);
    });
    EXPECT_EQ(ssl_connect_vpn_sm2(s), 41);
    EXPECT_EQ(s->error, 41);
    expect_released(s);
    stopper.join();
}

TEST_F(GmConnect, RequestsAndSharedUseOverGmTls) {
    auto gw = start(both_flavours());
    vpn_session* s = session(gw->tcp_port());
    ASSERT_EQ(ssl_connect_vpn_sm2(s), 0);
    char* page = nullptr;
    uint32_t page_len = 0;
    EXPECT_EQ(ssl_get_page_auto_malloc(s, "GET /anything HTTP/1.1\r\nHost: gw\r\n\r\n", &page,
                                       &page_len),
              0);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(std::string(page, page_len), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    free(page);
    ASSERT_EQ(connection(*gw, 0).requests.size(), 1u);

    scenario echo = both_flavours();
    echo.echo = true;
    auto echo_gw = start(echo);
    s = session(echo_gw->tcp_port());
    ASSERT_EQ(ssl_connect_vpn_sm2(s), 0);
    conn_sharing::expect_one_reader_two_writers(static_cast<tls_conn*>(s->ssl));
    // GM writes a batch message by message, in the same order.
    s = session(echo_gw->tcp_port());
    ASSERT_EQ(ssl_connect_vpn_sm2(s), 0);
    conn_sharing::expect_one_reader_two_writers(static_cast<tls_conn*>(s->ssl), true);
}

TEST_F(GmConnect, OneUsbKeyMonitorPerTunnelStage) {
    auto gw = start(both_flavours());
    // Long enough for a reconnect while the monitor still waits to read its record.
    skf_settings_get().tunnel_monitor_delay_ms = 500;
    const std::string started = "thread_skf_monitor: the thread is idle, start the thread.\n";
    const std::string refused = "thread_skf_monitor: the thread is running, no need start thread again.\n";
    const struct {
        const char* name;
        uint32_t flag;
        skf_monitor_info* info;
        thrd_t* thread;
    } cases[] = {
        {"layer 3", VPN_FLAG_DAEMON_L3, &g_skf_monitor_info_l3vpn, &g_skf_monitor_thread_l3vpn},
        {"layer 4", VPN_FLAG_L4_SESSION, &g_skf_monitor_info_l4vpn, &g_skf_monitor_thread_l4vpn},
    };
    for (const auto& c : cases) {
        tervox_test::log_capture log;
        auto connect = [&] {
            vpn_session* s = session(gw->tcp_port());
            s->flags = c.flag;
            EXPECT_EQ(ssl_connect_vpn_sm2(s), 0) << c.name;
            vpn_conn_release(s);
        };
        auto count = [&](const std::string& line) {
            int n = 0;
            for (const auto& l : log.lines()) n += l.message == line;
            return n;
        };
        auto record_key = [&] {
            snprintf(c.info->dev_name, sizeof c.info->dev_name, "key-1");
            // A driver that cannot load: the monitor ends once it reads its record.
            snprintf(c.info->driver_name, sizeof c.info->driver_name, "%s/none.so",
                     tervox_test::root().c_str());
        };
        *c.info = {};
        connect();  // no key recorded: nothing to watch
        EXPECT_TRUE(thrd_is_null(*c.thread)) << c.name;
        record_key();
        connect();
        connect();  // a reconnect while the monitor runs
        EXPECT_EQ(count(started), 1) << c.name;
        EXPECT_EQ(count(refused), 1) << c.name;
        EXPECT_EQ(thrd_timedjoin(c.thread, 5), 0) << c.name;
        EXPECT_EQ(c.info->dev_name[0], '\0') << c.name;  // the monitor cleared its record
        record_key();
        connect();  // the monitor ended: a new one may start
        EXPECT_EQ(count(started), 2) << c.name;
        EXPECT_EQ(thrd_timedjoin(c.thread, 5), 0) << c.name;
    }
}


}  // namespace
