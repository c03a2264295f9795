// Requests of the logged-in session on private connections: a caller-built
// request, a GET with extras, a form POST, the client audit log, a one-shot
// GET, and the test for a session the gateway has ended.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>
#include <string_view>

#include "aaa_internal.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_vsite.h"

namespace {

// Sends requests for a logged-in session over a vsite connection, or over one opened for a single
// GET. The vsite calls share a pattern: bound_copy ties a private session copy to the handle, the
// request text gets the session's cookies, aaa::exchange runs it, and is_session_invalid_response
// tells a login redirect from a real reply. dovev_vpn_audit_log builds on this by connecting,
// calling dovev_vpn_vsite_post and closing again. The calls differ in how they return data: a
// caller's buffer that must fit, a buffer that may be cut, or allocated memory the caller frees.
constexpr char kLocalhostPrefix[] = "/prx/000/http/localhost";
constexpr char kLoginPath[] = "/prx/000/http/localhost/login";
constexpr int kLocationMax = 128;  // 127 characters and the terminator
constexpr int kAuditReply = 32;
constexpr char kAuditOk[] = "HTTP/1.1 200 OK";

// A copy of the logged-in session bound to the handle's connection (it owns
// nothing, so it is dropped without a release).
int bound_copy(const vsite_handle* handle, aaa::session_copy* copy) {
    *copy = aaa::new_session_copy();
    if (!*copy)
        return VPN_ERR_NOMEM;
    return copy_session_data(copy->get(), handle);
}

// The head of a caller's request up to where the lines this code adds go:
// two bytes past its first CRLF CRLF (what followed is dropped), else all.
aaa::secret_string head_of(const char* request) {
    // The cut keeps the CRLF that ends the last header line, so the next line can be appended
    // directly. "GET / HTTP/1.1", a blank line and "abc" become just the request line with its
    // CRLF. Text without a blank line is kept whole, so it must itself end with CRLF or the
    // appended line would run into its last one.
    aaa::secret_string text(request);
    size_t end = text.find("\r\n\r\n");
    if (end != aaa::secret_string::npos)
        text.resize(end + 2);
    return text;
}

// The line ends with one CRLF. The caller adds the empty line that closes the head.
std::string session_cookie_line(const vpn_session* s) {
    return aaa::text_printf("Cookie: %s;QZStandalone=true;SPA-Session=%s\r\n", s->cookie,
                            spa_session_text().c_str());
}

}  // namespace

extern "C" {

// An ended session shows up as a redirect to the login page and not as an error status. The
// location must equal kLoginPath apart from letter case, so the same path with a query behind it
// does not count. A null page, another status or an unreadable location gives 0.
int is_session_invalid_response(const char* page) {
    if (page == nullptr || !is_http_redirect(page))
        return 0;
    char location[kLocationMax] = {0};
    int size = sizeof location;
    if (get_page_location(page, location, &size) != 0)
        return 0;
    return strcasecmp(location, kLoginPath) == 0 ? 1 : 0;
}

// `out_len` holds the buffer size on entry and the reply length on success. After a failure both
// `out` and `*out_len` are as the caller left them.
int dovev_vpn_vsite_request(vsite_handle* handle, const char* request, char* out, int* out_len) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        if (handle == nullptr || request == nullptr || out == nullptr || out_len == nullptr)
            return VPN_ERR_PARAMETER;
        aaa::session_copy copy;
        int rc = bound_copy(handle, &copy);
        if (rc != VPN_OK)
            return rc;
        vpn_session* s = copy.get();
        aaa::secret_string req = head_of(request);
        unsigned port = gateway_port(s);
        std::string name(aaa::request_host(s));
        // A Host line from the caller is kept; otherwise one is built from the session. The name
        // is checked just in that case, because it then becomes part of the request text.
        if (req.find("Host:") == aaa::secret_string::npos) {
            if (!aaa::request_text_safe(name, "dovev_vpn_vsite_request: the host"))
                return VPN_ERR_PARAMETER;
            req += "Host: " + request_host_value(name, port) + "\r\n";
        }
        req += session_cookie_line(s);
        // This empty line ends the head. A body the caller sent along was dropped by head_of, so
        // this call carries none.
        req += "\r\n";
        VPN_LOG_INFO_("request to virtual site, host: %s, port: %u", name.c_str(), port);
        aaa::page_ptr reply;
        uint32_t len = 0;
        rc = aaa::exchange(s, req.c_str(), &reply, &len);
        if (rc != VPN_OK)
            return rc;
        // A reply that does not fit is refused and not cut: 500 bytes against a size of 400 give
        // VPN_ERR_BUFFER_SMALL. A negative size counts as 0. The test comes before the login
        // redirect test, so an oversized redirect reports the buffer error.
        if (len > static_cast<uint32_t>(*out_len < 0 ? 0 : *out_len)) {
            VPN_LOG_WARNING_("request to virtual site, reply of %u bytes is larger than %d", len,
                             *out_len);
            return VPN_ERR_BUFFER_SMALL;
        }
        if (is_session_invalid_response(reply.get()))
            return VPN_ERR_SESSION_INVALID;
        memcpy(out, reply.get(), len);
        *out_len = static_cast<int>(len);
        return VPN_OK;
    });
}

// At least one of `body` and `page` must be asked for. What comes back in them belongs to the
// caller, who releases it with dovev_vpn_vsite_http_free.
int dovev_vpn_vsite_http_get(vsite_handle* handle, const char* path, const char* headers,
                             const char* cookie, char** body, int* body_len, char** page) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        if (handle == nullptr || path == nullptr || (body == nullptr && page == nullptr))
            return VPN_ERR_PARAMETER;
        // The outputs are cleared before the remaining steps that can fail, so after a later error
        // the caller finds null pointers and a length of 0 instead of stale values.
        if (body != nullptr)
            *body = nullptr;
        if (page != nullptr)
            *page = nullptr;
        if (body_len != nullptr)
            *body_len = 0;
        // Path and cookie are placed inside request lines, where a stray line end would start a
        // new header, so they are checked before a session copy is made.
        if (!aaa::request_text_safe(path, "dovev_vpn_vsite_http_get: the path") ||
            (cookie != nullptr &&
             !aaa::request_text_safe(cookie, "dovev_vpn_vsite_http_get: the cookie")))
            return VPN_ERR_PARAMETER;
        aaa::session_copy copy;
        int rc = bound_copy(handle, &copy);
        if (rc != VPN_OK)
            return rc;
        vpn_session* s = copy.get();
        aaa::secret_string req = aaa::secret_printf("GET %s HTTP/1.1\r\n", path);
        // The caller's headers go in as they are, so each must end with its own CRLF for the lines
        // added next to start cleanly.
        if (headers != nullptr)
            req += headers;
        if (req.find("Host:") == aaa::secret_string::npos)
            req += "Host: " + request_host_value(field_text(s->host), gateway_port(s)) +
                   "\r\n";
        std::string spa = spa_session_text();
        // The caller's cookie and the session's share one Cookie line, with the caller's first.
        if (cookie != nullptr)
            req += aaa::secret_printf("Cookie: %s; %s;QZStandalone=true;SPA-Session=%s\r\n", cookie,
                                      s->cookie, spa.c_str());
        else
            req += session_cookie_line(s);
        req += "\r\n";
        VPN_LOG_INFO_("request to virtual site: %s", mask_http_message(req).c_str());
        aaa::page_ptr reply;
        uint32_t len = 0;
        rc = aaa::exchange(s, req.c_str(), &reply, &len);
        if (rc != VPN_OK)
            return rc;
        // `rest` points into the reply's memory, so `reply` has to stay owned here until the body
        // has been copied.
        const char* rest = aaa::reply_body(reply.get());
        if (rest == nullptr) {
            VPN_LOG_WARNING_("request to virtual site, http header end not found, response: [%s]",
                             mask_http_message(reply.get()).c_str());
            return VPN_ERR_GENERIC;
        }
        if (is_session_invalid_response(reply.get()))
            return VPN_ERR_SESSION_INVALID;
        if (body != nullptr) {
            // The body is what remains after the head: 120 bytes in all with `rest` at offset 100
            // give 20. An empty body is a success with `*body` null and a length of 0.
            size_t n = len - static_cast<size_t>(rest - reply.get());
            if (n > 0) {
                char* copy_of_body = aaa::malloc_copy({rest, n});
                if (copy_of_body == nullptr)
                    return VPN_ERR_NOMEM;
                *body = copy_of_body;
            }
            if (body_len != nullptr)
                *body_len = static_cast<int>(n);
        }
        // Ownership passes to the caller as the last step. If the body copy had failed above,
        // `reply` would still own the page and free it.
        if (page != nullptr)
            *page = reply.release();
        return VPN_OK;
    });
}

// Both results of dovev_vpn_vsite_http_get are malloc memory, so one free serves them. Null is
// allowed.
void dovev_vpn_vsite_http_free(void* p) {
    free(p);
}

// The caller's head must bring its own Host line, since none is added here, and should carry no
// Content-Length because this call writes one. The body may be null when `body_len` is 0.
int dovev_vpn_vsite_post(vsite_handle* handle, const char* head, const char* body, int body_len,
                         char* out, int* out_len) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        if (handle == nullptr || head == nullptr || out == nullptr || out_len == nullptr ||
            body_len < 0 || (body == nullptr && body_len != 0))
            return VPN_ERR_PARAMETER;
        aaa::session_copy copy;
        int rc = bound_copy(handle, &copy);
        if (rc != VPN_OK)
            return rc;
        vpn_session* s = copy.get();
        aaa::secret_string req = head_of(head);
        req += aaa::secret_printf(
            "Cookie: %s;QZStandalone=true;SPA-Session=%s\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: %u\r\n\r\n",
            s->cookie, spa_session_text().c_str(), static_cast<unsigned>(body_len));
        if (body_len > 0)
            req.append(body, static_cast<size_t>(body_len));
        aaa::page_ptr reply;
        uint32_t len = 0;
        rc = aaa::exchange(s, req.c_str(), &reply, &len);
        if (rc != VPN_OK)
            return rc;
        if (is_session_invalid_response(reply.get()))
            return VPN_ERR_SESSION_INVALID;
        // A long reply is cut, unlike in dovev_vpn_vsite_request. `*out_len` still gets the full
        // length, so the caller can tell: room for 31 bytes and a reply of 200 copies 31 and
        // reports 200.
        uint32_t room = *out_len < 0 ? 0 : static_cast<uint32_t>(*out_len);
        memcpy(out, reply.get(), len < room ? len : room);
        *out_len = static_cast<int>(len);
        return VPN_OK;
    });
}

// Works without a handle from the caller: it opens its own connection for this one message. A null
// message is sent as an empty one.
int dovev_vpn_audit_log(int level, int id, const char* msg) {
    return c_boundary(__func__, VPN_ERR_GENERIC, [&]() -> int {
        const char* text = msg != nullptr ? msg : "";
        VPN_LOG_DEBUG_("audit log: level %d, id %d, [%s]", level, id, text);
        vsite_handle* handle = nullptr;
        int rc = dovev_vpn_vsite_connect(&handle);
        if (rc != VPN_OK) {
            VPN_LOG_ERROR_("audit log: failed to connect to vpn server, error %d", rc);
            return rc;
        }
        // This copy supplies the host and port for the head. dovev_vpn_vsite_post makes its own
        // copy from the same handle.
        aaa::session_copy copy;
        rc = bound_copy(handle, &copy);
        if (rc == VPN_OK) {
            // The message goes percent-encoded, like the other form values.
            aaa::secret_string body = aaa::secret_printf("level=%d&eid=%d&msg=", level, id);
            body += aaa::url_escaped(text);
            std::string head =
                aaa::text_printf("POST %s/client_log.html HTTP/1.1\r\nHost: %s:%u\r\n\r\n",
                                 kLocalhostPrefix, copy->host, gateway_port(copy.get()));
            char reply[kAuditReply] = {0};
            // One byte of the zeroed buffer is held back, so the cut reply stays terminated for
            // the comparison and the log line below.
            int reply_len = kAuditReply - 1;
            rc = dovev_vpn_vsite_post(handle, head.c_str(), body.c_str(),
                                      static_cast<int>(body.size()), reply, &reply_len);
            if (rc != VPN_OK)
                VPN_LOG_ERROR_("audit log: failed to post data to vpn server, error %d", rc);
            // The first 15 characters, the whole of kAuditOk, decide. After a failed post the
            // buffer is still empty, so this test fails too and both messages are logged.
            if (strncasecmp(reply, kAuditOk, strlen(kAuditOk)) != 0) {
                VPN_LOG_ERROR_("failed to send audit log to server, response: %s", reply);
                rc = VPN_ERR_GENERIC;
            }
        }
        dovev_vpn_vsite_close(handle);
        // Errors after the connect are folded into VPN_ERR_GENERIC, while a failed connect has
        // returned its own code above.
        return rc == VPN_OK ? VPN_OK : VPN_ERR_GENERIC;
    });
}

int dovev_vpn_get_response(const char* path, char* out, int size) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        // Checked before anything is connected.
        if (path == nullptr || out == nullptr || size < 1) {
            VPN_LOG_INFO_("dovev_vpn_get_response: parameter is null");
            return VPN_ERR_PARAMETER;
        }
        if (!aaa::request_text_safe(path, "dovev_vpn_get_response: the path"))
            return VPN_ERR_PARAMETER;
        // A connection of its own, without the session's certificates.
        aaa::session_copy copy = aaa::unconnected_copy();
        copy->flags = VPN_FLAG_NO_AFTER_SESSION | VPN_FLAG_NO_FFFFF;
        int rc = ssl_connect_try_all_methods(copy.get());
        if (rc != VPN_OK) {
            VPN_LOG_WARNING_("connect to VPN server failed, error: %d", rc);
            return rc;
        }
        char* reply = nullptr;
        uint32_t len = 0;
        rc = get_resp_with_req(copy.get(), copy->host, copy->port, path, &reply, &len);
        if (rc == VPN_OK && reply != nullptr) {
            // At most size - 1 bytes are copied: with a size of 100, a reply of 250 bytes is cut
            // to 99 and one of 40 is copied whole.
            size_t n = len < static_cast<uint32_t>(size) ? len : static_cast<size_t>(size) - 1;
            memcpy(out, reply, n);
        } else {
            VPN_LOG_ERROR_("dovev_vpn_get_response:  response is null or ret is not success");
        }
        // The reply was allocated for this call and is freed whether or not it was used. free
        // accepts null, so the failure path needs no test.
        free(reply);
        vpn_conn_release(copy.get());
        return rc;
    });
}

}  // extern "C"
