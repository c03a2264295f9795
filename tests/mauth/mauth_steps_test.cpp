// The mobile-authentication steps over a scripted libquil: the protocol
// retry, registration, the certificate, the channel's connect retries, one
// exchange, and the release modes.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "test_util.h"
#include "vpn_aaa.h"
#include "vpn_mauth.h"
#include "vpn_spa.h"

namespace {

// What the scripted library answers and what it was given.
struct script {
    std::vector<int> mauth_new_results;  // by call; the last repeats; none: 0
    int device_status = 0;
    int register_result = 0;
    int cert_status = 0;
    int download_result = 0;
    std::vector<int> connect_results;  // by call; the last repeats; none: 0
    std::vector<std::string> reads;    // one piece per read; then the channel is closed
    std::vector<int> write_limits;     // bytes each write takes (-2: want write once)

    std::vector<quil_mauth_config> configs;
    std::vector<std::string> stores, cas, imeis, header_vals, appids, secrets;
    std::vector<std::string> registered, download_pins;
    std::vector<int> net_kinds;
    std::vector<std::string> net_cas;
    std::vector<bool> net_session_ids;
    int connect_calls = 0;
    std::string written;
    size_t read_at = 0;
    size_t write_at = 0;
    int inits = 0, cleanups = 0, mauth_frees = 0, net_frees = 0;
};
script g;

quil_mauth* const kObject = reinterpret_cast<quil_mauth*>(0x1000);
quil_net* const kChannel = reinterpret_cast<quil_net*>(0x2000);

int pick(const std::vector<int>& results, size_t call) {
    if (results.empty())
        return 0;
    return results[call < results.size() ? call : results.size() - 1];
}

const char* text_or_empty(const char* p) {
    return p != nullptr ? p : "";
}

quil_api scripted() {
    quil_api api;
    api.global_init = [](const quil_global_config*) {
        ++g.inits;
        return 0;
    };
    api.version = [] { return "scripted"; };
    api.strerror = [](int) { return "scripted error"; };
    api.mauth_new = [](const quil_mauth_config* c, quil_mauth** out) {
        g.configs.push_back(*c);
        g.stores.push_back(text_or_empty(c->store_file));
        g.cas.push_back(text_or_empty(c->ssl.ca_file));
        g.imeis.push_back(text_or_empty(c->imei));
        g.header_vals.push_back(text_or_empty(c->http_header_val));
        g.appids.push_back(c->appid != nullptr ? c->appid : "(null)");
        g.secrets.push_back(c->secret_key != nullptr ? c->secret_key : "(null)");
        int rc = pick(g.mauth_new_results, g.configs.size() - 1);
        if (rc == 0)
            *out = kObject;
        return rc;
    };
    api.mauth_device_check_status = [](quil_mauth*) { return g.device_status; };
    api.mauth_device_register = [](quil_mauth*, const char* code) {
        g.registered.push_back(code);
        return g.register_result;
    };
    api.mauth_cert_check_status = [](quil_mauth*) { return g.cert_status; };
    api.mauth_cert_download = [](quil_mauth*, const char* pin) {
        g.download_pins.push_back(pin);
        return g.download_result;
    };
    api.net_new = [](const quil_net_config* c, quil_net** out) {
        g.net_kinds.push_back(c->ssl.kind);
        g.net_cas.push_back(text_or_empty(c->ssl.ca_file));
        g.net_session_ids.push_back(c->ssl.session_id != nullptr && c->ssl.session_id_len == 32);
        *out = kChannel;
        return 0;
    };
    api.net_connect = [](quil_net*) {
        return pick(g.connect_results, static_cast<size_t>(g.connect_calls++));
    };
    api.net_write = [](quil_net*, const void* data, uint32_t len, int* errors) {
        int limit = g.write_at < g.write_limits.size() ? g.write_limits[g.write_at++] : -1;
        if (limit == -2) {
            errors[1] = QUIL_TLS_WANT_WRITE;
            return -1;
        }
        uint32_t n =
            limit > 0 && static_cast<uint32_t>(limit) < len ? static_cast<uint32_t>(limit) : len;
        g.written.append(static_cast<const char*>(data), n);
        return static_cast<int>(n);
    };
    api.net_read = [](quil_net*, void* buf, uint32_t cap, int*) {
        if (g.read_at >= g.reads.size())
            return 0;
        std::string& piece = g.reads[g.read_at];
        uint32_t n = piece.size() < cap ? static_cast<uint32_t>(piece.size()) : cap;
        memcpy(buf, piece.data(), n);
        piece.erase(0, n);
        if (piece.empty())
            ++g.read_at;
        return static_cast<int>(n);
    };
    api.net_free = [](quil_net*) { ++g.net_frees; };
    api.mauth_free = [](quil_mauth*) { ++g.mauth_frees; };
    api.global_cleanup = [] { ++g.cleanups; };
    return api;
}

mauth_param param(const char* protocol = "sm2") {
    mauth_param p;
    memset(&p, 0, sizeof p);
    snprintf(p.username, sizeof p.username, "mob");
    snprintf(p.host, sizeof p.host, "gw.example");
    p.port = 443;
    snprintf(p.protocol, sizeof p.protocol, "%s", protocol);
    snprintf(p.pin, sizeof p.pin, "2468");
    snprintf(p.imei, sizeof p.imei, "%s", std::string(70, 'I').c_str());
    snprintf(p.sitename, sizeof p.sitename, "site");
    return p;
}

class MauthSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        g = script{};
        g_quil_api = scripted();
        mauth_timing_settings() = {5, 0, 5, 0};
    }
    void TearDown() override {
        mauth_free(0);
        g_quil_api = quil_default_api();
        mauth_timing_settings() = mauth_timing{};
    }
    static std::string state() { return tervox_test::state_dir() + "/"; }
};

TEST_F(MauthSteps, AFailedProtocolIsTriedOnceWithTheOther) {
    struct {
        const char* first;
        std::vector<int> kinds;
        std::vector<std::string> cas;
    } cases[] = {
        {"sm2", {QUIL_SSL_GM, QUIL_SSL_STANDARD}, {"cert/sm2/ca.pem", "cert/rsa/ca.pem"}},
        {"rsa", {QUIL_SSL_STANDARD, QUIL_SSL_GM}, {"cert/rsa/ca.pem", "cert/sm2/ca.pem"}},
        {"tcp", {QUIL_SSL_NONE, QUIL_SSL_GM}, {"", "cert/sm2/ca.pem"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        g = script{};
        g.mauth_new_results = {QUIL_ERR_STORE};
        EXPECT_EQ(1, mauth_load(param(c.first)));
        std::vector<int> kinds;
        std::vector<std::string> cas;
        for (size_t i = 0; i < g.configs.size(); ++i) {
            kinds.push_back(g.configs[i].ssl.kind);
            cas.push_back(g.cas[i].empty() ? "" : g.cas[i].substr(state().size()));
        }
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(cas, c.cas) << "the object's CA files under the state folder";
        EXPECT_TRUE(g.net_kinds.empty());
    }
    // The second protocol that works opens the channel with its own kind.
    g = script{};
    g.mauth_new_results = {QUIL_ERR_STORE, 0};
    EXPECT_EQ(0, mauth_load(param("sm2")));
    EXPECT_EQ(g.net_kinds, std::vector<int>{QUIL_SSL_STANDARD});
    EXPECT_EQ(g.net_cas, std::vector<std::string>{"cert/rsa/ca.pem"}) << "relative for the channel";
}

TEST_F(MauthSteps, TheObjectsSettings) {
    mauth_param p = param();
    snprintf(p.appid, sizeof p.appid, "APP_qelmor");
    EXPECT_EQ(0, mauth_load(p));
    ASSERT_EQ(g.configs.size(), 1u);
    EXPECT_EQ(g.stores[0], state() + "site.net_mauth_mob.store");
    EXPECT_EQ(g.imeis[0], std::string(63, 'I'));
    EXPECT_EQ(g.appids[0], "(null)") << "an id without a secret is not given";
    EXPECT_EQ(g.secrets[0], "(null)");
    EXPECT_EQ(g.configs[0].ssl.no_verify, 0);
    EXPECT_EQ(g.configs[0].ssl.session_id, nullptr) << "no SPA session";
    EXPECT_EQ(g.header_vals[0], "");
    EXPECT_EQ(g.net_session_ids, std::vector<bool>{false});

    set_spa_session("10.1.1.1", 443, 1, 0x0102, 0x11223344, 0x55667788ull, "k");
    dovev_set_host_info("10.1.1.1", 443);
    snprintf(p.secret_key, sizeof p.secret_key, "c2VjcmV0");
    tervox_test::log_capture logs;
    EXPECT_EQ(0, mauth_load(p));
    ASSERT_EQ(g.configs.size(), 2u);
    EXPECT_EQ(g.appids[1], "APP_qelmor");
    EXPECT_EQ(g.secrets[1], "c2VjcmV0");
    EXPECT_EQ(g.header_vals[1], "SPA-Session=0102112233440000000055667788");
    EXPECT_EQ(g.net_session_ids.back(), true);
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.message.find("c2VjcmV0"), std::string::npos) << l.message;
        EXPECT_EQ(l.message.find("2468"), std::string::npos) << l.message;
        EXPECT_EQ(l.message.find("IIII"), std::string::npos) << l.message;
    }
    dovev_clear_spa_info();
}

TEST_F(MauthSteps, NamesThatWouldLeaveTheFolderAreRefused) {
    for (const char* site : {"../etc", "a/b", ".."}) {
        SCOPED_TRACE(site);
        mauth_param p = param();
        snprintf(p.sitename, sizeof p.sitename, "%s", site);
        EXPECT_EQ(1, mauth_load(p));
    }
    mauth_param p = param();
    snprintf(p.username, sizeof p.username, "x/../../y");
    EXPECT_EQ(1, mauth_load(p));
    EXPECT_TRUE(g.configs.empty());
}

TEST_F(MauthSteps, RegistrationAndCertificate) {
    struct {
        const char* name;
        int device;
        int cert;
        int force;
        std::vector<std::string> registered;
        std::vector<std::string> downloads;
    } cases[] = {
        {"registered, certificate present", 0, 0, 0, {}, {}},
        {"forced download", 0, 0, 1, {}, {"2468"}},
        {"not registered", QUIL_ERR_NOT_REGISTERED, 0, 0, {""}, {}},
        {"expired", 0, QUIL_ERR_CERT_EXPIRED, 0, {}, {"2468"}},
        {"missing", 0, QUIL_ERR_CERT_MISSING, 0, {}, {"2468"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g = script{};
        g.device_status = c.device;
        g.cert_status = c.cert;
        mauth_param p = param();
        EXPECT_EQ(0, mauth_load_cert(c.force, &p));
        EXPECT_EQ(g.registered, c.registered) << "an empty code goes as an empty text";
        EXPECT_EQ(g.download_pins, c.downloads);
    }
    g = script{};
    g.cert_status = 0x0a050009;
    mauth_param p = param();
    EXPECT_EQ(0x0a050009, mauth_load_cert(0, &p)) << "another status is the library's code";
    g.cert_status = 0;
    g.device_status = 0x0a030007;
    EXPECT_EQ(0x0a030007, mauth_load_cert(0, &p));
}

TEST_F(MauthSteps, TheConnectIsCalledAgainWhileNotReady) {
    g.connect_results = {QUIL_ERR_SOCKET_NOT_READY, QUIL_ERR_SOCKET_NOT_READY,
                         QUIL_ERR_FILE_NOT_READY, 0};
    EXPECT_EQ(0, mauth_net_new(kObject, "gw", 443, "sm2", "2468"));
    EXPECT_EQ(g.connect_calls, 4);
    g = script{};
    g.connect_results = {QUIL_ERR_SOCKET_NOT_READY};
    EXPECT_EQ(QUIL_ERR_SOCKET_NOT_READY, mauth_net_new(kObject, "gw", 443, "sm2", "2468"));
    EXPECT_EQ(g.connect_calls, 5) << "bounded";
    g = script{};
    g.connect_results = {QUIL_ERR_CONNECT};
    EXPECT_EQ(QUIL_ERR_CONNECT, mauth_net_new(kObject, "gw", 443, "rsa", "2468"));
    EXPECT_EQ(g.connect_calls, 1);
    EXPECT_EQ(g.net_frees, 1) << "the earlier channel was released first";
}

TEST_F(MauthSteps, OneExchangeWholeRequestAndReply) {
    ASSERT_EQ(0, mauth_load(param()));
    std::string request =
        "POST /login HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b');
    std::string body = std::string(300, 'x');
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + body;
    g.reads = {reply.substr(0, 20), reply.substr(20), "HTTP/1.1 200 OK\r\nnext reply"};
    g.write_limits = {1000, -2, 1000};
    char out[65536] = {0};
    EXPECT_EQ(0, mauth_download("gw", 443, request.c_str(), "sm2", "2468", out, sizeof out));
    EXPECT_EQ(g.written, request) << "the whole request, beyond 4,095 characters";
    EXPECT_EQ(std::string(out), reply) << "two reads, the second after the first";
    EXPECT_EQ(g.read_at, 2u) << "the next reply stays for the next exchange";
}

TEST_F(MauthSteps, ExchangeFailures) {
    char out[16] = {'x'};
    EXPECT_EQ(1, mauth_download("gw", 443, nullptr, "sm2", "2468", out, sizeof out));
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(1, mauth_download("gw", 443, "", "sm2", "2468", out, sizeof out));
    EXPECT_EQ(1,
              mauth_download("gw", 443, "GET / HTTP/1.1\r\n\r\n", "sm2", "2468", out, sizeof out))
        << "no object";
    ASSERT_EQ(0, mauth_load(param()));
    g.reads = {};
    EXPECT_EQ(1,
              mauth_download("gw", 443, "GET / HTTP/1.1\r\n\r\n", "sm2", "2468", out, sizeof out))
        << "the channel closed";
    EXPECT_EQ(MAUTH_NET_FAILED, mauth_net_read(kChannel, nullptr, out, sizeof out));
}

TEST_F(MauthSteps, ReleaseModes) {
    ASSERT_EQ(0, mauth_load(param()));
    mauth_free(2);
    EXPECT_EQ(g_mauth_net, nullptr);
    EXPECT_NE(g_mauth, nullptr) << "mode 2 leaves the object";
    EXPECT_EQ(g.cleanups, 0);
    ASSERT_EQ(0, mauth_net_new(g_mauth, "gw", 443, "sm2", "2468"));
    mauth_free(1);
    EXPECT_EQ(g_mauth, nullptr);
    EXPECT_NE(g_mauth_net, nullptr) << "mode 1 leaves the channel";
    EXPECT_EQ(g.cleanups, 1);
    mauth_free(7);
    EXPECT_NE(g_mauth_net, nullptr);
    mauth_free(0);
    EXPECT_EQ(g_mauth_net, nullptr);
    EXPECT_EQ(g.net_frees, 2);
    EXPECT_EQ(g.mauth_frees, 1);
}

TEST_F(MauthSteps, TheCertificateOnRequest) {
    EXPECT_EQ(0, dovev_vpn_download_mauth_cert(param()));
    EXPECT_EQ(g.download_pins, std::vector<std::string>{"2468"}) << "forced, though present";
    EXPECT_EQ(g_mauth, nullptr) << "everything released";
    EXPECT_EQ(g_mauth_net, nullptr);
    EXPECT_EQ(g.connect_calls, 1);
    g = script{};
    g.download_result = QUIL_ERR_CERT_PIN;
    EXPECT_EQ(1, dovev_vpn_download_mauth_cert(param()));
    EXPECT_EQ(g.download_pins.size(), 2u) << "both protocols";
    EXPECT_EQ(g_mauth, nullptr);
}

}  // namespace
