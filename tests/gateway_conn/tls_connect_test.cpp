// The standard TLS connect and the flavour choice against the test gateway
// and a real openssl s_server, and the connection interface under threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "conn_sharing.h"
#include "test_gateway/client_helpers.h"
#include "test_gateway/gateway.h"
#include "test_util.h"
#include "tls_conn.h"
#include "vpn_conn.h"
#include "vpn_http.h"
#include "vpn_proxy.h"
#include "vpn_spa.h"

namespace {

using test_gateway::client_cert_mode;
using test_gateway::gateway;
using test_gateway::scenario;

class TlsConnect : public ::testing::Test {
protected:
    void SetUp() override {
        openssl_init();
        pki_ = test_gateway::make_pki(tervox_test::root() + "/pki");
        g_current_ssl_proto = 0;
        g_disable_tls_1_3_flag = 0;
        dovev_clear_spa_info();  // an earlier test's SPA session would mark the hello
    }
    void TearDown() override {
        for (auto& s : sessions_) {
            vpn_conn_release(s.get());
            X509_free(s->x509);
            EVP_PKEY_free(s->pkey);
        }
    }
    std::unique_ptr<gateway> start(scenario sc) {
        sc.pki = pki_;
        auto gw = std::make_unique<gateway>(sc);
        EXPECT_TRUE(gw->start());
        return gw;
    }
    vpn_session* session(uint16_t port, const char* host = "127.0.0.1") {
        sessions_.push_back(test_gateway::session_for(port));
        snprintf(sessions_.back()->host, sizeof sessions_.back()->host, "%s", host);
        return sessions_.back().get();
    }
    static void expect_released(const vpn_session* s) {
        EXPECT_EQ(s->sock, 0);
        EXPECT_EQ(s->ssl, nullptr);
        EXPECT_EQ(s->ctx, nullptr);
    }

    test_gateway::pki_files pki_;
    std::vector<std::unique_ptr<vpn_session>> sessions_;
};

TEST_F(TlsConnect, ConnectsAndRecordsTheGatewayCertificate) {
    auto gw = start(scenario{});
    vpn_session* s = session(gw->tcp_port());
    g_client_peer_cert_rsa_flag = 0;
    EXPECT_EQ(ssl_connect_vpn(s), 0);
    EXPECT_EQ(s->error, 0);
    EXPECT_GT(s->sock, 0);
    ASSERT_NE(s->ssl, nullptr);
    EXPECT_EQ(g_client_peer_cert_rsa_flag, 1);
    ASSERT_TRUE(gw->wait_for([](const auto& l) { return !l.connections.empty() && l.connections[0].tls_ok; }));
    // Optional mode without an SPA session sends no marked ClientHello.
    EXPECT_TRUE(gw->log().connections[0].marked_hello.empty());
}

TEST_F(TlsConnect, MarkedHelloModes) {
    auto gw = start(scenario{});
    const struct {
        const char* name;
        uint32_t flags;
        const char* cookie;
        bool with_session;
        int marker;  // -1 none, else byte 15 of the marker field
    } cases[] = {
        {"mandatory by flag", VPN_FLAG_NO_FFFFF, "", false, 0xFF},
        {"mandatory by session cookie", 0, "QZsession=ab+cd_ef12", false, 0xFF},
        {"optional, SPA session", 0, "", true, 0xFE},
        {"mandatory, SPA session", VPN_FLAG_NO_FFFFF, "", true, 0xFD},
        {"cookie without the session form", 0, "QZsession=abc", false, -1},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        dovev_clear_spa_info();
        if (c.with_session) set_spa_session("127.0.0.1", gw->tcp_port(), 1, 0x0102, 1, 2, "k");
        dovev_set_host_info("127.0.0.1", gw->tcp_port());
        vpn_session* s = session(gw->tcp_port());
        s->flags = c.flags;
        snprintf(s->cookie, sizeof s->cookie, "%s", c.cookie);
        EXPECT_EQ(ssl_connect_vpn(s), 0) << c.name;
        ++seen;
        ASSERT_TRUE(gw->wait_for([&](const auto& l) { return l.connections.size() >= seen; })) << c.name;
        std::string hello = gw->log().connections[seen - 1].marked_hello;
        if (c.marker < 0) {
            EXPECT_TRUE(hello.empty()) << c.name;
        } else {
            ASSERT_EQ(hello.size(), 82u) << c.name;
            EXPECT_EQ(static_cast<uint8_t>(hello[44 + 15]), c.marker) << c.name;
        }
        vpn_conn_release(s);
    }
}

// A sign-on connection (DUMMY_DEVICE) reaches a web application through a
// local entry: no upstream proxy, no marked ClientHello even with an SPA
// session, and none of the gateway's zero-trust values written.
TEST_F(TlsConnect, SignOnConnectionGoesStraightToItsEntry) {
    auto gw = start(scenario{});
    set_spa_session("127.0.0.1", gw->tcp_port(), 1, 0x0102, 1, 2, "k");
    dovev_set_host_info("127.0.0.1", gw->tcp_port());
    // An upstream proxy nobody listens on: taking it would fail the connect.
    ASSERT_EQ(dovev_vpn_set_proxy(1, "127.0.0.1", tervox_test::free_port(false), "", "", ""), 0);
    vpn_session* s = session(gw->tcp_port());
    s->server_type = 4;
    s->flags = VPN_FLAG_NO_FFFFF;
    EXPECT_EQ(ssl_connect_vpn(s), 0);
    dovev_vpn_set_proxy(0, nullptr, 0, nullptr, nullptr, nullptr);
    ASSERT_TRUE(gw->wait_for([](const auto& l) { return !l.connections.empty() && l.connections[0].tls_ok; }));
    EXPECT_TRUE(gw->log().connections[0].marked_hello.empty());
    EXPECT_FALSE(tervox_test::file_exists(tervox_test::state_dir() + "/csip"));
    EXPECT_FALSE(tervox_test::file_exists(tervox_test::state_dir() + "/vsite_ip"));
}

TEST_F(TlsConnect, SpaOnlyGatewayAdmitsOnlyASession) {
    scenario sc;
    sc.spa_only = true;
    auto gw = start(sc);
    dovev_set_host_info("127.0.0.1", gw->tcp_port());
    vpn_session* s = session(gw->tcp_port());
    EXPECT_EQ(ssl_connect_vpn(s), 4);
    expect_released(s);
    set_spa_session("127.0.0.1", gw->tcp_port(), 1, 0x0102, 1, 2, "k");
    s = session(gw->tcp_port());
    EXPECT_EQ(ssl_connect_vpn(s), 0);
}

TEST_F(TlsConnect, ClientCertificates) {
    scenario sc;
    sc.client_cert = client_cert_mode::required;
    // In TLS 1.3 the refusal comes after the client's Finished, with the first read.
    sc.max_version = TLS1_2_VERSION;
    auto required = start(sc);
    vpn_session* s = session(required->tcp_port());
    EXPECT_EQ(ssl_connect_vpn(s), 5);
    EXPECT_EQ(s->error, 5);
    EXPECT_EQ(g_ssl_client_cert, 1);
    expect_released(s);

    s = session(required->tcp_port());
    s->x509 = test_gateway::read_cert(pki_.client_cert);
    s->pkey = test_gateway::read_key(pki_.client_key);
    EXPECT_EQ(ssl_connect_vpn(s), 0);
    EXPECT_EQ(g_ssl_client_cert, 0);
    ASSERT_TRUE(required->wait_for([](const auto& l) {
        return l.connections.size() == 2 && l.connections[1].tls_ok;
    }));
    EXPECT_TRUE(required->log().connections[1].client_sent_cert);

    sc.client_cert = client_cert_mode::optional;
    auto optional = start(sc);
    s = session(optional->tcp_port());
    g_client_peer_cert_rsa_flag = 7;
    EXPECT_EQ(ssl_connect_vpn(s), 0);
    EXPECT_EQ(g_ssl_client_cert, 1);
    EXPECT_EQ(g_client_peer_cert_rsa_flag, 7);  // not updated after a certificate request
}

TEST_F(TlsConnect, GatewayCertificateIsCheckedWhenAsked) {
    auto gw = start(scenario{});
    const struct {
        const char* name;
        bool flag;
        std::string ca;
        const char* host;
        int result;
    } cases[] = {
        {"chain and address verify", true, pki_.ca_cert, "127.0.0.1", 0},
        {"chain and name verify", true, pki_.ca_cert, "localhost", 0},
        {"another CA", true, pki_.other_ca_cert, "127.0.0.1", 4},
        {"another name", true, pki_.ca_cert, "wrong.example", 4},
        {"another address", true, pki_.ca_cert, "127.0.0.9", 4},
        {"CA file missing", true, tervox_test::root() + "/none.pem", "127.0.0.1", 8},
        {"flag without a CA file", true, "", "127.0.0.1", 0},
        {"CA file without the flag", false, pki_.other_ca_cert, "127.0.0.1", 0},
    };
    for (const auto& c : cases) {
        vpn_session* s = session(gw->tcp_port(), c.host);
        s->flags = c.flag ? static_cast<uint32_t>(VPN_FLAG_VERIFY_SERVER) : 0u;
        snprintf(s->ca_cert_path, sizeof s->ca_cert_path, "%s", c.ca.c_str());
        EXPECT_EQ(ssl_connect_vpn(s), c.result) << c.name;
        if (c.result != 0) expect_released(s);
        vpn_conn_release(s);
    }
    // A gateway that also asks for a client certificate.
    scenario sc;
    sc.client_cert = client_cert_mode::optional;
    auto asking = start(sc);
    vpn_session* s = session(asking->tcp_port());
    s->flags = VPN_FLAG_VERIFY_SERVER;
    snprintf(s->ca_cert_path, sizeof s->ca_cert_path, "%s", pki_.other_ca_cert.c_str());
    // The chain fails before the certificate request is answered.
    EXPECT_EQ(ssl_connect_vpn(s), 4);
    expect_released(s);
}

TEST_F(TlsConnect, OldAndNewProtocolVersions) {
    scenario sc;
    sc.min_version = TLS1_VERSION;
    sc.max_version = TLS1_VERSION;
    auto tls10 = start(sc);
    vpn_session* s = session(tls10->tcp_port());
    EXPECT_EQ(ssl_connect_vpn(s), 0);  // despite the system's TLS 1.2 minimum

    sc.min_version = TLS1_3_VERSION;
    sc.max_version = TLS1_3_VERSION;
    auto tls13 = start(sc);
    s = session(tls13->tcp_port());
    EXPECT_EQ(ssl_connect_vpn(s), 0);
    g_disable_tls_1_3_flag = 1;
    s = session(tls13->tcp_port());
    EXPECT_EQ(ssl_connect_vpn(s), 4);
}

TEST_F(TlsConnect, StopDuringTheHandshakeGives41) {
    // A peer that takes the connection and never answers the ClientHello.
    test_gateway::mute_listener mute;
    ASSERT_TRUE(mute.ok());
    vpn_session* s = session(mute.port());
    std::thread stopper([s] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        __atomic_store_n(&s->manually_stop, 1u, __ATOMIC_RELAXED);
    });
    EXPECT_EQ(ssl_connect_vpn(s), 41);
    EXPECT_EQ(s->error, 41);
    expect_released(s);
    stopper.join();
}

TEST_F(TlsConnect, FlavourChoiceAndFallBack) {
    auto gw = start(scenario{});
    g_current_ssl_proto = SSL_PROTOCOL_SM2;
    vpn_session* s = session(gw->tcp_port());
    EXPECT_EQ(ssl_connect_try_all_methods(s), 0);
    EXPECT_EQ(g_current_ssl_proto, SSL_PROTOCOL_RSA);  // the fall-back that worked is kept
    EXPECT_STREQ(ssl_version_string(), "tls");

    // Both fail: the second attempt's result stands (the GM connect returns
    // the TCP connect's own code, where the standard one would give 4).
    s = session(tervox_test::free_port(false));
    int rc = ssl_connect_try_all_methods(s);
    EXPECT_EQ(rc, 81);
    EXPECT_EQ(s->error, 81);
    expect_released(s);

    s = session(gw->tcp_port());
    s->manually_stop = 1;
    EXPECT_EQ(ssl_connect_try_all_methods(s), 41);
    EXPECT_EQ(s->error, 41);
}

TEST_F(TlsConnect, CertificateCurveChoosesTheFlavour) {
    auto cert_with = [](EVP_PKEY* key) {
        X509* cert = X509_new();
        X509_set_pubkey(cert, key);
        return cert;
    };
    EVP_PKEY* sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    EVP_PKEY* p256 = EVP_EC_gen("P-256");
    X509* sm2_cert = cert_with(sm2);
    X509* p256_cert = cert_with(p256);
    EXPECT_EQ(cert_is_sm2(sm2_cert), 1);
    EXPECT_EQ(cert_is_sm2(p256_cert), 0);
    EXPECT_EQ(cert_is_sm2(nullptr), 0);

    vpn_session* s = session(tervox_test::free_port(false));
    s->x509_ext = sm2_cert;
    g_current_ssl_proto = SSL_PROTOCOL_RSA;
    ssl_connect_try_all_methods(s);
    // GM first, then the fall-back to standard also failed: GM stays first.
    EXPECT_EQ(g_current_ssl_proto, SSL_PROTOCOL_SM2);
    s->x509_ext = nullptr;
    s->x509 = p256_cert;
    ssl_connect_try_all_methods(s);
    EXPECT_EQ(g_current_ssl_proto, SSL_PROTOCOL_RSA);
    s->x509 = nullptr;
    X509_free(sm2_cert);
    X509_free(p256_cert);
    EVP_PKEY_free(sm2);
    EVP_PKEY_free(p256);
}

// The subprocess form of the test gateway fronts a real s_server that knows
// nothing of the marked ClientHello.
TEST_F(TlsConnect, RealServerBehindTheFront) {
    std::string server_log = tervox_test::root() + "/s_server.log";
    tervox_test::child_process server;
    ASSERT_TRUE(server.start({"/usr/bin/openssl", "s_server", "-www", "-accept", "127.0.0.1:0",
                              "-cert", pki_.server_cert, "-key", pki_.server_key},
                             server_log));
    uint16_t server_port = tervox_test::wait_for_accept_port(server, server_log, 5000);
    ASSERT_NE(server_port, 0) << "s_server did not listen";
    int to_front[2], from_front[2];
    ASSERT_EQ(pipe(to_front), 0);
    ASSERT_EQ(pipe(from_front), 0);
    pid_t front = fork();
    if (front == 0) {
        dup2(to_front[0], 0);
        dup2(from_front[1], 1);
        close(to_front[1]);
        close(from_front[0]);
        std::string port = std::to_string(server_port);
        execl(TEST_GATEWAY_PROGRAM, TEST_GATEWAY_PROGRAM, "--forward", port.c_str(), nullptr);
        _exit(127);
    }
    close(to_front[0]);
    close(from_front[1]);
    char line[128] = {0};
    ssize_t n = read(from_front[0], line, sizeof line - 1);
    unsigned front_port = 0, spa_port = 0;
    ASSERT_GT(n, 0);
    ASSERT_EQ(sscanf(line, "tcp_port=%u spa_port=%u", &front_port, &spa_port), 2);

    vpn_session* s = session(static_cast<uint16_t>(front_port));
    s->flags = VPN_FLAG_NO_FFFFF;
    EXPECT_EQ(ssl_connect_vpn(s), 0);
    char* page = nullptr;
    uint32_t page_len = 0;
    EXPECT_EQ(ssl_get_page_auto_malloc(s, "GET / HTTP/1.0\r\n\r\n", &page, &page_len), 0);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(std::string(page).rfind("HTTP/1.0 200 ok", 0), 0u) << page;
    free(page);

    close(to_front[1]);  // the front ends with its standard input
    waitpid(front, nullptr, 0);
    close(from_front[0]);
}

TEST_F(TlsConnect, OneReaderAndTwoWritersShareAConnection) {
    scenario sc;
    sc.echo = true;
    auto gw = start(sc);
    vpn_session* s = session(gw->tcp_port());
    ASSERT_EQ(ssl_connect_vpn(s), 0);
    conn_sharing::expect_one_reader_two_writers(static_cast<tls_conn*>(s->ssl));
}

TEST_F(TlsConnect, BatchedWritesKeepTheirOrderBesideSingleOnes) {
    scenario sc;
    sc.echo = true;
    auto gw = start(sc);
    vpn_session* s = session(gw->tcp_port());
    ASSERT_EQ(ssl_connect_vpn(s), 0);
    // A small send buffer: batches seldom leave in one send.
    int small = 4096;
    setsockopt(s->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    conn_sharing::expect_one_reader_two_writers(static_cast<tls_conn*>(s->ssl), true);
}

}  // namespace
