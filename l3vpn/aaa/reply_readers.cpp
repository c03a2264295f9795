// Readers of gateway replies: status tests, the Location path, cookies and
// the headers the login reads. No I/O, so they can be fuzzed.
#include <string.h>

#include <string>
#include <string_view>

#include "aaa_internal.h"
#include "vpn_errors.h"
#include "vpn_log.h"

namespace {

// Picks status, redirect path, cookies and header values out of a reply held as NUL-terminated
// text. get_page_location and get_cookie do the searching, and the named readers below them choose
// a key and decide how to report a miss. Nothing is kept between calls: results go into the
// caller's buffer. Some readers pass on a failure code while others return 0 regardless, so check
// each one's rule before relying on its result.
constexpr int kAcsCookieBuffer = 8192;

// A null reply matches nothing, and strncmp stops at the terminator, so a reply shorter than the
// word is not read past its end.
bool begins(const char* reply, std::string_view word) {
    return reply != nullptr && strncmp(reply, word.data(), word.size()) == 0;
}

// The value after the first "=" of the cookie `name`, at most size - 1
// characters: 0, the cookie reader's code, or 1 without "=".
int cookie_value(const char* reply, const char* name, char* out, int size) {
    if (out == nullptr || size < 1)
        return VPN_ERR_PARAMETER;
    // Sized for the name, "=" and size - 1 characters of value plus the terminator. For "username"
    // and size 16 that is 25 bytes: 9 for "username=", 15 for the value and 1 for the end. A
    // longer value makes get_cookie fail instead of being cut.
    std::string pair(strlen(name) + 1 + static_cast<size_t>(size), '\0');
    int rc = get_cookie(reply, name, pair.data(), static_cast<int>(pair.size()), 1);
    if (rc != VPN_OK)
        return rc;
    const char* eq = strchr(pair.c_str(), '=');
    if (eq == nullptr) {
        VPN_LOG_WARNING_("parse cookie of roles failed, cannot find '='");
        return 1;
    }
    copy_cut(out, static_cast<size_t>(size), eq + 1);
    return VPN_OK;
}

}  // namespace

extern "C" {

int is_http_redirect(const char* reply) {
    return begins(reply, "HTTP/1.1 302") || begins(reply, "HTTP/1.1 301");
}

int is_http_200(const char* reply) {
    return begins(reply, "HTTP/1.1 200");
}

// Stricter than is_http_redirect about the reason phrase but open to HTTP/1.0: "HTTP/1.1 302
// Moved" passes there and fails here.
int is_http_302_found(const char* reply) {
    return begins(reply, "HTTP/1.0 302 Found") || begins(reply, "HTTP/1.1 302 Found");
}

int is_http_200_ok(const char* reply) {
    return begins(reply, "HTTP/1.0 200 OK") || begins(reply, "HTTP/1.1 200 OK");
}

// *size_in_out is the buffer size on entry. It becomes 0 on failure and is left alone on success,
// so it does not give the length of the path.
int get_page_location(const char* reply, char* out, int* size_in_out) {
    const char* at = reply != nullptr ? strstr(reply, "Location:") : nullptr;
    if (at == nullptr || out == nullptr || size_in_out == nullptr || *size_in_out < 1) {
        if (size_in_out != nullptr)
            *size_in_out = 0;
        VPN_LOG_INFO_("get_page_location: there is no Location in page");
        return 1;
    }
    const char* start = at + strlen("Location:");
    const char* eol = strstr(start, "\r\n");
    std::string_view line(start, eol != nullptr ? static_cast<size_t>(eol - start) : strlen(start));
    std::string_view value;
    size_t scheme = line.find("://");
    if (scheme != std::string_view::npos) {
        // An absolute URL: its path.
        size_t slash = line.find('/', scheme + 3);
        if (slash != std::string_view::npos)
            value = line.substr(slash);
    } else {
        size_t lead = line.find_first_not_of(" \t");
        if (lead != std::string_view::npos)
            value = line.substr(lead);
    }
    // The size was checked to be at least 1, so the subtraction cannot wrap.
    if (value.size() > static_cast<size_t>(*size_in_out) - 1)
        VPN_LOG_WARNING_("get_page_location: buffer size is insufficient, truncate");
    copy_cut(out, static_cast<size_t>(*size_in_out), value);
    return 0;
}

int is_client_security_url(const char* reply) {
    // The path compared below has 33 characters, so cutting a long Location to this buffer does
    // not change the answer.
    char location[63] = {0};
    int size = sizeof location;
    if (get_page_location(reply, location, &size) != 0)
        return 0;
    return aaa::begins_nocase(location, "/prx/000/http/localhost/vpd_check") ? 1 : 0;
}

// Takes the text from the first match of `key` up to ";" or the end of the line. From
// "QZsession=abc; path=/" the key "QZsession" with keep_key set gives "QZsession=abc"; the key
// "QZsession=" without it gives "abc". On failure `out` is not written.
int get_cookie(const char* page, const char* key, char* out, int size, int keep_key) {
    if (page == nullptr || key == nullptr || key[0] == '\0' || out == nullptr || size < 1)
        return VPN_ERR_PARSE_COOKIE;
    const char* at = strstr(page, key);
    if (at == nullptr)
        return VPN_ERR_PARSE_COOKIE;
    const char* start = keep_key ? at : at + strlen(key);
    const char* crlf = strstr(start, "\r\n");
    if (crlf == nullptr) {
        VPN_LOG_ERROR_("get_cookie failed, can not find -r-n");
        return VPN_ERR_PARSE_COOKIE;
    }
    // The search stops at the line end, so a semicolon in a later header is not taken as the end
    // of this value.
    const void* semi = memchr(start, ';', static_cast<size_t>(crlf - start));
    const char* end = semi != nullptr ? static_cast<const char*>(semi) : crlf;
    size_t n = static_cast<size_t>(end - start);
    // A value that does not fit is refused, not cut: size 8 admits 7 characters and the
    // terminator.
    if (n > static_cast<size_t>(size) - 1) {
        VPN_LOG_ERROR_("cookie size is too long: len: %d, max_len:%d", static_cast<int>(n),
                       size - 1);
        return VPN_ERR_BUFFER_SMALL;
    }
    memcpy(out, start, n);
    out[n] = '\0';
    return VPN_OK;
}

// Returns 0 whether or not the cookie is there. A miss leaves `out` as it was, so a caller that
// needs to tell must empty the buffer beforehand.
int get_session_cookie(const char* reply, char* out, int size) {
    int rc = get_cookie(reply, "QZsession", out, size, 1);
    VPN_LOG_INFO_("get_session_cookie: %s", rc == VPN_OK ? "found" : "no QZsession cookie");
    return 0;
}

int get_qz_qruuid(const char* reply, char* out, int size) {
    // The key includes the colon and the space, so dropping it leaves just the header's value.
    int rc = get_cookie(reply, "QZ-QR-UUID: ", out, size, 0);
    VPN_LOG_INFO_("get_qz_qruuid: %s", rc == VPN_OK ? "found" : "no QZ-QR-UUID header");
    return 0;
}

int get_return_value_from_cookie(const char* reply, char* out, int size) {
    int rc = get_cookie(reply, "qz_return", out, size, 1);
    VPN_LOG_INFO_("get_return_value_from_cookie: %s",
                  rc == VPN_OK ? "found" : "no qz_return cookie");
    return 0;
}

int get_acs_mode_msg(const char* key, const char* reply, char* out, int out_size) {
    if (key == nullptr || reply == nullptr || out == nullptr || out_size <= 0) {
        VPN_LOG_WARNING_("get_acs_mode_msg: it seems the parameters are invalid.");
        return 1;
    }
    char pair[kAcsCookieBuffer] = {0};
    int rc = get_cookie(reply, key, pair, sizeof pair, 1);
    if (rc != VPN_OK) {
        VPN_LOG_INFO_("get_acs_mode_msg: get_cookie failed, there is no %s", key);
        return rc;
    }
    // A pair no longer than the key and "=" has no value: for a key of 3 characters, 4 or fewer.
    // That returns 0 with `out` untouched.
    if (strlen(pair) <= strlen(key) + 1) {
        VPN_LOG_INFO_("get_acs_mode_msg: get_cookie success, there is no %s", key);
        return 0;
    }
    const char* eq = strchr(pair, '=');
    if (eq == nullptr) {
        VPN_LOG_WARNING_("get_acs_mode_msg: find = failed");
        return 1;
    }
    // Unlike cookie_value, a value too long for `out` is cut here, because the pair was read into
    // its own larger buffer.
    copy_cut(out, static_cast<size_t>(out_size), eq + 1);
    return 0;
}

// A missing cookie or one that does not fit is reported through the return code, unlike in
// get_session_cookie.
int get_roles_from_cookie(const char* reply, char* out, int size) {
    return cookie_value(reply, "role_names", out, size);
}

int get_username_from_cookie(const char* reply, char* out, int size) {
    return cookie_value(reply, "username", out, size);
}

}  // extern "C"
