// The gateway certificate checks against a real openssl s_server (behind the
// test gateway's relay front, which takes the marked ClientHello first) and
// the test gateway's GM TLS.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include "dovev_vpn.h"
#include "test_gateway/gateway.h"
#include "test_gateway/pki.h"
#include "test_util.h"
#include "vpn_conn.h"
#include "vpn_globals.h"

namespace {

// Both start helpers end in start(), which hands each gateway both key sets, so the scenario's
// fields decide what it speaks. The gateways stay in gateways_ until the fixture is destroyed,
// which lets one test talk to a standard and a GM gateway side by side.
class PeerCertChecks : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = test_gateway::make_pki(tervox_test::root() + "/pki");
        gm_ = test_gateway::make_gm_pki(tervox_test::root() + "/gm_pki");
        // The remembered answers are process-wide and outlive a test. Without this reset, the
        // checks made before a connect could see what an earlier test found.
        g_client_peer_cert_rsa_flag = 0;
        g_client_peer_cert_sm2_flag = 0;
    }
    // s_server with the standard gateway certificate, and the relay in front of it.
    uint16_t start_standard() {
        std::string log = tervox_test::root() + "/s_server.log";
        // Port 0 lets the system pick a free port, so the real number has to be read from the
        // server's log before the relay can be pointed at it.
        server_.start({"/usr/bin/openssl", "s_server", "-www", "-accept", "127.0.0.1:0", "-cert",
                       pki_.server_cert, "-key", pki_.server_key},
                      log);
        uint16_t port = tervox_test::wait_for_accept_port(server_, log, 5000);
        // A function that returns a value can't use ASSERT_NE, so a failed start is reported here
        // and the test runs on with port 0.
        EXPECT_NE(port, 0) << "s_server did not listen";
        test_gateway::scenario front;
        front.forward_port = port;
        return start(front);
    }
    uint16_t start_gm() {
        test_gateway::scenario sc;
        sc.standard_tls = false;
        sc.gm_tls = true;
        return start(sc);
    }
    uint16_t start(test_gateway::scenario sc) {
        sc.pki = pki_;
        sc.gm_pki = gm_;
        gateways_.push_back(std::make_unique<test_gateway::gateway>(sc));
        EXPECT_TRUE(gateways_.back()->start());
        return gateways_.back()->tcp_port();
    }

    test_gateway::pki_files pki_;
    test_gateway::gm_pki_files gm_;
    std::vector<std::unique_ptr<test_gateway::gateway>> gateways_;
    tervox_test::child_process server_;
};

TEST_F(PeerCertChecks, VerifyServerCertificate) {
    uint16_t standard = start_standard();
    uint16_t gm = start_gm();
    const int unknown_issuer = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    // The results come from different stages: -1 for arguments refused up front, 97 for the
    // missing CA file, 98 for a failed connect, otherwise the verification result, with 0 for
    // success. The port is an int so that 65536 reaches the call as it is; a uint16_t would wrap
    // it to 0 and repeat the case above.
    const struct {
        const char* name;
        const char* host;
        int port;
        std::string ca;
        int is_sm2;
        int result;
    } cases[] = {
        {"standard, the gateway's CA", "127.0.0.1", standard, pki_.ca_cert, 0, 0},
        {"standard, another CA", "127.0.0.1", standard, pki_.other_ca_cert, 0, unknown_issuer},
        {"GM, the gateway's CA", "127.0.0.1", gm, gm_.ca_cert, 1, 0},
        {"GM, another CA", "127.0.0.1", gm, gm_.other_ca_cert, 1, unknown_issuer},
        {"a CA file that is missing", "127.0.0.1", standard, tervox_test::root() + "/none.pem", 0, 97},
        {"nobody listens", "127.0.0.1", tervox_test::free_port(false), pki_.ca_cert, 0, 98},
        {"port 0", "127.0.0.1", 0, pki_.ca_cert, 0, -1},
        {"port 65536", "127.0.0.1", 65536, pki_.ca_cert, 0, -1},
        {"no host", nullptr, standard, pki_.ca_cert, 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dovev_verify_server_cert2(c.host, c.port, c.ca.c_str(), c.is_sm2, 1), c.result)
            << c.name;
    // No CA file: nothing verifies.
    EXPECT_EQ(dovev_verify_server_cert2("127.0.0.1", standard, nullptr, 0, 1), unknown_issuer);
}

TEST_F(PeerCertChecks, VerifyAgainstTheSessionsGateway) {
    uint16_t standard = start_standard();
    // With a null host this call takes the gateway from current_session.host, whereas
    // dovev_verify_server_cert2 answers -1 for one. The session therefore has to be filled before
    // the first check.
    memset(&current_session, 0, sizeof current_session);
    snprintf(current_session.host, sizeof current_session.host, "127.0.0.1");
    EXPECT_EQ(dovev_verify_server_cert(nullptr, standard, pki_.ca_cert.c_str()), 0);
    EXPECT_NE(dovev_verify_server_cert(nullptr, standard, pki_.other_ca_cert.c_str()), 0);
    EXPECT_NE(dovev_verify_server_cert("127.0.0.1", tervox_test::free_port(false),
                                       pki_.ca_cert.c_str()),
              0);
}

TEST_F(PeerCertChecks, PeerCertificateTypeAndTheRememberedAnswer) {
    // Before any connect the remembered answers are 0.
    EXPECT_EQ(dovev_get_peer_certificate_type("", 443, 2, 0, 0), 0);
    EXPECT_EQ(dovev_get_peer_certificate_type(nullptr, 443, 1, 0, 0), 0);
    uint16_t standard = start_standard();
    uint16_t gm = start_gm();
    // The third argument picks the kind of connect, 1 for standard and 2 for GM, and the same
    // number comes back when that connect shows a certificate. The order of these two calls
    // matters to the remembered answers checked next.
    EXPECT_EQ(dovev_get_peer_certificate_type("127.0.0.1", standard, 1, 1, 0), 1);
    EXPECT_EQ(dovev_get_peer_certificate_type("127.0.0.1", gm, 2, 0, 1), 2);
    // From memory: the last call cleared the standard answer and found the GM one.
    EXPECT_EQ(dovev_get_peer_certificate_type("127.0.0.1", 0, 2, 0, 0), 2);
    // An empty host leads to the remembered answer even though the port has a live listener. A
    // fresh connect there would have given 1.
    EXPECT_EQ(dovev_get_peer_certificate_type("", standard, 1, 0, 0), 0);
    // A gateway without GM TLS shows no certificate on the GM connect.
    EXPECT_EQ(dovev_get_peer_certificate_type("127.0.0.1", standard, 2, 0, 0), 0);
    EXPECT_EQ(dovev_get_peer_certificate_type("127.0.0.1", tervox_test::free_port(false), 1, 0, 0),
              0);
}

}  // namespace
