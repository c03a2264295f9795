// The proxy over the real stack with the stack tests' two interfaces wired in
// memory: web and echo servers listen on 10.77.0.1 inside the stack, clients
// are raw sockets and curl on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "dovev_vpn.h"
#include "proxy_test_env.h"
#include "proxy_test_util.h"
#include "stack_net.h"
#include "vpn_globals.h"
#include "vpn_http_proxy.h"
#include "vpn_log.h"

namespace {

using proxy_env::native_client;
using proxy_env::stack_server;

// The servers of the fixture listen on 8001 and 8007. The request strings in the tests spell these
// ports out as digits, so a change here has to be made in the strings too.
constexpr uint16_t kWebPort = 8001;
constexpr uint16_t kEchoPort = 8007;
// No server is started on this port, so a connect to web.test:8009 finds no listener.
constexpr uint16_t kClosedPort = 8009;

// A failed ASSERT_EQ leaves only this helper, so SetUp goes on to the next line and the test is
// still marked as failed.
void add_host(const char* name, const char* addr) {
    ip_addr_t a = lwip_test::ip(addr);
    ASSERT_EQ(dns_local_addhost(name, &a), ERR_OK);
}

// Returns the text unchanged when `from` is absent, so a caller that needs the replacement has to
// check first that the text holds it.
std::string replace_first(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Each test gets its own proxy and servers. A request goes from a loopback client to port_,
// through the proxy and the stack, and ends in web_ or echo_, whose records show what the proxy
// really sent on.
class ProxyOverPair : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getenv("PROXY_TEST_LOG")) { dovev_vpn_set_log_opt(1, nullptr); set_log_level(0); }
        // The servers below open stack sockets in their constructors, so the stack and its
        // addresses have to be up first.
        lwip_test::start_wired_pair();
        add_host("web.test", lwip_test::kAddrA);
        add_host("other.test", lwip_test::kAddrA);
        add_host("nobody.test", lwip_test::kAddrNobody);
        web_ = std::make_unique<stack_server>(lwip_test::kAddrA, kWebPort);
        echo_ = std::make_unique<stack_server>(lwip_test::kAddrA, kEchoPort, true);
        // Clearing comes before set_session, which writes only some of the fields; values of an
        // earlier test would otherwise stay in the rest. Both come before the proxy starts.
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        proxy_env::set_session(flags());
        ASSERT_EQ(dovev_vpn_http_proxy_start(), 0);
        uint16_t port = 0;
        ASSERT_EQ(dovev_vpn_http_proxy_get_port(&port), 0);
        // The port is handed out in network byte order.
        port_ = ntohs(port);
    }
    // The stop is expected to return 0, which it does only for a running proxy. A test that stops
    // the proxy itself must therefore start it again before it ends. Freeing the access list keeps
    // one test's entries from refusing the hosts of the next.
    void TearDown() override {
        dovev_vpn_http_proxy_stop_prepare();
        EXPECT_EQ(dovev_vpn_http_proxy_stop(), 0);
        web_acl_freeall();
    }
    // Called from SetUp and not from a constructor, so the override of a derived fixture takes
    // effect.
    virtual uint32_t flags() { return VPN_FLAG_HTTP_PROXY; }

    // `status` receives curl's exit code, not the HTTP status. curl gives up after 20 seconds,
    // before the 30 second limit of run_capture would kill it.
    std::string curl_via_proxy(const std::string& url, int* status = nullptr) {
        std::string out;
        int rc = proxy_env::run_capture(
            {"curl", "-s", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(port_),
             url},
            &out);
        if (status != nullptr) *status = rc;
        return out;
    }

    std::unique_ptr<stack_server> web_;
    std::unique_ptr<stack_server> echo_;
    uint16_t port_ = 0;
};

const std::string kRequest =
    "GET http://web.test:8001/a/b HTTP/1.1\r\nHost: web.test:8001\r\n"
    "Proxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n";
// Two things differ from kRequest: the target has lost its scheme and host, and Proxy-Connection
// has become Connection. The other headers keep their text and order.
const std::string kSeen =
    "GET /a/b HTTP/1.1\r\nHost: web.test:8001\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n";

TEST_F(ProxyOverPair, RewritesAbsoluteRequest) {
    native_client client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(kRequest));
    // The length 17 is that of "conn 0 req 0 /a/b": 13 characters up to the target and 4 for /a/b.
    EXPECT_EQ(client.read_reply(), "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nconn 0 req 0 /a/b");
    ASSERT_EQ(web_->requests().size(), 1u);
    EXPECT_EQ(web_->requests()[0], std::vector<std::string>{kSeen});
}

TEST_F(ProxyOverPair, SameDestinationReusesItsConnection) {
    native_client client(port_);
    ASSERT_TRUE(client.send(kRequest));
    EXPECT_NE(client.read_reply().find("conn 0 req 0 /a/b"), std::string::npos);
    // A body in a read of its own goes on as it is.
    ASSERT_TRUE(client.send("POST http://WEB.test:8001/form HTTP/1.1\r\nContent-Length: 5\r\n\r\n"));
    ASSERT_TRUE(web_->wait_requests(1, 5000));
    // The pause lets the proxy take in the header alone, so that the five body bytes reach it in a
    // later read.
    usleep(50 * 1000);
    ASSERT_TRUE(client.send("a=b&c"));
    // Still conn 0, so WEB.test in capitals counts as the same destination as web.test. The server
    // replies only once all five body bytes are there, so the reply also proves that the body was
    // passed on.
    EXPECT_NE(client.read_reply().find("conn 0 req 1 /form"), std::string::npos);
    // Another host name (the same address) opens a new destination connection.
    ASSERT_TRUE(client.send("GET http://other.test:8001/c HTTP/1.1\r\n\r\n"));
    EXPECT_NE(client.read_reply().find("conn 1 req 0 /c"), std::string::npos);
    auto requests = web_->requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(requests[0].size(), 2u);
    // The server joins header and body into one record although they were sent apart. No header
    // was added on the way.
    EXPECT_EQ(requests[0][1], "POST /form HTTP/1.1\r\nContent-Length: 5\r\n\r\na=b&c");
    EXPECT_EQ(requests[1], std::vector<std::string>{"GET /c HTTP/1.1\r\n\r\n"});
}

TEST_F(ProxyOverPair, CurlRequestArrivesRewritten) {
    // What curl sends to a proxy, caught by a proxy of our own on loopback.
    proxy_test::scripted_proxy capture([](const std::string&, size_t, size_t) {
        return proxy_test::proxy_reply{proxy_test::answer("200 OK"), true};
    });
    std::string ignored;
    ASSERT_EQ(proxy_env::run_capture({"curl", "-s", "-x",
                                      "http://127.0.0.1:" + std::to_string(capture.port()),
                                      "http://web.test:8001/a/b"},
                                     &ignored),
              0);
    ASSERT_EQ(capture.requests().size(), 1u);
    std::string sent = capture.requests()[0][0];
    // Without this header in curl's request the second replace_first below would change nothing,
    // and the comparison would no longer prove the renaming.
    ASSERT_NE(sent.find("Proxy-Connection:"), std::string::npos) << sent;

    int status = -1;
    EXPECT_EQ(curl_via_proxy("http://web.test:8001/a/b", &status), "conn 0 req 0 /a/b");
    EXPECT_EQ(status, 0);
    ASSERT_EQ(web_->requests().size(), 1u);
    // The expected text is made from curl's own bytes, so headers such as User-Agent may differ
    // between curl versions without breaking the test.
    std::string expected = replace_first(sent, "GET http://web.test:8001/a/b ", "GET /a/b ");
    expected = replace_first(expected, "Proxy-Connection:", "Connection:");
    EXPECT_EQ(web_->requests()[0][0], expected);
}

TEST_F(ProxyOverPair, UnservableDestinationsGet204AndClose) {
    // The first name was never added as a host, so it can't be resolved; the second resolves but
    // has no listener on its port. Both have to end in the same reply.
    for (const std::string host : {"missing.test", "web.test:8009"}) {
        SCOPED_TRACE(host);
        native_client client(port_);
        ASSERT_TRUE(client.send("GET http://" + host + "/ HTTP/1.1\r\n\r\n"));
        // 90 is the full length of the 204 reply. closed_by_peer then fails if even one more byte
        // follows it.
        EXPECT_EQ(client.read(90), kHttpProxy204Reply);
        EXPECT_TRUE(client.closed_by_peer());
    }
    (void)kClosedPort;
}

TEST_F(ProxyOverPair, ConnectTunnelsBytesBehindItsRequest) {
    native_client client(port_);
    ASSERT_TRUE(client.send("CONNECT web.test:8007 HTTP/1.1\r\nHost: web.test:8007\r\n\r\nhello"));
    // The connect reply has 39 bytes and "hello" 5. The word was sent in one piece with the
    // CONNECT header, so the proxy must keep it and pass it on once the tunnel stands.
    EXPECT_EQ(client.read(39 + 5), std::string(kHttpProxyConnectReply) + "hello");
    // Later bytes go on unparsed, whatever they look like.
    const std::string later = "GET http://other.test/ HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(client.send(later));
    EXPECT_EQ(client.read(later.size()), later);
    ASSERT_EQ(echo_->received().size(), 1u);
    // The echo server saw neither the CONNECT line nor its headers, only the tunnelled bytes in
    // order.
    EXPECT_EQ(echo_->received()[0], "helloGET http://other.test/ HTTP/1.1\r\n\r\n");
}

TEST_F(ProxyOverPair, AclRefusesThenServesTheNextRequest) {
    // The list is read from the front thread only: filled before requests come.
    web_acl_add("web.test");
    native_client client(port_);
    ASSERT_TRUE(client.send("GET http://other.test:8001/x HTTP/1.1\r\n\r\n"));
    // With only web.test on the list, other.test is refused although it has the same address: the
    // name decides. The client connection stays open for the next request.
    EXPECT_EQ(client.read_reply(), http_proxy_403_reply());
    ASSERT_TRUE(client.send(kRequest));
    EXPECT_NE(client.read_reply().find("conn 0 req 0 /a/b"), std::string::npos);
    // A count of one shows that the refused request never opened a connection to the server.
    EXPECT_EQ(web_->connections(), 1u);
}

TEST_F(ProxyOverPair, PacAndXmlAnsweredHere) {
    std::string out;
    ASSERT_EQ(proxy_env::run_capture(
                  {"curl", "-s", "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"}, &out),
              0);
    EXPECT_NE(out.find("return \"PROXY 127.0.0.1:" + std::to_string(port_) + "\";"),
              std::string::npos)
        << out;
    // rfind with position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(out.rfind("\nfunction FindProxyForURL(url, host)\n{\n", 0), 0u);
    // x.test is not a known host, yet curl gets an empty body: the path is answered by the proxy
    // itself, and app_res is null after the memset in SetUp.
    EXPECT_EQ(curl_via_proxy("http://x.test/___dovev_networks_mn_app_res_xml___"), "");
    native_client client(port_);
    ASSERT_TRUE(client.send("GET http://0.0.0.0/ HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read(90), kHttpProxy204Reply);
}

TEST_F(ProxyOverPair, StartStopResults) {
    // A start while the proxy runs gives 25, and a null port pointer gives 42. After the stop,
    // both a second stop and get_port give 26.
    EXPECT_EQ(dovev_vpn_http_proxy_start(), 25);
    EXPECT_EQ(dovev_vpn_http_proxy_get_port(nullptr), 42);
    dovev_vpn_http_proxy_stop_prepare();
    EXPECT_EQ(dovev_vpn_http_proxy_stop(), 0);
    EXPECT_EQ(dovev_vpn_http_proxy_stop(), 26);
    uint16_t port = 0;
    EXPECT_EQ(dovev_vpn_http_proxy_get_port(&port), 26);
    // A start after a stop serves again.
    ASSERT_EQ(dovev_vpn_http_proxy_start(), 0);
    ASSERT_EQ(dovev_vpn_http_proxy_get_port(&port), 0);
    // curl_via_proxy builds its proxy address from port_, so the value has to be refreshed after
    // the new start.
    port_ = ntohs(port);
    EXPECT_EQ(curl_via_proxy("http://web.test:8001/again"), "conn 0 req 0 /again");
}

TEST_F(ProxyOverPair, StopsWithAClientThatStoppedReading) {
    native_client client(port_);
    // 64 MiB is far more than the socket buffers on the way hold, so the reply can't drain into
    // them. The size must be set before the request, because the server picks it up while
    // answering.
    web_->set_big_body(size_t{64} << 20);
    ASSERT_TRUE(client.send(kRequest));
    // Some bytes of the reply must have arrived, which proves that the relay is under way before
    // the client falls silent.
    ASSERT_FALSE(client.read(1000).empty());
    // The relay now blocks on a client that reads no more.
    usleep(300 * 1000);
    auto start = std::chrono::steady_clock::now();
    dovev_vpn_http_proxy_stop_prepare();
    EXPECT_EQ(dovev_vpn_http_proxy_stop(), 0);
    EXPECT_LT(proxy_env::ms_since(start), 3000);
    // TearDown expects to stop a running proxy.
    ASSERT_EQ(dovev_vpn_http_proxy_start(), 0);
}

TEST_F(ProxyOverPair, StopsWithAConnectNobodyAnswers) {
    native_client client(port_);
    ASSERT_TRUE(client.send("GET http://nobody.test/ HTTP/1.1\r\n\r\n"));
    // Time for the proxy to resolve the name and start a connect that gets no answer, so that the
    // stop meets it in the middle.
    usleep(300 * 1000);
    auto start = std::chrono::steady_clock::now();
    dovev_vpn_http_proxy_stop_prepare();
    EXPECT_EQ(dovev_vpn_http_proxy_stop(), 0);
    EXPECT_LT(proxy_env::ms_since(start), 3000);
    // The waiting client must be let go by the stop, not left hanging on an open connection.
    EXPECT_TRUE(client.closed_by_peer(3000));
    ASSERT_EQ(dovev_vpn_http_proxy_start(), 0);
}

// With flag 0x4 only this process and its children are served.
class ProxyOwnPeers : public ProxyOverPair {
  protected:
    uint32_t flags() override { return VPN_FLAG_HTTP_PROXY | VPN_FLAG_LOCAL_PEERS_ONLY; }
};

TEST_F(ProxyOwnPeers, ChildServedGrandchildRefused) {
    // run_capture forks and executes curl directly, so this curl is a child of the test process,
    // which also runs the proxy.
    EXPECT_EQ(curl_via_proxy("http://web.test:8001/child"), "conn 0 req 0 /child");
    std::string out;
    // The shell's own child is our grandchild (the trailing command keeps the
    // shell from replacing itself with curl).
    int rc = proxy_env::run_capture(
        {"sh", "-c",
         "curl -s --max-time 20 -x http://127.0.0.1:" + std::to_string(port_) +
             " http://web.test:8001/grandchild; echo \" exit=$?\""},
        &out);
    // This is the status of the trailing echo, not of curl. curl's own code is in the printed
    // text, and -s keeps curl from adding anything else.
    EXPECT_EQ(rc, 0);
    // The connection closed without a reply (52), or reset (56).
    EXPECT_TRUE(out == " exit=52\n" || out == " exit=56\n") << out;
    // Only the child's request reached the server; the grandchild was turned away before any
    // connection to it was made.
    EXPECT_EQ(web_->connections(), 1u);
}

}  // namespace
