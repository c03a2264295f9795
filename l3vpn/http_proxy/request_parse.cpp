// What a client of the local HTTP proxy asked for: the PAC script, a CONNECT
// tunnel, an absolute-form request of one of seven methods, or nothing we
// know; and the rewrite of an absolute-form request into the origin form a
// web server expects. Works inside the one chunk it is given: nothing is read
// past its end.
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "vpn_errors.h"
#include "vpn_http.h"
#include "vpn_http_proxy.h"
#include "vpn_log.h"
#include "wire_io.h"

namespace {

// A chunk shorter than this holds no request line we serve.
constexpr int kMinRequestLen = 12;
constexpr size_t kHostMax = HTTP_PROXY_HOST_SIZE - 1;
constexpr size_t kUrlMax = HTTP_PROXY_URL_SIZE - 1;
constexpr uint16_t kHttpsPort = 443;
constexpr uint16_t kHttpPort = 80;

constexpr std::string_view kPacPrefix = "GET /";
constexpr std::string_view kConnectPrefix = "CONNECT ";
constexpr std::string_view kScheme = "http://";
constexpr std::string_view kProxyConnection = "Proxy-Connection:";
constexpr size_t kProxyWordLen = 6;  // "Proxy-"
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

constexpr std::string_view http_method_prefixes[] = {
    "GET http://",  "POST http://",    "PUT http://",   "DELETE http://",
    "HEAD http://", "OPTIONS http://", "TRACE http://",
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

size_t find_nocase(std::string_view text, std::string_view needle, size_t from = 0) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= text.size(); ++i)
        if (strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return i;
    return std::string_view::npos;
}

// A host text ends at a line end too: it never carries header bytes along.
bool ends_host(char c, bool at_slash) {
    return c == ' ' || c == '\r' || c == '\n' || (at_slash && c == '/');
}

// The decimal number at the start of the text, kept to 16 bits: "70000" is
// 4464, a text without digits 0.
uint16_t port_of(std::string_view text) {
    wire_reader r(text);
    uint32_t value = 0;
    uint8_t c = 0;
    while (r.u8(&c) && c >= '0' && c <= '9') value = value * 10 + (c - '0');
    return static_cast<uint16_t>(value);
}

// Host and port of an authority "host[:port]" into the caller's buffer.
void split_authority(std::string_view authority, char* host, uint16_t* port,
                     uint16_t default_port) {
    size_t colon = authority.find(':');
    std::string_view name = authority.substr(0, colon);
    memcpy(host, name.data(), name.size());
    host[name.size()] = '\0';
    *port = colon == std::string_view::npos ? default_port : port_of(authority.substr(colon + 1));
}

void copy_url(char* url, std::string_view text, size_t max) {
    size_t n = std::min(text.size(), max);
    memcpy(url, text.data(), n);
    url[n] = '\0';
}

int parse_connect(std::string_view chunk, char* host, size_t host_size, uint16_t* port,
                  char* url) {
    std::string_view rest = chunk.substr(kConnectPrefix.size());
    size_t blank = rest.find(' ');
    size_t host_max = std::min(kHostMax, host_size - 1);
    if (blank == std::string_view::npos || blank > host_max) {
        VPN_LOG_ERROR_("cannot handle https request, host name buf overflow");
        return VPN_ERR_BUFFER_SMALL;
    }
    split_authority(rest.substr(0, blank), host, port, kHttpsPort);
    std::string text = "https://" + std::string(host);
    if (*port != kHttpsPort) text += ":" + std::to_string(*port);
    copy_url(url, text, kUrlMax);
    return VPN_OK;
}

}  // namespace

extern "C" void rewrite_http_header(http_proxy_client*, char* data, int len, char** data_out,
                                    int* len_out, char* url) {
    *data_out = data;
    *len_out = len;
    std::string_view chunk(data, static_cast<size_t>(len));
    size_t scheme = find_nocase(chunk, kScheme);
    if (scheme == std::string_view::npos) return;
    size_t after = scheme + kScheme.size();
    size_t slash = chunk.find('/', after);
    if (slash == std::string_view::npos) return;
    size_t blank = chunk.find_first_of(" \r\n", after);
    if (blank == std::string_view::npos) blank = chunk.size();

    size_t target;
    if (slash < blank) {
        copy_url(url, chunk.substr(scheme, blank - scheme), kUrlMax);
        target = slash;
    } else {
        copy_url(url, chunk.substr(scheme, blank - scheme), kUrlMax - 1);
        strcat(url, "/");
        // The authority's last byte becomes the target "/"; with an empty
        // authority it is the scheme's own last '/'.
        target = blank - 1;
        data[target] = '/';
    }
    // Method and blank move up to stand right before the target.
    size_t dropped = target - scheme;
    memmove(data + dropped, data, scheme);
    char* start = data + dropped;
    size_t left = static_cast<size_t>(len) - dropped;

    // "Proxy-Connection:" becomes "Connection:" in the header block only: in
    // a body it would shorten what Content-Length counts.
    std::string_view request(start, left);
    size_t head_end = request.find(kHeaderEnd, scheme);
    std::string_view head = request.substr(0, head_end);
    size_t pc = find_nocase(head, kProxyConnection, scheme);
    if (pc != std::string_view::npos) {
        memmove(start + kProxyWordLen, start, pc);
        start += kProxyWordLen;
        left -= kProxyWordLen;
    }
    *data_out = start;
    *len_out = static_cast<int>(left);
}

extern "C" int parse_and_rewrite_http_header(http_proxy_client* client, char** data, int* len,
                                             char* host, int host_size, uint16_t* port, char* url,
                                             int* type) {
    *type = REQ_TYPE_INVALID;
    if (*len < kMinRequestLen) {
        VPN_LOG_INFO_("http proxy request data len is: [%d]", *len);
        return VPN_OK;
    }
    std::string_view chunk(*data, static_cast<size_t>(*len));
    if (starts_with_nocase(chunk, kPacPrefix)) {
        *type = REQ_TYPE_PAC;
        return VPN_OK;
    }
    if (starts_with_nocase(chunk, kConnectPrefix)) {
        *type = REQ_TYPE_CONNECT;
        return parse_connect(chunk, host, static_cast<size_t>(host_size), port, url);
    }
    const std::string_view* prefix = nullptr;
    for (const std::string_view& p : http_method_prefixes)
        if (starts_with_nocase(chunk, p)) {
            prefix = &p;
            break;
        }
    if (prefix == nullptr) {
        // The chunk may carry the client's cookies.
        VPN_LOG_INFO_("http request is invalid, data:[%s]", mask_http_message(chunk).c_str());
        return VPN_OK;
    }
    *type = REQ_TYPE_HTTP;
    std::string_view rest = chunk.substr(prefix->size());
    size_t end = 0;
    while (end < rest.size() && !ends_host(rest[end], true)) ++end;
    if (end > std::min(kHostMax, static_cast<size_t>(host_size) - 1)) {
        VPN_LOG_ERROR_("cannot handle http request, host name buf overflow");
        return VPN_ERR_BUFFER_SMALL;
    }
    split_authority(rest.substr(0, end), host, port, kHttpPort);
    VPN_LOG_DEBUG_("http request: [%.*s%s:%d]", static_cast<int>(prefix->size()), prefix->data(),
                   host, *port);
    rewrite_http_header(client, *data, *len, data, len, url);
    return VPN_OK;
}
