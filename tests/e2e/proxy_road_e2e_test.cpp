// The local forwarders on the whole road, in the layer-3 namespace harness:
// the client runs a stack-mode session (no tun device; flags 0x1, 0x2 and
// the portal's 0x40, 0x200 clear), the test gateway in gw tunnels it and
// answers the user-applications request with a web ACL and a sign-on entry,
// and nginx in res is the web application. curl in cli goes through the HTTP
// proxy and a port entry; the sign-on runs as the session comes up, over port
// entries or, with 0x8000, over layer-4 listeners.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_process.h"
#include "sign_on_site.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr char kRes[] = "10.201.2.2";
// How the web application sees each road: the client's tunnel address, or
// the gateway itself for layer-4 connections.
constexpr char kFromTunnel[] = "10.201.3.2 ";
constexpr char kFromGateway[] = "10.201.2.1 ";
constexpr char kAppsPath[] = "/prx/000/http/localhost:65200/brisquel/postlogin/apps";
constexpr char kWelcomePath[] = "/prx/000/http/localhost/qz_welcome.js";

// Only URLs under /a/ pass the ACL; the sign-on entry's pages are reached
// through port entries, which the ACL does not govern.
constexpr char kAppsXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Resources>\n"
    "  <WebApps>\n"
    "    <WebApp ID=\"intranet\"\n"
    "            SSO=\"http://10.201.2.2/login;user;pass;http://10.201.2.2/auth\"/>\n"
    "  </WebApps>\n"
    "  <WebAcls>\n"
    "    <WebAcl ID=\"10.201.2.2/a/*\"/>\n"
    "  </WebAcls>\n"
    "</Resources>\n";

std::string nginx_conf(const std::string& dir) {
    // One process: stopped by its pid, it leaves no worker behind.
    return "master_process off;\n"
           "daemon off;\n"
           "pid " + dir + "/nginx.pid;\n"
           "error_log " + dir + "/error.log;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "  log_format brief '$remote_addr $request';\n"
           "  access_log " + dir + "/access.log brief;\n"
           "  client_body_temp_path " + dir + "/tmp;\n"
           "  proxy_temp_path " + dir + "/tmp;\n"
           "  fastcgi_temp_path " + dir + "/tmp;\n"
           "  uwsgi_temp_path " + dir + "/tmp;\n"
           "  scgi_temp_path " + dir + "/tmp;\n"
           "  default_type text/plain;\n"
           "  server {\n"
           "    listen " + std::string(kRes) + ":80;\n"
           "    location = /ready { access_log off; return 200 \"ready\"; }\n"
           "    location = /a/b { return 200 \"page a/b\"; }\n"
           "    location = /other { return 200 \"other page\"; }\n" +
           proxy_env::kSignOnLocations +
           "  }\n"
           "}\n";
}

// Runs argv to its end: everything it printed, each line ended by "\n".
std::string output_of(const std::string& ns, const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = 30s) {
    e2e::child c;
    if (!c.start(ns, argv)) return "";
    auto until = std::chrono::steady_clock::now() + limit;
    std::string out, line;
    while (c.read_line(&line, e2e::left_until(until))) out += line + "\n";
    c.stop(e2e::left_until(until));
    return out;
}

// curl's body and status code: "BODY\nCODE\n".
std::string curl(const std::string& ns, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-s", "-m", "20", "-w", "\n%{http_code}\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    return output_of(ns, argv);
}

using cookie_list = std::vector<std::pair<std::string, std::string>>;

class ProxyRoadEndToEnd : public ::testing::Test {
protected:
    virtual const char* session_flags() { return "0x43"; }
    virtual std::vector<std::string> gateway_options() { return {}; }

    void SetUp() override {
        if (e2e::run("", {TERVOX_L3_HARNESS, "check"}, 10s) != 0)
            GTEST_SKIP() << "needs root, /dev/net/tun and network namespaces";
        tag_ = "p" + std::to_string(getpid() % 10000000);
        ASSERT_EQ(e2e::run("", {TERVOX_L3_HARNESS, "up", tag_}, 20s), 0);
        up_ = true;
        dir_ = tervox_test::root() + "/road";
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_ + "/tmp").c_str(), 0700), 0);
        tervox_test::write_file(dir_ + "/nginx.conf", nginx_conf(dir_));
        tervox_test::write_file(dir_ + "/apps.xml", kAppsXml);
        tervox_test::write_file(dir_ + "/welcome.js", "var _QZ_show_bookmark = false;\n");
        ASSERT_TRUE(nginx_.start(ns("res"), {"/usr/sbin/nginx", "-p", dir_, "-c",
                                             dir_ + "/nginx.conf", "-e", dir_ + "/error.log"}));
        ASSERT_TRUE(web_ready()) << tervox_test::read_file(dir_ + "/error.log");

        std::vector<std::string> gateway = {
            TERVOX_TEST_GATEWAY, "--bind", "10.201.1.1", "--l3tunnel", "--tun-addr",
            "10.201.3.1/24", "--client-ip", "10.201.3.2/24", "--include", "10.201.2.0/24",
            "--mtu", "1400", "--page", kAppsPath, dir_ + "/apps.xml", "--page", kWelcomePath,
            dir_ + "/welcome.js", "--pki", dir_ + "/gateway-pki"};
        for (const std::string& o : gateway_options()) gateway.push_back(o);
        ASSERT_TRUE(gateway_.start(ns("gw"), gateway));
        std::string ready = gateway_.wait_line("tcp_port=", 20s);
        std::string port = ready.substr(0, ready.find(' ')).substr(9);
        ASSERT_FALSE(port.empty()) << ready;
        ASSERT_TRUE(client_.start(ns("cli"), {TERVOX_L3_CLIENT, "--host", "10.201.1.1", "--port",
                                              port, "--mtu", "1400", "--proxies", session_flags(),
                                              "--user", "ann", "--password", "p@ss w&rd",
                                              "--log", dir_ + "/client.log"}));
        ASSERT_FALSE(client_.wait_line("connected 1 ", 30s).empty())
            << "the tunnel did not come up";
    }
    void TearDown() override {
        client_.say("stop\n");
        client_.stop(10s);
        // The client's own account of what went wrong.
        if (HasFailure()) std::cerr << tervox_test::read_file(dir_ + "/client.log");
        gateway_.stop();
        nginx_.stop(1ms);
        if (up_) e2e::run("", {TERVOX_L3_HARNESS, "down", tag_}, 20s);
    }
    std::string ns(const char* role) { return "tvx-" + tag_ + "-" + role; }

    bool web_ready() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (curl(ns("res"), {"http://10.201.2.2/ready"}) == "ready\n200\n") return true;
            usleep(100 * 1000);
        }
        return false;
    }
    // The lines nginx logged ("<client address> <request line>"), once it
    // logged at least `count`: it logs a request after its reply went out.
    std::vector<std::string> access_log(size_t count) {
        std::vector<std::string> lines;
        for (int attempt = 0; attempt < 100; ++attempt) {
            lines.clear();
            std::string text = tervox_test::read_file(dir_ + "/access.log");
            for (size_t at = 0, eol; (eol = text.find('\n', at)) != std::string::npos; at = eol + 1)
                lines.push_back(text.substr(at, eol - at));
            if (lines.size() >= count) break;
            usleep(50 * 1000);
        }
        return lines;
    }
    // The reply to one command of the client: its first line.
    std::string ask(const std::string& command, const std::string& prefix) {
        client_.say(command + "\n");
        return client_.wait_line(prefix, 60s);
    }
    // What the sign-on's event 23 reported.
    bool signed_on(cookie_list* cookies) {
        std::string head = ask("sso", "sso ");
        if (head.rfind("sso failed", 0) == 0 || head.empty()) return false;
        int count = std::stoi(head.substr(4));
        for (int i = 0; i < count; ++i) {
            std::string line;
            if (!client_.read_line(&line, 10s) || line.rfind("cookie ", 0) != 0) return false;
            size_t space = line.find(' ', 7);
            cookies->emplace_back(line.substr(7, space - 7), line.substr(space + 1));
        }
        return true;
    }
    std::string proxy() {
        std::string line = ask("proxy", "proxy ");
        return "127.0.0.1:" + line.substr(6);
    }

    std::string tag_;
    bool up_ = false;
    std::string dir_;
    e2e::child nginx_;
    e2e::child gateway_;
    e2e::child client_;
};

const cookie_list kSignOnCookies = {
    // The POST's reply cookies, then the login page's, newest first.
    {"http://10.201.2.2", "auth_sid=A1; HttpOnly"},
    {"http://10.201.2.2", "login_sid=L1; Path=/"},
    {"http://10.201.2.2", "theme=dark"},
};

TEST_F(ProxyRoadEndToEnd, SignOnThenCurlThroughTheProxyAndAPortEntry) {
    cookie_list cookies;
    ASSERT_TRUE(signed_on(&cookies));
    EXPECT_EQ(cookies, kSignOnCookies);
    const std::string from = kFromTunnel;
    EXPECT_EQ(access_log(2), (std::vector<std::string>{from + "GET /login HTTP/1.1",
                                                      from + "POST /auth HTTP/1.1"}));

    std::string via = proxy();
    ASSERT_NE(via, "127.0.0.1:") << "no proxy port";
    EXPECT_EQ(curl(ns("cli"), {"-x", via, "http://10.201.2.2/a/b"}), "page a/b\n200\n");
    // Outside the ACL: the proxy's own 403, and nothing reaches the server.
    EXPECT_EQ(curl(ns("cli"), {"-x", via, "-o", "/dev/null", "http://10.201.2.2/other"}),
              "\n403\n");

    std::string entry = ask("entry 10.201.2.2 80", "entry ");
    ASSERT_EQ(entry.rfind("entry failed", 0), std::string::npos) << entry;
    EXPECT_EQ(curl(ns("cli"), {"http://127.0.0.1:" + entry.substr(6) + "/a/b"}), "page a/b\n200\n");

    std::vector<std::string> log = access_log(4);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2], from + "GET /a/b HTTP/1.1");
    EXPECT_EQ(log[3], from + "GET /a/b HTTP/1.1");
}

// Layer 4 beside layer 3: the gateway also serves the layer-4 tunnel, and
// TCP entries, the sign-on's too, are its listeners.
class ProxyRoadWithLayer4 : public ProxyRoadEndToEnd {
protected:
    const char* session_flags() override { return "0x8043"; }
    std::vector<std::string> gateway_options() override { return {"--tunnel"}; }
};

TEST_F(ProxyRoadWithLayer4, SignOnGoesThroughLayer4Listeners) {
    cookie_list cookies;
    ASSERT_TRUE(signed_on(&cookies));
    EXPECT_EQ(cookies, kSignOnCookies);
    const std::string from = kFromGateway;
    EXPECT_EQ(access_log(2), (std::vector<std::string>{from + "GET /login HTTP/1.1",
                                                      from + "POST /auth HTTP/1.1"}));
    // The HTTP proxy still goes through the layer-3 tunnel.
    EXPECT_EQ(curl(ns("cli"), {"-x", proxy(), "http://10.201.2.2/a/b"}), "page a/b\n200\n");
    std::vector<std::string> log = access_log(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2], std::string(kFromTunnel) + "GET /a/b HTTP/1.1");
}

}  // namespace
