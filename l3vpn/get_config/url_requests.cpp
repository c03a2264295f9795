// Requests by full URL: each builds a private session record from the URL,
// opens one connection to the host and port it names, sends one request and
// closes the connection again. The running session is only read.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/file_swap.h"
#include "vpn_aaa.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_get_config.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_spa.h"
#include "vpn_text_copy.h"

namespace {

// The calls here share one path: split_url fills the record, resolve finds an address, connect
// opens the connection and a page reader sends the request and collects the answer. The text GET
// and the file download go through open_get for all but the last step, while the POST runs the
// steps itself because its port and address rules differ. The configuration call sits on top of
// get_url_resp, follows one redirect and hands the reply to the JSON parser. The url_session must
// outlive the read, since its destructor releases the connection.
constexpr int kAddressMax = 520;
constexpr int kHostMax = 256;
constexpr int kSpaBuffer = 256;
constexpr int kHttpsPort = 443;
constexpr uint8_t kConnectTimeoutS = 3;
// The longest reply kept, without its terminator; buffers of this size are therefore made one byte
// larger.
constexpr size_t kZentryReply = 262143;
constexpr int kLocationMax = 255;  // 254 characters and the terminator
constexpr mode_t kDownloadMode = 0644;

// The private record of one request, released on every way out.
struct url_session {
    url_session() : rec(new vpn_session) {
        // new leaves plain fields unset, and has_address and the port fallback in resolve rely on
        // zero meaning "not given".
        memset(rec.get(), 0, sizeof *rec);
        // 0 is a valid descriptor, so the zeroed record needs -1 to stand for no socket.
        rec->sock = -1;
        rec->flags = VPN_FLAG_NO_FFFFF;
        rec->conn_timeouts[0] = kConnectTimeoutS;
    }
    // The destructor body runs before the members go, so the record is still alive while its
    // connection is released.
    ~url_session() { vpn_conn_release(rec.get()); }
    std::unique_ptr<vpn_session> rec;
    std::string path;
};

// Host and path are pasted into the request as they are, and a CR LF in either would end its line
// early and start another header. Reading bytes as unsigned keeps UTF-8 text, 0x80 and up, from
// comparing as negative and being refused.
bool text_safe(std::string_view text, const char* what) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) {
            VPN_LOG_WARNING_("%s holds a control character, request refused", what);
            return false;
        }
    return true;
}

// Splits the URL into the record's host and port and the request path; 1
// with the caller's log texts on failure. A bracketed IPv6 literal
// ("[::1]:8443") is taken without its brackets.
int split_url(const char* url, const char* tag, url_session* u) {
    char address[kAddressMax] = {0};
    // The path is never cut: a cut one would ask for another resource.
    std::string path(strlen(url) + 1, '\0');
    if (get_url_address(url, address, sizeof address) != 0) {
        VPN_LOG_ERROR_("%sget url address failed.\n", tag);
        return 1;
    }
    // The buffer is as long as the whole URL plus the terminator, so whatever follows the address
    // fits. For "gw:8443/cfg?x=1" behind the scheme, the path becomes "/cfg?x=1".
    if (get_url_requrl(url, address, path.data(), static_cast<int>(path.size())) != 0) {
        VPN_LOG_ERROR_("%sget url request url failed.\n", tag);
        return 1;
    }
    std::string host;
    int port = kHttpsPort;
    std::string_view addr(address);
    if (!addr.empty() && addr[0] == '[') {
        size_t close = addr.find(']');
        // close is at least 1 here, so close - 1 is the literal's length and cannot wrap. It may
        // be 255 at most, which leaves room for the terminator, and only a port may follow the
        // bracket. In "[::1]:8443" close is 4 and the length is 3.
        if (close == std::string_view::npos || close - 1 >= static_cast<size_t>(kHostMax) ||
            (close + 1 < addr.size() && addr[close + 1] != ':')) {
            VPN_LOG_ERROR_("%sget url host failed.\n", tag);
            return 1;
        }
        host = std::string(addr.substr(1, close - 1));
        // Asked only when something follows the bracket. For a bare "[::1]" the last colon lies
        // inside the literal, and get_address_port would read port 1 from it instead of leaving
        // 443.
        if (close + 1 < addr.size())
            port = get_address_port(address);
    } else if (addr.find(':') != std::string_view::npos) {
        char text[kHostMax] = {0};
        if (get_address_host(address, text, sizeof text) != 0) {
            VPN_LOG_ERROR_("%sget url host failed.\n", tag);
            return 1;
        }
        host = text;
        port = get_address_port(address);
    } else {
        if (addr.size() >= static_cast<size_t>(kHostMax)) {
            VPN_LOG_ERROR_("%sget url host failed.\n", tag);
            return 1;
        }
        host = address;
    }
    // Drops the NUL padding of the oversized buffer. text_safe below counts NUL as a control
    // character and would otherwise refuse the path, so this has to come first.
    path.resize(strlen(path.c_str()));
    // A port the URL cannot mean would otherwise wrap to another one.
    if (port > 65535) {
        // Up to seven characters are read as the port, so values as high as 9999999 arrive here.
        // 65979, for example, would become 443 when resolve casts it to 16 bits.
        VPN_LOG_ERROR_("%sget url host failed.\n", tag);
        return 1;
    }
    if (!text_safe(host, "the url's host") || !text_safe(path, "the url's path"))
        return 1;
    // The record is written only after the checks have passed, so a refused URL leaves it as
    // constructed.
    copy_field(u->rec->host, host);
    // A negative port counts as 0, which the GET form of resolve replaces with the running
    // session's port.
    u->rec->port = static_cast<uint32_t>(port < 0 ? 0 : port);
    u->path = path;
    return 0;
}

// Relies on the zeroed record: an IPv4 address of 0 and an IPv6 family other than AF_INET6 both
// mean that nothing was resolved.
bool has_address(const vpn_session* r) {
    return r->server_addr.sin_addr.s_addr != 0 || r->server_addr6.sin6_family == AF_INET6;
}

// Resolution of the record, and for the GET forms the running session's
// gateway and port where the URL gives none. 0, or 24 when there is no
// address to connect to (an empty one would reach this machine).
int resolve(url_session* u, bool get_form) {
    vpn_session* r = u->rec.get();
    openssl_init();
    set_host_ip(r, 0);
    if (get_form) {
        // An unresolved host connects to the running session's gateway.
        if (!has_address(r))
            r->server_addr = g_l3vpn_data.sess.server_addr;
        if (r->port == 0)
            r->port = g_l3vpn_data.sess.port;
        // Has to follow both fallbacks. The address copied from the running session brings its own
        // port along, and this puts the request's port in its place, in network byte order and for
        // both address families.
        r->server_addr.sin_port = htons(static_cast<uint16_t>(r->port));
        r->server_addr6.sin6_port = htons(static_cast<uint16_t>(r->port));
    }
    // The running session may have no address either, so the GET form is checked again after its
    // fallback. For the POST this is the only check.
    if (!has_address(r)) {
        VPN_LOG_ERROR_("cannot resolve %s", r->host);
        return VPN_ERR_UNKNOWN_HOST;
    }
    return VPN_OK;
}

std::string spa_text() {
    char spa[kSpaBuffer] = {0};
    dovev_get_spa_sess(spa, sizeof spa);
    // The zeroed buffer and strnlen bound the text even if nothing was written; the cookie value
    // is then simply empty.
    return std::string(spa, strnlen(spa, sizeof spa));
}

std::string host_line(const vpn_session* r, unsigned port) {
    // A host from split_url has at most 255 characters. With "Host: [", "]:", ten digits, CR LF
    // and the terminator that makes 277 of the 288 bytes. The brackets that split_url removed are
    // put back for an IPv6 host.
    char line[kHostMax + 32];
    snprintf(line, sizeof line, is_ipv6_host(r->host) ? "Host: [%s]:%u\r\n" : "Host: %s:%u\r\n",
             r->host, port);
    return line;
}

// Call it after resolve, because the Host header takes the record's port and that may have been 0
// until then.
std::string get_request(const url_session& u) {
    return "GET " + u.path + " HTTP/1.1\r\n" + host_line(u.rec.get(), u.rec->port) +
           "Connection: Keep-Alive\r\nCookie: QZStandalone=true;SPA-Session=" + spa_text() +
           "\r\n\r\n";
}

int connect(url_session* u) {
    int rc = ssl_connect_try_all_methods(u->rec.get());
    if (rc != VPN_OK)
        VPN_LOG_ERROR_("connect to server failed, error: %d", rc);
    return rc;
}

// The GET of a URL up to the connect: 0 with the request in `req`.
int open_get(const char* url, url_session* u, std::string* req) {
    // A URL that cannot be split gives a plain 1, while the later steps pass on their SDK codes.
    if (split_url(url, "get_url_resp: ", u) != 0)
        return 1;
    int rc = resolve(u, true);
    if (rc != VPN_OK)
        return rc;
    *req = get_request(*u);
    return connect(u);
}

struct page_free {
    void operator()(char* p) const { free(p); }
};
using page_ptr = std::unique_ptr<char, page_free>;

// The download's progress callback, for the reader's (received, total) calls.
thread_local download_progress_cb t_progress = nullptr;
// The reader's callback carries two counters and no context pointer, so the caller's function
// waits in a per-thread slot and parallel downloads on different threads do not mix. Only an
// answer of exactly 1 is passed on as 1; other values become 0.
int progress_adapter(uint32_t received, uint32_t total) {
    return t_progress != nullptr && t_progress(received, total) == 1 ? 1 : 0;
}

}  // namespace

extern "C" {

int get_url_resp(const char* url, char* out, int size) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        if (url == nullptr || out == nullptr || size < 0)
            return VPN_ERR_PARAMETER;
        url_session u;
        std::string req;
        int rc = open_get(url, &u, &req);
        if (rc != VPN_OK)
            return rc;
        char* page = nullptr;
        uint32_t len = 0;
        rc = ssl_get_page_auto_malloc(u.rec.get(), req.c_str(), &page, &len);
        // Takes ownership before rc is looked at, so a page handed back along with an error is
        // freed too.
        page_ptr reply(page);
        if (rc != VPN_OK) {
            VPN_LOG_ERROR_("get_url_resp: ssl_get_page_auto_malloc failed, error %d\n", rc);
            return rc;
        }
        // An empty reply is a success that leaves out untouched; the caller's zeroed buffer then
        // reads as an empty string.
        if (!reply || reply.get()[0] == '\0') {
            VPN_LOG_INFO_("get_url_resp: response null.\n");
            return VPN_OK;
        }
        // No terminator is written. With size 4 a reply of "HTTP/1.1 200" copies "HTTP", and the
        // caller's zeroed fifth byte ends the text.
        size_t n = strnlen(reply.get(), len);
        memcpy(out, reply.get(), n < static_cast<size_t>(size) ? n : static_cast<size_t>(size));
        return VPN_OK;
    });
}

int dovev_vpn_post_tervox_request_byurl(const char* url, const char* json, char* out,
                                        int out_size) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        if (url == nullptr || json == nullptr || out == nullptr)
            return VPN_ERR_PARAMETER;
        const char* tag = "dovev_vpn_post_tervox_request_byurl: ";
        url_session u;
        if (split_url(url, tag, &u) != 0)
            return 1;
        int rc = resolve(&u, false);
        if (rc != VPN_OK)
            return rc;
        vpn_session* r = u.rec.get();
        // resolve sets no port in the POST form, so a port already present in the IPv4 address
        // comes first, and 0 falls back to the one from the URL.
        unsigned port = ntohs(r->server_addr.sin_port);
        if (port == 0)
            port = r->port;
        // The whole JSON text goes out: a cut request would leave the
        // gateway waiting for the rest.
        std::string req = "POST " + u.path + " HTTP/1.1\r\n" + host_line(r, port) +
                          "Content-Type: application/json\r\nUser-Agent: tervox\r\nCookie: "
                          "QZStandalone=true;SPA-Session=" +
                          spa_text() + "\r\nContent-Length: " + std::to_string(strlen(json)) +
                          "\r\n\r\n" + json;
        rc = connect(&u);
        if (rc != VPN_OK)
            return rc;
        char* page = nullptr;
        uint32_t len = 0;
        rc = ssl_get_page_auto_malloc_chunk_encoding(r, req.c_str(), &page, &len);
        page_ptr reply(page);
        if (rc != VPN_OK || !reply) {
            VPN_LOG_ERROR_(
                "dovev_vpn_post_tervox_request_byurl:  response is null or ret is not "
                "success\n");
            return rc;
        }
        if (!is_http_200(reply.get())) {
            VPN_LOG_WARNING_("dovev_vpn_post_tervox_request_byurl failed, response [%s]\n",
                             mask_http_message(reply.get()).c_str());
            return rc;
        }
        const char* body = strstr(reply.get(), "\r\n\r\n");
        if (body == nullptr) {
            VPN_LOG_WARNING_(
                "dovev_vpn_post_tervox_request_byurl: get body failed, response "
                "[%s]\n",
                mask_http_message(reply.get()).c_str());
            return rc;
        }
        body += 4;
        if (out_size > 0) {
            // Counts the body from the page length and not with strlen, so NUL bytes inside it are
            // kept. With len 150 and a body starting at 120 there are 30 bytes; an out_size of 16
            // cuts them to 15 and puts the terminator at out[15].
            size_t n = len - static_cast<size_t>(body - reply.get());
            if (n > static_cast<size_t>(out_size) - 1)
                n = static_cast<size_t>(out_size) - 1;
            memcpy(out, body, n);
            out[n] = '\0';
        }
        return VPN_OK;
    });
}

int dovev_vpn_get_tervox_files_byurl(const char* url, const char* path,
                                     download_progress_cb progress) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        if (url == nullptr || path == nullptr || path[0] == '\0') {
            VPN_LOG_ERROR_("dovev_vpn_get_tervox_files_byurl failed, param is invalid\n");
            return VPN_ERR_PARAMETER;
        }
        url_session u;
        std::string req;
        // Connecting comes before the temporary file is made, so a bad URL or an unreachable host
        // creates no file.
        int rc = open_get(url, &u, &req);
        if (rc != VPN_OK)
            return rc;
        // The file appears whole or not at all; an error page is no file.
        file_swap file;
        if (!file.create(path, kDownloadMode)) {
            VPN_LOG_ERROR_("dovev_vpn_download_file: failed to write to file %s\n", path);
            return VPN_ERR_FILE;
        }
        // Set just for the reader's call and cleared after it. Without a caller's function the
        // reader gets a null callback and the adapter is not used.
        t_progress = progress;
        rc = ssl_get_page_tofile_2xx(u.rec.get(), req.c_str(), file.temp_path().c_str(),
                                     progress != nullptr ? progress_adapter : nullptr);
        t_progress = nullptr;
        // The commit is tried only after a complete 2xx download, and its own failure turns the
        // result into VPN_ERR_FILE.
        if (rc == VPN_OK && !file.commit())
            rc = VPN_ERR_FILE;
        return rc;
    });
}

int dovev_vpn_get_tervox_zentry_byurl(const char* url, int options, brisquel_config* config) {
    return c_boundary(__func__, 1, [&]() -> int {
        if (url == nullptr || config == nullptr) {
            VPN_LOG_ERROR_("dovev vpn get config failed, param is invalid\n");
            return VPN_ERR_PARAMETER;
        }
        // Filled with NULs and one byte longer than the size passed on, as get_url_resp needs to
        // leave a terminated string.
        std::string reply(kZentryReply + 1, '\0');
        if (get_url_resp(url, reply.data(), kZentryReply) != VPN_OK)
            return 1;
        if (is_http_redirect(reply.c_str())) {
            char location[kLocationMax] = {0};
            int size = sizeof location;
            if (get_url_location(reply.c_str(), location, &size) != 0)
                return 1;
            // get_url_resp adds no terminator, so a shorter second reply would otherwise run on
            // into the rest of the first. The target URL is already in its own buffer.
            std::fill(reply.begin(), reply.end(), '\0');
            if (get_url_resp(location, reply.data(), kZentryReply) != VPN_OK)
                return 1;
        }
        // Also stops an empty reply and a second redirect, since just one is followed. The version
        // is part of the match, so an HTTP/1.0 answer is refused as well.
        if (strncmp(reply.c_str(), "HTTP/1.1 200", 12) != 0)
            return 1;
        std::string json(kZentryReply + 1, '\0');
        get_brisquel_config_content(reply.c_str(), json.data(), kZentryReply);
        if (get_brisquel_config_info(json.c_str(), config, options) != 0) {
            VPN_LOG_ERROR_("dovev_vpn_get_auth_info: failed to parse config.\n");
            return 1;
        }
        return VPN_OK;
    });
}

}  // extern "C"
