// The proxy over the stack bridged to a TUN device, in the test's own network
// namespace, with nginx and dnsmasq behind it; curl and headless Chromium as
// the clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "dovev_vpn.h"
#include "proxy_test_env.h"
#include "test_util.h"
#include "tun_bridge.h"
#include "tun_servers.h"
#include "vpn_globals.h"
#include "vpn_http_proxy.h"

namespace {

using proxy_env::run_capture;

// Tests call start_proxy themselves, because some must take the port or change the configuration
// before the proxy starts.
class ProxyOverTun : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        bool skip = false;
        if (!servers_.start(&why, &skip)) {
            // Only a start that reports `skip` is skipped; every other failure of the servers
            // fails the test.
            if (skip) GTEST_SKIP() << why;
            FAIL() << why;
        }
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        proxy_env::set_session(VPN_FLAG_HTTP_PROXY);
    }
    void TearDown() override {
        // gtest runs TearDown even after a skipped or failed SetUp, so the proxy may never have
        // been started and the results of the stop are not checked.
        dovev_vpn_http_proxy_stop_prepare();
        dovev_vpn_http_proxy_stop();
        // Freed after the stop, because the configuration may share this array with include_.
        // Tests that never set it free a null pointer, which does nothing.
        free(include_.v4);
    }
    void start_proxy() {
        // A failed assertion leaves only this helper, and port_ then stays 0 while the test body
        // goes on.
        ASSERT_EQ(dovev_vpn_http_proxy_start(), 0);
        uint16_t port = 0;
        ASSERT_EQ(dovev_vpn_http_proxy_get_port(&port), 0);
        port_ = ntohs(port);
    }
    std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // curl through the proxy: the body, then the status code on a line.
    std::string curl(const std::vector<std::string>& extra, const std::string& url) {
        // The -w text begins with a line break, so an empty body with status 204 comes out as
        // "\n204".
        std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "-w", "\n%{http_code}",
                                         "-x", proxy_url()};
        // Extra options go before the address, which stays last.
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        std::string out;
        run_capture(argv, &out, 30000);
        return out;
    }
    // Chromium with the PAC script: the page's DOM.
    std::string chromium(const std::string& url) {
        // The profile lies in the test's own directory, so the browser doesn't touch the user's.
        std::string profile = tervox_test::root() + "/chromium";
        std::filesystem::create_directories(profile);
        std::string out;
        // QUIC runs over UDP and would not go through an HTTP proxy, so it is switched off. The
        // background options cut down requests the test didn't ask for.
        run_capture({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + profile, "--proxy-pac-url=" + proxy_url() + "/proxy.pac",
                     "--dump-dom", url},
                    &out, 60000);
        return out;
    }

    proxy_env::tun_servers servers_;
    network_list include_{};
    uint16_t port_ = 0;
};

TEST_F(ProxyOverTun, CurlReachesNginxBehindTheStack) {
    start_proxy();
    // Two line breaks stand before 200: one ends the page itself, the other comes from curl's -w
    // format.
    EXPECT_EQ(curl({}, "http://web.test/index.html"),
              "<html><body><p id=\"t\">behind the tunnel</p></body></html>\n\n200");
    // nginx saw the stack's address and the origin-form request.
    EXPECT_NE(servers_.access_log().find(std::string(lwip_test::kTunStackAddr) +
                                         " GET /index.html HTTP/1.1"),
              std::string::npos)
        << servers_.access_log();
}

TEST_F(ProxyOverTun, ConnectCarriesTls) {
    start_proxy();
    // For https curl asks the proxy for a tunnel and checks the certificate against this CA file,
    // so the TLS session runs between curl and the server, with the proxy passing bytes.
    EXPECT_EQ(curl({"-p", "--cacert", servers_.ca_file()}, "https://web.test/index.html"),
              "<html><body><p id=\"t\">behind the tunnel</p></body></html>\n\n200");
}

TEST_F(ProxyOverTun, UnresolvableHostGets204) {
    start_proxy();
    EXPECT_EQ(curl({}, "http://missing.test/"), "\n204");
}

TEST_F(ProxyOverTun, BusyPortGivesASystemPort) {
    // The namespace is ours: 8080 is free until we take it (connections of an
    // earlier test's proxy may still wait out TIME_WAIT on it).
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(8080);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    // The port has to be taken before start_proxy, and the socket stays open to the end of the
    // test so that 8080 remains busy.
    ASSERT_EQ(listen(fd, 1), 0);
    start_proxy();
    EXPECT_NE(port_, 8080);
    EXPECT_NE(port_, 0);
    std::string pac;
    ASSERT_EQ(run_capture({"curl", "-s", proxy_url() + "/proxy.pac"}, &pac), 0);
    // The script must name the port really in use; a fixed 8080 would send browsers to the
    // listener opened above.
    EXPECT_NE(pac.find("return \"PROXY 127.0.0.1:" + std::to_string(port_) + "\";"),
              std::string::npos)
        << pac;
    EXPECT_EQ(curl({}, "http://web.test/index.html").substr(0, 6), "<html>");
    close(fd);
}

TEST_F(ProxyOverTun, UnusedPortTakesTheDefault) {
    start_proxy();
    EXPECT_EQ(port_, 8080);
}

TEST_F(ProxyOverTun, ChromiumLoadsThroughThePac) {
    start_proxy();
    std::string dom = chromium("http://web.test/index.html");
    EXPECT_NE(dom.find("behind the tunnel"), std::string::npos) << dom;
    // The stack's address in the log proves the way the page took. A browser going direct would
    // load the same page but show another source address.
    EXPECT_NE(servers_.access_log().find(std::string(lwip_test::kTunStackAddr) +
                                         " GET /index.html"),
              std::string::npos)
        << servers_.access_log();
}

TEST_F(ProxyOverTun, ChromiumGoesDirectOutsideTheIncludeNetworks) {
    // Undoes the full tunnel that SetUp's set_session switched on, so the script lists networks
    // instead of sending everything to the proxy.
    g_l3vpn_data.config.full_tunnel = 0;
    // Allocated with calloc because TearDown releases it with free.
    include_.v4 = static_cast<network_v4*>(calloc(1, sizeof(network_v4)));
    inet_pton(AF_INET, "10.78.0.0", &include_.v4[0].net);
    inet_pton(AF_INET, "255.255.255.0", &include_.v4[0].mask);
    include_.v4_count = 1;
    // Copies the structure but not the array, so the configuration and include_ point to the same
    // entry.
    g_l3vpn_data.config.include_networks = include_;
    start_proxy();
    // Numeric hosts let the script's isInNet decide without a name lookup.
    std::string inside = chromium(std::string("http://") + lwip_test::kTunHostAddr + "/index.html");
    EXPECT_NE(inside.find("behind the tunnel"), std::string::npos) << inside;
    std::string outside =
        chromium(std::string("http://") + lwip_test::kTunDirectAddr + "/direct.html");
    EXPECT_NE(outside.find("straight there"), std::string::npos) << outside;
    std::string log = servers_.access_log();
    EXPECT_NE(log.find(std::string(lwip_test::kTunStackAddr) + " GET /index.html"),
              std::string::npos)
        << log;
    // The direct page came from the kernel's own side, not through the stack.
    EXPECT_EQ(log.find(std::string(lwip_test::kTunStackAddr) + " GET /direct.html"),
              std::string::npos)
        << log;
    // Goes with the check above: the absence of a line from the stack proves something only if the
    // request was logged at all.
    EXPECT_NE(log.find(" GET /direct.html"), std::string::npos) << log;
}

}  // namespace
