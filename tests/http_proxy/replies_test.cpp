// The answers the proxy gives itself, byte for byte, and which requests get
// which answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vpn_globals.h"
#include "vpn_http_proxy.h"

namespace {

// The length has no space before it and is padded with blanks to nine characters: three digits and
// six blanks here.
const std::string kPacHeaderFull =
    "HTTP/1.1 200 OK\r\nContent-Length:158      \r\nContent-Type: text/plain\r\n\r\n";

// inet_pton stores both values in network byte order, the form the configuration uses.
network_v4 net(const char* addr, const char* mask) {
    network_v4 n{};
    inet_pton(AF_INET, addr, &n.net);
    inet_pton(AF_INET, mask, &n.mask);
    return n;
}

// Text that is not an address gives 0.
uint32_t ip(const char* text) {
    uint32_t v = 0;
    inet_pton(AF_INET, text, &v);
    return v;
}

TEST(ProxyReplies, FixedReplies) {
    EXPECT_EQ(std::string(kHttpProxy204Reply),
              "HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    // The tests with real connections read exactly 90 bytes for this reply and 39 for the connect
    // reply, so a change of either text has to be carried over there.
    EXPECT_EQ(strlen(kHttpProxy204Reply), 90u);
    EXPECT_EQ(std::string(kHttpProxyConnectReply), "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(strlen(kHttpProxyConnectReply), 39u);

    const std::string expected403 =
        "HTTP/1.1 403 Forbidden\r\nContent-Length: 339\r\nContent-Type: text/html\r\n\r\n"
        "<!DOCTYPE html><html lang=\"en\" xmlns=\"http://www.w3.org/1999/xhtml\"><head><meta "
        "charset=\"utf-8\" /><title>Access Denied</title></head><body><div "
        "style=\"text-align:center; font-size:xx-large; font-weight:bolder; width:100%; top:45%; "
        "position:absolute;\">Access denied by security policy, please contact your "
        "administrator.</div></body></html>";
    std::string reply = http_proxy_403_reply();
    EXPECT_EQ(reply, expected403);
    // 72 header bytes and 339 body bytes make 411.
    EXPECT_EQ(reply.size(), 411u);
    // The blank line is found at 68, so 411 - 68 - 4 = 339, which ties the announced length to the
    // real body.
    EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, 339u);
}

TEST(ProxyReplies, XmlReply) {
    // The length counts the bytes of the text: 3 + 10 + 4 = 17. A null pointer gives a valid reply
    // with an empty body.
    EXPECT_EQ(http_proxy_xml_reply("<r><WebApps/></r>"),
              "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nContent-Type: application/xml\r\n\r\n"
              "<r><WebApps/></r>");
    EXPECT_EQ(http_proxy_xml_reply(nullptr),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: application/xml\r\n\r\n");
}

TEST(ProxyReplies, PacFullTunnel) {
    l3vpn_config cfg{};
    cfg.full_tunnel = 1;
    // An include network is set on purpose: with a full tunnel it must leave no trace in the
    // script, which ends in one unconditional PROXY line.
    network_v4 include = net("10.2.0.0", "255.255.0.0");
    cfg.include_networks.v4 = &include;
    cfg.include_networks.v4_count = 1;
    std::string body =
        "\nfunction FindProxyForURL(url, host)\n{\n"
        "\nif (\"gw.test\" == host) return \"DIRECT\";\n"
        "\nif (\"192.0.2.1\" == host) return \"DIRECT\";\n"
        "\nreturn \"PROXY 127.0.0.1:8080\";\n"
        "\n}\n";
    // Ties the body written out here to the 158 in kPacHeaderFull, so an edit to one without the
    // other is caught at once.
    ASSERT_EQ(body.size(), 158u);
    EXPECT_EQ(http_proxy_pac_reply("gw.test", ip("192.0.2.1"), cfg, 8080), kPacHeaderFull + body);
}

TEST(ProxyReplies, PacSplitTunnel) {
    l3vpn_config cfg{};
    network_v4 excludes[] = {net("10.2.9.0", "255.255.255.0")};
    network_v4 includes[] = {net("10.2.0.0", "255.255.0.0"), net("172.16.0.0", "255.240.0.0")};
    // The IPv6 network is configured but expected to add no line to the script.
    network_v6 include6{};
    snprintf(include6.net, sizeof include6.net, "fd00::");
    snprintf(include6.mask, sizeof include6.mask, "ffff::");
    cfg.exclude_networks.v4 = excludes;
    cfg.exclude_networks.v4_count = 1;
    cfg.include_networks.v4 = includes;
    cfg.include_networks.v4_count = 2;
    cfg.include_networks.v6 = &include6;
    cfg.include_networks.v6_count = 1;
    // A host that matches no line falls off the end of the function without a PROXY answer. The
    // include lines end without a semicolon, which JavaScript accepts at a line break.
    std::string body =
        "\nfunction FindProxyForURL(url, host)\n{\n"
        "\nif (\"gw.test\" == host) return \"DIRECT\";\n"
        "\nif (\"192.0.2.1\" == host) return \"DIRECT\";\n"
        "\nif (isInNet(host,\"10.2.9.0\", \"255.255.255.0\")) return \"DIRECT\";\n"
        "\nif (isInNet(host,\"10.2.0.0\", \"255.255.0.0\")) return \"PROXY 127.0.0.1:40123\"\n"
        "\nif (isInNet(host,\"172.16.0.0\", \"255.240.0.0\")) return \"PROXY 127.0.0.1:40123\"\n"
        "\n}\n";
    // Six blanks fit only a body of three digits in length, which this one has.
    std::string header = "HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(body.size()) +
                         "      \r\nContent-Type: text/plain\r\n\r\n";
    EXPECT_EQ(http_proxy_pac_reply("gw.test", ip("192.0.2.1"), cfg, 40123), header + body);
}

TEST(ProxyReplies, PacLengthOfFiveDigits) {
    l3vpn_config cfg{};
    // 200 entries with the longest address text and a five digit port give about 88 bytes a line,
    // some 17600 in all, which brings the length to five digits.
    std::vector<network_v4> includes(200, net("255.255.255.255", "255.255.255.255"));
    cfg.include_networks.v4 = includes.data();
    cfg.include_networks.v4_count = static_cast<uint32_t>(includes.size());
    std::string reply = http_proxy_pac_reply("gw.test", ip("192.0.2.1"), cfg, 65535);
    size_t head_end = reply.find("\r\n\r\n") + 4;
    std::string body_len = std::to_string(reply.size() - head_end);
    ASSERT_EQ(body_len.size(), 5u);
    // Five digits are followed by four blanks, again nine characters in all, so the header keeps
    // the same size whatever the length.
    EXPECT_EQ(reply.substr(0, head_end), "HTTP/1.1 200 OK\r\nContent-Length:" + body_len +
                                             "    \r\nContent-Type: text/plain\r\n\r\n");
}

// handle_special_req answers on the client's socket: a socket pair stands in.
class SpecialRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        // The handler writes to fds_[0] as if it were the client's connection, and the test reads
        // the other end. The -1 stands for no stack socket.
        client_.nfd = fds_[0];
        client_.vfd = -1;
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        // The host and address go into the PAC script, so they are set before a request is
        // handled.
        snprintf(g_l3vpn_data.sess.host, sizeof g_l3vpn_data.sess.host, "gw.test");
        g_l3vpn_data.sess.server_addr.sin_addr.s_addr = ip("192.0.2.1");
        g_l3vpn_data.config.full_tunnel = 1;
    }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
        free(g_l3vpn_data.app_res);
        // The global outlives the fixture, so it must not keep a pointer to freed memory.
        g_l3vpn_data.app_res = nullptr;
    }
    // What reached the client, without waiting.
    std::string received() {
        // Not waiting is enough, because a local socket pair has the bytes ready once the handler
        // returns. Reading also empties the socket, so each check sees only what came since the
        // last one.
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, n);
        return out;
    }
    int fds_[2] = {-1, -1};
    http_proxy_client client_{};
};

TEST_F(SpecialRequests, EachKind) {
    // Without a running proxy the script names port 0.
    EXPECT_EQ(handle_special_req(&client_, REQ_TYPE_PAC, "", ""), 2);
    std::string pac = received();
    EXPECT_EQ(pac.rfind("HTTP/1.1 200 OK\r\nContent-Length:", 0), 0u);
    EXPECT_NE(pac.find("return \"PROXY 127.0.0.1:0\";"), std::string::npos);

    // An invalid request gives 2 as well, but nothing is written to the client.
    EXPECT_EQ(handle_special_req(&client_, REQ_TYPE_INVALID, "", ""), 2);
    EXPECT_EQ(received(), "");
    // Ordinary requests give 1 with nothing written, which leaves the client's connection
    // untouched for the caller to go on with. The 2 of the other cases means the request ends
    // here.
    EXPECT_EQ(handle_special_req(&client_, REQ_TYPE_CONNECT, "h", "https://h"), 1);
    EXPECT_EQ(handle_special_req(&client_, REQ_TYPE_HTTP, "h", "http://h/x"), 1);
    EXPECT_EQ(received(), "");

    EXPECT_EQ(handle_special_req(&client_, REQ_TYPE_HTTP, "0.0.0.0", "http://0.0.0.0/"), 2);
    EXPECT_EQ(received(), kHttpProxy204Reply);

    // The path decides here, whatever the host is. With app_res null the reply has an empty body.
    const char* xml_url = "http://x/___dovev_networks_mn_app_res_xml___";
    EXPECT_EQ(handle_special_req(&client_, REQ_TYPE_HTTP, "x", xml_url), 2);
    EXPECT_EQ(received(), http_proxy_xml_reply(nullptr));
    // Allocated with strdup because TearDown frees it. The same request now returns this text, so
    // the value is read anew for each request.
    g_l3vpn_data.app_res = strdup("<a/>");
    EXPECT_EQ(handle_special_req(&client_, REQ_TYPE_HTTP, "x", xml_url), 2);
    EXPECT_EQ(received(),
              "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: application/xml\r\n\r\n<a/>");
}

}  // namespace
