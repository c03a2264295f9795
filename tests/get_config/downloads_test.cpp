// File downloads, by URL and within the logged-in session: against nginx
// behind the test gateway's relay front (large files, keep-alive, 404, a
// redirect), and against the test gateway where a reply must misbehave.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "dovev_vpn.h"
#include "login_fixture.h"
#include "nginx_server.h"
#include "test_gateway/portal_pages.h"
#include "test_util.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"

namespace {

namespace lp = test_gateway::login;
namespace pp = test_gateway::portal;
using get_config_test::nginx_server;

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
    return out;
}

class Downloads : public login_test::LoginGatewayTest {
  protected:
    std::string url(const std::string& path) const { return "https://" + host_port() + path; }
    std::string local(const std::string& name) const { return tervox_test::root() + "/" + name; }

    // The logged-in session of the process, aimed at the gateway.
    void log_in() {
        vpn_session* s = connected_global();
        snprintf(s->cookie, sizeof s->cookie, "QZsession=dl+sess_1");
        memcpy(&current_session, s, sizeof current_session);
        current_session.ssl = nullptr;
        current_session.ctx = nullptr;
        current_session.sock = -1;
    }
};

// nginx behind the relay front: the gateway strips the marked ClientHello
// and copies the TLS stream to nginx.
class NginxDownloads : public Downloads {
  protected:
    void SetUp() override {
        Downloads::SetUp();
        std::string why;
        if (!nginx_.start(sc_.pki.server_cert, sc_.pki.server_key, &why))
            GTEST_SKIP() << why;
        big_ = random_bytes(3 * 1024 * 1024 + 12345);
        tervox_test::write_file(nginx_.www() + "/big.bin", big_);
        tervox_test::write_file(nginx_.www() + "/small.txt", "hello nginx\n");
        sc_.forward_port = nginx_.port();
        serve({});
    }
    nginx_server nginx_{tervox_test::root() + "/nginx"};
    std::string big_;
};

uint64_t g_last_total = 0;
int g_progress_calls = 0;
uint64_t count_progress(uint64_t, uint64_t total) {
    ++g_progress_calls;
    g_last_total = total;
    return 0;
}
uint64_t cancel_at_once(uint64_t received, uint64_t) {
    return received > 1 ? 1 : 0;
}

TEST_F(NginxDownloads, ByUrlTheFilesAreNginxs) {
    g_progress_calls = 0;
    EXPECT_EQ(0, dovev_vpn_get_tervox_files_byurl(url("/big.bin").c_str(), local("big").c_str(),
                                                  count_progress));
    EXPECT_TRUE(tervox_test::read_file(local("big")) == big_);
    EXPECT_GT(g_progress_calls, 2);
    EXPECT_EQ(g_last_total, big_.size());
    EXPECT_EQ(0, dovev_vpn_get_tervox_files_byurl(url("/small.txt").c_str(), local("small").c_str(),
                                                  nullptr));
    EXPECT_EQ("hello nginx\n", tervox_test::read_file(local("small")));
}

TEST_F(NginxDownloads, ErrorPagesAndRedirectsAreNoFiles) {
    tervox_test::write_file(local("kept"), "old content");
    EXPECT_EQ(1, dovev_vpn_get_tervox_files_byurl(url("/missing").c_str(), local("kept").c_str(),
                                                  nullptr));
    EXPECT_EQ("old content", tervox_test::read_file(local("kept"))) << "nothing lost";
    EXPECT_EQ(1, dovev_vpn_get_tervox_files_byurl(url("/moved").c_str(), local("moved").c_str(),
                                                  nullptr));
    EXPECT_FALSE(tervox_test::file_exists(local("moved")));
    EXPECT_EQ(12, dovev_vpn_get_tervox_files_byurl(url("/big.bin").c_str(),
                                                   local("cancelled").c_str(), cancel_at_once));
    EXPECT_FALSE(tervox_test::file_exists(local("cancelled"))) << "a cancel leaves no part";
    // No temporary file is left beside them.
    for (const auto& e : std::filesystem::directory_iterator(tervox_test::root())) {
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
}

TEST_F(NginxDownloads, WithinTheSessionOverOneKeptConnection) {
    log_in();
    // Option 1: the running session's own connection, twice: the first
    // download takes exactly its body, so the second reply starts clean.
    EXPECT_EQ(0, dovev_vpn_download_file(nullptr, "/small.txt", 1, local("a").c_str()));
    EXPECT_EQ(0, dovev_vpn_download_file(nullptr, "/big.bin", 1, local("b").c_str()));
    EXPECT_EQ("hello nginx\n", tervox_test::read_file(local("a")));
    EXPECT_TRUE(tervox_test::read_file(local("b")) == big_);
    EXPECT_EQ(gw_->log().connections.size(), 1u);
    // A connection of its own, and the icon variant.
    EXPECT_EQ(0, dovev_vpn_download_file(nullptr, "/big.bin", 0, local("c").c_str()));
    EXPECT_TRUE(tervox_test::read_file(local("c")) == big_);
    EXPECT_EQ(0, dovev_vpn_download_icon_file(nullptr, "/small.txt", 0, local("d").c_str()));
    EXPECT_EQ("hello nginx\n", tervox_test::read_file(local("d")));
    EXPECT_EQ(1, dovev_vpn_download_file(nullptr, "/missing", 0, local("e").c_str()));
    EXPECT_FALSE(tervox_test::file_exists(local("e")));
}

TEST_F(Downloads, RepliesThatMisbehave) {
    std::string body = random_bytes(20000);
    pp::file_options no_length;
    no_length.content_length = false;
    pp::file_options long_header;
    long_header.header_padding = 9000;
    pp::file_options small_records;
    small_records.record_size = 5;
    serve({{"GET", "/plain", pp::file(body)},
           {"GET", "/nolength", pp::file("only this", no_length)},
           {"GET", "/longheader", pp::file(body, long_header)},
           {"GET", "/records", pp::file(body, small_records)},
           {"GET",
            "/trailing",
            {{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbodyNEXT", 0}}, false}}});
    log_in();
    struct {
        const char* path;
        int by_url;
        int in_session;
        int icon;
        std::string content;  // when 0
    } cases[] = {
        {"/plain", 0, 0, 0, body},
        {"/nolength", 0, 0, 0, "only this"},
        // The file reader wants the header in its first read of 8,192 bytes;
        // the session download in its buffer, the icon variant's holds it.
        {"/longheader", 2, 2, 0, body},
        {"/records", 2, 0, 0, body},
        {"/trailing", 0, 0, 0, "body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string a = local("url"), b = local("sess"), d = local("icon");
        std::filesystem::remove(a);
        std::filesystem::remove(b);
        std::filesystem::remove(d);
        int got = dovev_vpn_get_tervox_files_byurl(url(c.path).c_str(), a.c_str(), nullptr);
        if (c.by_url != 2 || got != 0) {
            EXPECT_EQ(c.by_url, got);
        }
        EXPECT_EQ(c.in_session, dovev_vpn_download_file(nullptr, c.path, 0, b.c_str()));
        EXPECT_EQ(c.icon, dovev_vpn_download_icon_file(nullptr, c.path, 0, d.c_str()));
        if (got == 0) {
            EXPECT_TRUE(tervox_test::read_file(a) == c.content);
        }
        EXPECT_EQ(c.by_url == 0 && got == 0, tervox_test::file_exists(a));
        if (c.in_session == 0) {
            EXPECT_TRUE(tervox_test::read_file(b) == c.content);
        }
        EXPECT_EQ(c.in_session == 0, tervox_test::file_exists(b));
        EXPECT_TRUE(tervox_test::read_file(d) == c.content);
    }
}

TEST_F(Downloads, SessionDownloadRequestAndArguments) {
    serve({{"GET", "/prx/000/http/localhost/client_sec/", pp::file("x")}});
    EXPECT_EQ(VPN_ERR_SESSION_INVALID,
              dovev_vpn_download_file(nullptr, "/f", 0, local("n").c_str()))
        << "no logged-in session";
    log_in();
    EXPECT_EQ(42, dovev_vpn_download_file(nullptr, "", 1, local("n").c_str()));
    EXPECT_EQ(42, dovev_vpn_download_file(nullptr, "/f", 1, nullptr));
    EXPECT_EQ(42, dovev_vpn_download_cs_file("", local("n").c_str()));
    EXPECT_EQ(42, dovev_vpn_download_file(nullptr, "/f\r\nX: y", 1, local("n").c_str()));
    EXPECT_EQ(0, dovev_vpn_download_cs_file("rule.xml", local("cs").c_str()));
    EXPECT_EQ(0, dovev_vpn_download_update_file("pkg.bin", local("up").c_str()));
    auto seen = requests_to("/prx/000/http/localhost/client_sec/");
    ASSERT_EQ(seen.size(), 2u);
    std::string cookie = "Cookie: QZsession=dl+sess_1;QZStandalone=true;SPA-Session=\r\n\r\n";
    EXPECT_EQ(seen[0],
              "GET /prx/000/http/localhost/client_sec/___template/opswat/rule.xml "
              "HTTP/1.1\r\nHost: " +
                  host_port() + "\r\n" + cookie);
    EXPECT_EQ(seen[1], "GET /prx/000/http/localhost/client_sec/l3vpn/pkg.bin HTTP/1.1\r\nHost: " +
                           host_port() + "\r\n" + cookie);
    // Without a cookie no Cookie line at all.
    g_l3vpn_data.sess.cookie[0] = '\0';
    EXPECT_EQ(0, dovev_vpn_download_update_file("x", local("nc").c_str()));
    EXPECT_EQ(requests_to("/prx/000/http/localhost/client_sec/").back(),
              "GET /prx/000/http/localhost/client_sec/l3vpn/x HTTP/1.1\r\nHost: " + host_port() +
                  "\r\n\r\n");
}

}  // namespace
