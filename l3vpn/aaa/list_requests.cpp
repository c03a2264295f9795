// The WireGuard, IPsec and ACL lists of the logged-in user, each asked for on
// a connection of its own; the ACL list is kept in the state file "acl_rule".
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "aaa_internal.h"
#include "platform/file_swap.h"
#include "platform/paths.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_portal.h"
#include "vpn_util.h"

namespace {

// Each list function describes its request in a list_request and lets fetch_list send it on a copy
// of the session, which connects, exchanges one request and releases the connection. The WireGuard
// and IPsec replies go into the caller's buffer through hand_back; the ACL text is cut from a
// script variable and replaces the state file. SaveAclInfo appends to that same file without any
// request, and URLDecode only forwards to url_decode.
constexpr int kListFailed = VPN_ERR_SOCKET_BIND;  // 13: every failure of a list request
constexpr char kAclFile[] = "acl_rule";
// The closing quote belongs to the marker, so the list begins right behind it and runs to the next
// quote.
constexpr char kAclVariable[] = "var _QZ_str_errormsg = \"";
constexpr size_t kAclPiece = 40960;
// Together with the piece size this caps the stored list at 40960 x 10240 = 419,430,400 bytes.
constexpr size_t kAclPiecesMax = 10240;
constexpr size_t kAclShown = 255;
constexpr mode_t kAclMode = 0644;

// Two forms of one request line: `line` is sent, `shown_line` is logged and must have its secrets
// masked by whoever fills it in.
struct list_request {
    const char* tag;
    std::string line;  // the request line without " HTTP/1.1"
    std::string shown_line;
    // Adds the User-Agent line and changes the wording of one log message.
    bool wireguard = false;
};

// The reply of one list request on a copy of the logged-in session with a
// connection of its own; 13 on every failure.
int fetch_list(const list_request& what, const char* cookie, aaa::page_ptr* reply) {
    // A fresh connection without the session's certificates.
    aaa::session_copy copy = aaa::unconnected_copy();
    // An empty host marks a copy with no session behind it, so nothing is connected.
    if (copy->host[0] == '\0') {
        VPN_LOG_INFO_("%s: session is invalid, cannot get %s", what.tag,
                      what.wireguard ? "wg list" : "list");
        return kListFailed;
    }
    const char* cookie_text = cookie != nullptr ? cookie : "";
    // Both texts enter the request as they are, so they are checked before it is built.
    if (!aaa::request_text_safe(what.line, what.tag) ||
        !aaa::request_text_safe(cookie_text, what.tag))
        return kListFailed;
    copy->flags |= VPN_FLAG_NO_FFFFF;
    std::string spa = spa_session_text();
    std::string host = aaa::host_port(field_text(copy->host), copy->port);
    const char* agent = what.wireguard ? "User-Agent: brisquel-wg\r\n" : "";
    aaa::secret_string req = aaa::secret_printf(
        "%s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive\r\n%sCookie: "
        "%s;QZStandalone=true;SPA-Session=%s\r\n\r\n",
        what.line.c_str(), host.c_str(), agent, cookie_text, spa.c_str());
    // Repeats the request's layout with the cookie and the SPA-Session value masked; a change to
    // the format above belongs here too.
    VPN_LOG_INFO_(
        "%s: %s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive\r\n%sCookie: "
        "%s;QZStandalone=true;SPA-Session=%s\r\n\r\n",
        what.tag, what.shown_line.c_str(), host.c_str(), agent, mask_secret(cookie_text).text,
        mask_secret(spa).text);
    int rc = ssl_connect_try_all_methods(copy.get());
    if (rc != VPN_OK) {
        VPN_LOG_WARNING_("%s: connect to VPN server failed, error: %d", what.tag, rc);
        return kListFailed;
    }
    uint32_t len = 0;
    rc = aaa::exchange(copy.get(), req.c_str(), reply, &len);
    // Released before the result is looked at, so a failed exchange gives up the connection as
    // well. The reply is a buffer of its own and is still read afterwards.
    vpn_conn_release(copy.get());
    if (rc != VPN_OK) {
        VPN_LOG_ERROR_("%s: ssl_get_page_auto_malloc failed, error %d", what.tag, rc);
        return kListFailed;
    }
    // An empty reply counts as a failure, which lets the callers use reply.get() without a null
    // check.
    if (!*reply || len == 0) {
        VPN_LOG_ERROR_("%s: response is null", what.tag);
        return kListFailed;
    }
    return VPN_OK;
}

// The JSON part of a list reply (the whole reply without a '{').
void hand_back(const char* tag, const char* reply, char* out, int size) {
    // Looking for the brace drops the headers: a reply that ends in {"a":1} hands back just that.
    // The callers have already refused a size below 1, so the cast cannot turn a negative number
    // into a huge one.
    const char* json = strchr(reply, '{');
    size_t n = copy_cut(out, static_cast<size_t>(size), json != nullptr ? json : reply);
    VPN_LOG_INFO_("%s: list length %zu", tag, n);
}

}  // namespace

extern "C" {

int Session_GetWireGuardList(const char* vsite_name, const char* session_id, const char* cookie,
                             char* out, int size) {
    return c_boundary(__func__, kListFailed, [&]() -> int {
        if (out == nullptr || size < 1)
            return kListFailed;
        const char* tag = "Session_GetWireGuardList";
        const char* name = vsite_name != nullptr ? vsite_name : "";
        const char* id = session_id != nullptr ? session_id : "";
        // The raw values are checked here, before escaping; fetch_list checks the finished line
        // again.
        if (!aaa::request_text_safe(name, tag) || !aaa::request_text_safe(id, tag))
            return kListFailed;
        std::string escaped_name(aaa::url_escaped(name));
        aaa::secret_string escaped_id = aaa::url_escaped(id);
        // The two lines must stay alike except for the session id, which is masked in the second.
        list_request what{tag,
                          aaa::text_printf("GET /prx/000/http/localhost:54323/wg/v1/"
                                           "available_wg_list?vsite_name=%s&session_id=%s",
                                           escaped_name.c_str(), escaped_id.c_str()),
                          aaa::text_printf("GET /prx/000/http/localhost:54323/wg/v1/"
                                           "available_wg_list?vsite_name=%s&session_id=%s",
                                           escaped_name.c_str(), mask_secret(escaped_id).text),
                          true};
        aaa::page_ptr reply;
        int rc = fetch_list(what, cookie, &reply);
        if (rc != VPN_OK)
            return rc;
        hand_back(what.tag, reply.get(), out, size);
        return VPN_OK;
    });
}

int Session_GetIPSecList(const char* cookie, char* out, int size) {
    return c_boundary(__func__, kListFailed, [&]() -> int {
        if (out == nullptr || size < 1)
            return kListFailed;
        // The path is sent exactly as spelled here; tidying its spelling would ask the gateway for
        // a different resource.
        std::string line = "GET /prx/000/http/localhost/avaliableipseclsit";
        // The line carries no secret, so the same text serves for sending and for the log.
        list_request what{"Session_GetIPSecList", line, line};
        aaa::page_ptr reply;
        int rc = fetch_list(what, cookie, &reply);
        if (rc != VPN_OK)
            return rc;
        hand_back(what.tag, reply.get(), out, size);
        return VPN_OK;
    });
}

int Session_GetAclList(const char* cookie) {
    return c_boundary(__func__, kListFailed, [&]() -> int {
        std::string line = "GET /prx/000/http/localhost/aclist";
        list_request what{"Session_GetAclList", line, line};
        aaa::page_ptr reply;
        int rc = fetch_list(what, cookie, &reply);
        if (rc != VPN_OK)
            return rc;
        std::string_view page(reply.get());
        VPN_LOG_INFO_("Session_GetAclList: %s",
                      mask_http_message(page.substr(0, kAclShown)).c_str());
        // A reply without the variable fails here, before the stored list is touched.
        size_t at = page.find(kAclVariable);
        if (at == std::string_view::npos)
            return kListFailed;
        std::string path = tervox_state_file(kAclFile);
        // The old list goes before the closing quote is looked for: a reply without one leaves no
        // file behind, and the result is still VPN_OK.
        unlink(path.c_str());
        size_t start = at + strlen(kAclVariable);
        size_t end = page.find('"', start);
        if (end == std::string_view::npos) {
            VPN_LOG_INFO_("Session_GetAclList: the acl info is invalid, can not find end flag.");
            return VPN_OK;
        }
        // The view covers what lies between the quotes: with "abc" behind the marker, end - start
        // is 3. Two adjacent quotes give an empty text, which is stored as an empty file.
        std::string_view text = page.substr(start, end - start);
        VPN_LOG_INFO_("Session_GetAclList: limit %zu, acl length %zu", kAclPiece, text.size());
        text = text.substr(0, kAclPiece * kAclPiecesMax);
        // The whole list under a temporary name, renamed into place: two
        // requests at once never mix their pieces.
        if (!replace_file_whole(path, std::string(text), kAclMode))
            VPN_LOG_WARNING_("failed to open /var/log/Tervox/acl_rule.");
        return VPN_OK;
    });
}

void SaveAclInfo(int index, const char* text) {
    // The index matters only in this test: an empty text with another index passes, writes
    // nothing, but creates the file when it is absent.
    if (text == nullptr || (index == 0 && text[0] == '\0')) {
        VPN_LOG_WARNING_("SaveAclInfo input args failure.");
        return;
    }
    std::string path;
    // The path is built inside the boundary and handed out by reference; a nonzero result ends the
    // call with nothing written.
    if (c_boundary(__func__, 1, [&] {
            path = tervox_state_file(kAclFile);
            return 0;
        }) != 0)
        return;
    // O_APPEND puts each piece behind the earlier ones, and O_NOFOLLOW makes the open fail when
    // the file name is a symbolic link. The mode applies only when the file is created.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kAclMode);
    if (fd < 0) {
        VPN_LOG_WARNING_("failed to open /var/log/Tervox/acl_rule.");
        return;
    }
    size_t len = strlen(text);
    // One write without a retry: a short or failed one is logged, and what was written stays in
    // the file.
    ssize_t n = write(fd, text, len);
    if (n != static_cast<ssize_t>(len))
        VPN_LOG_INFO_("SaveAclInfo: wrote %zd of %zu bytes", n, len);
    close(fd);
}

int URLDecode(const char* in, int in_len, char* out, int out_size) {
    return url_decode(in, in_len, out, out_size);
}

}  // extern "C"
