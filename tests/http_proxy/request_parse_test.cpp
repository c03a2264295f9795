// What the proxy makes of one chunk a client sent: the type, host, port and
// URL, and the bytes that go on after the rewrite.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vpn_http_proxy.h"

namespace {

struct parsed {
    int rc = -1;
    int type = -1;
    std::string host;
    uint16_t port = 0;
    std::string url;
    std::string bytes;  // what the proxy sends on, after the parse
};

// As the proxy reads: one chunk in an 8192-byte buffer, NUL-terminated.
parsed parse(const std::string& chunk) {
    static char buf[8192];
    memset(buf, 0x5a, sizeof buf);
    memcpy(buf, chunk.data(), chunk.size());
    buf[chunk.size()] = '\0';
    char* data = buf;
    int len = static_cast<int>(chunk.size());
    char host[HTTP_PROXY_HOST_SIZE] = {};
    char url[HTTP_PROXY_URL_SIZE] = {};
    parsed p;
    p.rc = parse_and_rewrite_http_header(nullptr, &data, &len, host, sizeof host, &p.port, url,
                                         &p.type);
    p.host = host;
    p.url = url;
    p.bytes.assign(data, static_cast<size_t>(len));
    return p;
}

TEST(RequestParse, Classification) {
    const std::string name255(255, 'h');
    const std::string name256(256, 'h');
    struct row {
        const char* name;
        std::string chunk;
        int rc;
        int type;
        std::string host;
        uint16_t port;
        std::string url;
    } rows[] = {
        {"connect with port", "CONNECT web.test:8443 HTTP/1.1\r\n\r\n", 0, REQ_TYPE_CONNECT,
         "web.test", 8443, "https://web.test:8443"},
        {"connect without port", "CONNECT web.test HTTP/1.1\r\n\r\n", 0, REQ_TYPE_CONNECT,
         "web.test", 443, "https://web.test"},
        {"connect to 443 named", "CONNECT web.test:443 HTTP/1.1\r\n\r\n", 0, REQ_TYPE_CONNECT,
         "web.test", 443, "https://web.test"},
        {"connect lower case", "connect a.b:8443 HTTP/1.1\r\n\r\n", 0, REQ_TYPE_CONNECT, "a.b",
         8443, "https://a.b:8443"},
        {"connect port 70000", "CONNECT a.b:70000 HTTP/1.1\r\n\r\n", 0, REQ_TYPE_CONNECT, "a.b",
         4464, "https://a.b:4464"},
        {"connect port not a number", "CONNECT a.b:xy HTTP/1.1\r\n\r\n", 0, REQ_TYPE_CONNECT,
         "a.b", 0, "https://a.b:0"},
        {"connect without blank", "CONNECT a.b:443\r\n\r\n", 23, REQ_TYPE_CONNECT, "", 0, ""},
        {"connect host 255", "CONNECT " + name255 + ":443 HTTP/1.1\r\n\r\n", 23,
         REQ_TYPE_CONNECT, "", 0, ""},
        {"connect authority 255", "CONNECT " + name255 + " HTTP/1.1\r\n\r\n", 0,
         REQ_TYPE_CONNECT, name255, 443, "https://" + name255},
        {"connect authority 256", "CONNECT " + name256 + " HTTP/1.1\r\n\r\n", 23,
         REQ_TYPE_CONNECT, "", 0, ""},
        {"absolute get", "GET http://web.test/a HTTP/1.1\r\n\r\n", 0, REQ_TYPE_HTTP, "web.test",
         80, "http://web.test/a"},
        {"absolute get with port", "GET http://web.test:8081/a?q=1 HTTP/1.1\r\n\r\n", 0,
         REQ_TYPE_HTTP, "web.test", 8081, "http://web.test:8081/a?q=1"},
        {"lower-case method", "get http://web.test/a HTTP/1.1\r\n\r\n", 0, REQ_TYPE_HTTP,
         "web.test", 80, "http://web.test/a"},
        {"port 70000", "GET http://h:70000/ HTTP/1.1\r\n\r\n", 0, REQ_TYPE_HTTP, "h", 4464,
         "http://h:70000/"},
        {"port not a number", "GET http://h:abc/ HTTP/1.1\r\n\r\n", 0, REQ_TYPE_HTTP, "h", 0,
         "http://h:abc/"},
        {"post", "POST http://h/f HTTP/1.1\r\n\r\n", 0, REQ_TYPE_HTTP, "h", 80, "http://h/f"},
        {"put", "PUT http://h/f HTTP/1.1\r\n\r\n", 0, REQ_TYPE_HTTP, "h", 80, "http://h/f"},
        {"delete", "DELETE http://h/f HTTP/1.1\r\n\r\n", 0, REQ_TYPE_HTTP, "h", 80, "http://h/f"},
        {"head", "HEAD http://h/f HTTP/1.1\r\n\r\n", 0, REQ_TYPE_HTTP, "h", 80, "http://h/f"},
        {"options", "OPTIONS http://h/f HTTP/1.1\r\n\r\n", 0, REQ_TYPE_HTTP, "h", 80,
         "http://h/f"},
        {"trace", "TRACE http://h/f HTTP/1.1\r\n\r\n", 0, REQ_TYPE_HTTP, "h", 80, "http://h/f"},
        {"host 255", "GET http://" + name255 + "/ HTTP/1.1\r\n\r\n", 0, REQ_TYPE_HTTP, name255, 80,
         "http://" + name255 + "/"},
        {"host 256", "GET http://" + name256 + "/ HTTP/1.1\r\n\r\n", 23, REQ_TYPE_HTTP, "", 0, ""},
        {"pac", "GET /proxy.pac HTTP/1.1\r\n\r\n", 0, REQ_TYPE_PAC, "", 0, ""},
        {"pac any case", "get /x HTTP/1.0\r\n\r\n", 0, REQ_TYPE_PAC, "", 0, ""},
        {"eleven bytes", "GET http://", 0, REQ_TYPE_INVALID, "", 0, ""},
        {"eleven bytes of pac", "GET /abcde", 0, REQ_TYPE_INVALID, "", 0, ""},
        {"other method", "PATCH http://h/ HTTP/1.1\r\n\r\n", 0, REQ_TYPE_INVALID, "", 0, ""},
        {"origin form", "POST /x HTTP/1.1\r\n\r\n", 0, REQ_TYPE_INVALID, "", 0, ""},
        {"https scheme", "GET https://h/ HTTP/1.1\r\n\r\n", 0, REQ_TYPE_INVALID, "", 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        parsed p = parse(r.chunk);
        EXPECT_EQ(p.rc, r.rc);
        EXPECT_EQ(p.type, r.type);
        EXPECT_EQ(p.host, r.host);
        EXPECT_EQ(p.port, r.port);
        EXPECT_EQ(p.url, r.url);
        // Only absolute requests are rewritten.
        if (r.type != REQ_TYPE_HTTP || r.rc != 0) {
            EXPECT_EQ(p.bytes, r.chunk);
        }
    }
}

TEST(RequestParse, RewriteWholeBytes) {
    struct row {
        const char* name;
        std::string chunk;
        std::string bytes;
        std::string url;
    } rows[] = {
        {"path and Proxy-Connection",
         "GET http://h/a/b HTTP/1.1\r\nHost: h\r\nProxy-Connection: keep-alive\r\n"
         "User-Agent: t\r\nAccept: */*\r\n\r\n",
         "GET /a/b HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nUser-Agent: t\r\n"
         "Accept: */*\r\n\r\n",
         "http://h/a/b"},
        {"no path", "GET http://h HTTP/1.1\r\nHost: h\r\n\r\n", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
         "http://h/"},
        {"no path with port", "HEAD http://h:81 HTTP/1.1\r\n\r\n", "HEAD / HTTP/1.1\r\n\r\n",
         "http://h:81/"},
        {"lower-case header and scheme",
         "post HTTP://h/p HTTP/1.1\r\nproxy-connection: close\r\nContent-Length: 2\r\n\r\nab",
         "post /p HTTP/1.1\r\nconnection: close\r\nContent-Length: 2\r\n\r\nab", "HTTP://h/p"},
        {"Proxy-Connection in the body stays",
         "POST http://h/p HTTP/1.1\r\nContent-Length: 23\r\n\r\nProxy-Connection: close",
         "POST /p HTTP/1.1\r\nContent-Length: 23\r\n\r\nProxy-Connection: close", "http://h/p"},
        {"no blank line yet", "GET http://h/p HTTP/1.1\r\nProxy-Connection: x\r\n",
         "GET /p HTTP/1.1\r\nConnection: x\r\n", "http://h/p"},
        {"only the first Proxy-Connection",
         "GET http://h/ HTTP/1.1\r\nProxy-Connection: a\r\nProxy-Connection: b\r\n\r\n",
         "GET / HTTP/1.1\r\nConnection: a\r\nProxy-Connection: b\r\n\r\n", "http://h/"},
        {"no slash anywhere behind the scheme", "GET http://h HTTP\r\n\r\n",
         "GET http://h HTTP\r\n\r\n", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        parsed p = parse(r.chunk);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.type, REQ_TYPE_HTTP);
        EXPECT_EQ(p.bytes, r.bytes);
        EXPECT_EQ(p.url, r.url);
    }
}

TEST(RequestParse, UrlCutTo2047) {
    std::string path(3000, 'p');
    parsed p = parse("GET http://h/" + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.url.size(), 2047u);
    EXPECT_EQ(p.bytes, "GET /" + path + " HTTP/1.1\r\n\r\n");
    // An authority too long to be a host still yields a cut URL ending "/".
    std::string request = "GET http://" + std::string(3000, 'h') + " HTTP/1.1\r\n\r\n";
    char* out = nullptr;
    int out_len = 0;
    char url[HTTP_PROXY_URL_SIZE] = {};
    rewrite_http_header(nullptr, request.data(), static_cast<int>(request.size()), &out, &out_len,
                        url);
    EXPECT_EQ(strlen(url), 2047u);
    EXPECT_EQ(url[2046], '/');
    EXPECT_EQ(std::string(out, static_cast<size_t>(out_len)), "GET / HTTP/1.1\r\n\r\n");
}

}  // namespace
