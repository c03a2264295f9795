// The pieces every request of the login shares.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <new>

#include "aaa_internal.h"
#include "platform/clock.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_spa.h"
#include "vpn_util.h"

namespace {

// Two passes: the first vsnprintf only measures, the second writes. The first pass uses up `args`,
// so the second needs its own copy, taken beforehand. An empty result or a format error (n <= 0)
// gives an empty text.
template <class S>
S vformat(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    S out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n));
        // The size counts the terminator, which lands on the string's own closing zero at
        // data()[n].
        vsnprintf(out.data(), static_cast<size_t>(n) + 1, format, again);
    }
    va_end(again);
    return out;
}

}  // namespace

// One shared object, returned by reference: what a caller assigns to it stays in force for later
// calls.
login_timing& login_timing_settings() {
    static login_timing timing{get_current_time, platform_sleep_ms};
    return timing;
}

namespace aaa {

// A plain memset just before a free may be optimised away; OPENSSL_cleanse is not.
void cleanse(void* p, size_t n) {
    OPENSSL_cleanse(p, n);
}

std::string text_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformat<std::string>(format, args);
    va_end(args);
    return out;
}

secret_string secret_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    secret_string out = vformat<secret_string>(format, args);
    va_end(args);
    return out;
}

// The leading :: picks the global request_host, not the one of this namespace. It takes a
// terminated text, which a view need not be, hence the std::string.
std::string host_port(std::string_view host, unsigned port) {
    return ::request_host(std::string(host).c_str()) + ":" + std::to_string(port);
}

std::string_view request_host(const vpn_session* sess) {
    return sess->domain[0] != '\0' ? field_text(sess->domain) : field_text(sess->host);
}

// Frees the record's memory only; sockets or TLS objects it still refers to must have been dealt
// with before. free() matches the calloc of new_session_copy.
void session_copy_deleter::operator()(vpn_session* s) const {
    OPENSSL_cleanse(s, sizeof *s);
    free(s);
}

session_copy new_session_copy() {
    return session_copy(static_cast<vpn_session*>(calloc(1, sizeof(vpn_session))));
}

// Unlike new_session_copy this throws when out of memory, so the result is not null.
session_copy unconnected_copy() {
    session_copy copy = new_session_copy();
    if (!copy)
        throw std::bad_alloc();
    session_take_copy(copy.get(), 0);
    return copy;
}

// The cut comes first, and the replacement keeps the length: "a,b" becomes "a:b".
std::string roles_text(const vpn_session* sess) {
    constexpr size_t kRoleMax = 2047;
    std::string roles(field_text(sess->role_data).substr(0, kRoleMax));
    for (char& c : roles)
        if (c == ',') c = ':';
    return roles;
}

// Three characters per byte is the worst case, so the text does not move while it grows. The bytes
// are read as unsigned to keep c >> 4 within 0 to 15: 0xE4 becomes "%E4".
secret_string url_escaped(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    secret_string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    return out;
}

// Tab and bytes from 0x80 up (UTF-8 text) pass. The log names the item through `what` and leaves
// out its text, which may be secret.
bool request_text_safe(std::string_view text, const char* what) {
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            VPN_LOG_WARNING_("%s holds a control character, request refused", what);
            return false;
        }
    }
    return true;
}

bool query_text_safe(std::string_view text, const char* what) {
    if (!request_text_safe(text, what))
        return false;
    if (text.find_first_of(" \t") != std::string_view::npos) {
        VPN_LOG_WARNING_("%s holds a blank, request refused", what);
        return false;
    }
    return true;
}

// Only the presence of the three marks counts, not their order: "QZsession=a+b" passes,
// "QZsession=ab" does not.
bool holds_session_cookie(const char* cookie) {
    return cookie != nullptr && cookie[0] != '\0' && strstr(cookie, "QZsession") != nullptr &&
           strchr(cookie, '+') != nullptr && strchr(cookie, '=') != nullptr;
}

bool has_valid_cookie(const vpn_session* sess) {
    return holds_session_cookie(sess->cookie);
}

// The wipe reaches up to the first zero byte, so the text must be terminated.
void free_request(char* request) {
    if (request == nullptr)
        return;
    OPENSSL_cleanse(request, strlen(request));
    free(request);
}

// An empty text still gives a one-byte block, so null means only that memory ran out.
char* malloc_copy(std::string_view text) {
    char* out = static_cast<char*>(malloc(text.size() + 1));
    if (out == nullptr)
        return nullptr;
    memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

bool stop_requested(vpn_session* sess) {
    if (!vpn_session_stopping(sess))
        return false;
    sess->error = VPN_ERR_INTERRUPTED;
    return true;
}

// The page goes to `reply` whatever the result, so one left by a failed read is freed too. A page
// that `reply` held before is freed here, which lets a caller reuse it.
int exchange(vpn_session* sess, const char* request, page_ptr* reply, uint32_t* len) {
    char* page = nullptr;
    uint32_t page_len = 0;
    int rc = ssl_get_page_auto_malloc(sess, request, &page, &page_len);
    reply->reset(page);
    if (len != nullptr)
        *len = rc == VPN_OK ? page_len : 0;
    return rc;
}

// The callback gets a valid length pointer even when the caller has none.
int raise_event(vpn_session* sess, int code, int error, void* in, int in_len, void* out,
                int* out_len) {
    int none = 0;
    return vpncallback(sess, code, error, in, in_len, out, out_len != nullptr ? out_len : &none);
}

const char* find_nocase(const char* text, const char* word) {
    if (text == nullptr || word == nullptr)
        return nullptr;
    return strcasestr(text, word);
}

// The length test comes first and keeps the comparison inside `text`, which need not be
// terminated.
bool begins_nocase(std::string_view text, std::string_view word) {
    return text.size() >= word.size() && strncasecmp(text.data(), word.data(), word.size()) == 0;
}

// A reply that ends right after its headers gives an empty text, not null.
const char* reply_body(const char* reply) {
    const char* end = reply != nullptr ? strstr(reply, "\r\n\r\n") : nullptr;
    return end != nullptr ? end + 4 : nullptr;
}

}  // namespace aaa

// `dst` needs room for three times the length of `src` plus one: "a b" becomes "a%20b", 6 bytes
// with the terminator. A null `src` counts as empty.
extern "C" int url_escape(const char* src, char* dst) {
    if (dst == nullptr)
        return 0;
    aaa::secret_string escaped = aaa::url_escaped(src != nullptr ? src : "");
    memcpy(dst, escaped.c_str(), escaped.size() + 1);
    return 0;
}
