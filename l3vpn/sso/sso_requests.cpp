// The sign-on requests of one entry and the cookies of the replies. Request
// texts are sized from their content; a text that would carry CR or LF into
// a header (or a blank into a request line) makes no request at all.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_sso.h"
#include "vpn_util.h"

namespace {

// Builds the two HTTP requests of a sign-on and collects the cookies between them. The login
// request is a GET; parse_and_add_cookie turns the "Set-Cookie:" lines of a reply into a list, and
// sso_post_request sends such a list back, through sso_post_cookie_text, beside the encoded user
// and password. Nothing is sent from here, and the cookie list belongs to the caller, who ends it
// with web_cookie_free_list.
constexpr char kUserAgent[] =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 6_1_2 like Mac OS X) AppleWebKit/536.26 (KHTML, like "
    "Gecko) Mobile/10B146";
constexpr char kFormType[] = "application/x-www-form-urlencoded";
constexpr std::string_view kSetCookie = "Set-Cookie:";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

std::string_view text_of(const char* text) { return text == nullptr ? std::string_view() : text; }

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }
// Stricter than has_line_break: blanks separate the parts of a request line, so a path holding one
// would be read as a path and something else.
bool fits_request_line(std::string_view text) { return text.find_first_of("\r\n \t") == text.npos; }

// The port is written even when it is the scheme's default: host "portal" with port 80 gives
// "Host: portal:80".
std::string host_line(const sso_host_port& at) {
    return "Host: " + at.host + ":" + std::to_string(at.port) + "\r\n";
}

}  // namespace

// `prev_link` holds the address of the pointer that leads to a cookie, so the old head's must move
// to the new cookie's `next`. `value` need not be null-terminated, as its size goes along. Without
// memory for the node the cookie is dropped silently.
void web_cookie_add(web_cookie** list, const char* host, std::string_view value) {
    auto* c = static_cast<web_cookie*>(calloc(1, sizeof(web_cookie)));
    if (c == nullptr) return;
    c->host = string_copy(host);
    c->cookie = string_ncopy(value.data(), static_cast<unsigned>(value.size()));
    // An empty string stands in when the copy gives null, as long as memory lasts.
    if (c->cookie == nullptr) c->cookie = static_cast<char*>(calloc(1, 1));
    c->next = *list;
    c->prev_link = list;
    if (c->next != nullptr) c->next->prev_link = &c->next;
    *list = c;
}

std::string sso_form_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (char ch : value) {
        // Plain char may be signed, and a byte from 0x80 up would then give a negative index into
        // kHex. As unsigned, 0xE9 splits into 14 and 9 and goes out as "%E9".
        unsigned char c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::optional<std::string> sso_login_request(const web_sso_entry& entry, const sso_host_port& at) {
    std::string_view path = text_of(entry.login_url);
    if (!fits_request_line(path) || !fits_request_line(at.host)) {
        VPN_LOG_ERROR_("do sso for %s: the login url cannot go in a request", at.host.c_str());
        return std::nullopt;
    }
    return "GET " + std::string(path) + " HTTP/1.1\r\n" + host_line(at) + "User-Agent: " +
           kUserAgent + "\r\n\r\n";
}

// Cutting at the first ';' drops attributes such as Path, which are meant for the client. With
// "a=1; Path=/" and then "b=2" in the list, and custom cookies "c=3", the text grows from "a=1;"
// to "a=1;b=2; " and ends as "a=1;b=2; c=3".
std::string sso_post_cookie_text(const web_cookie* login_cookies, const char* custom_cookies) {
    std::string text;
    for (const web_cookie* c = login_cookies; c != nullptr; c = c->next) {
        std::string_view value = text_of(c->cookie);
        size_t semi = value.find(';');
        if (semi == std::string_view::npos) {
            text.append(value);
            text.append("; ");
        } else {
            text.append(value.substr(0, semi + 1));
        }
    }
    if (custom_cookies != nullptr && custom_cookies[0] != '\0') {
        // A separator is there already after "a=1;" and after "a=1; ".
        bool separated = text.empty() || text.back() == ';' ||
                         (text.size() >= 2 && text.compare(text.size() - 2, 2, "; ") == 0);
        if (!separated) text.append("; ");
        text.append(custom_cookies);
    }
    return text;
}

std::optional<std::string> sso_post_request(const web_sso_entry& entry, const sso_host_port& at,
                                            std::string_view user, std::string_view password,
                                            const web_cookie* login_cookies) {
    std::string_view path = text_of(entry.post_url);
    if (!fits_request_line(path) || !fits_request_line(at.host) ||
        has_line_break(text_of(entry.user_field)) || has_line_break(text_of(entry.pass_field)) ||
        has_line_break(text_of(entry.post_field)) || has_line_break(text_of(entry.custom_cookies))) {
        VPN_LOG_ERROR_("do sso for %s: the post url or form fields cannot go in a request",
                       at.host.c_str());
        return std::nullopt;
    }
    // Field names go in as configured, while the values are encoded. Fields "u" and "p" with user
    // "ann" and password "x y" give "u=ann&p=x+y", so Content-Length is 11. The length is taken
    // after the extra text is appended, since it must cover the whole body.
    std::string body = std::string(text_of(entry.user_field)) + "=" + sso_form_encode(user) + "&" +
                       std::string(text_of(entry.pass_field)) + "=" + sso_form_encode(password);
    if (entry.post_field != nullptr) body += "&" + std::string(entry.post_field);
    std::string cookies = sso_post_cookie_text(login_cookies, entry.custom_cookies);
    std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nContent-Type: " + kFormType +
                          "\r\nUser-Agent: " + kUserAgent + "\r\n" + host_line(at) +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!cookies.empty()) request += "Cookie: " + cookies + "\r\n";
    // The last header line already ends in CR LF, so one more makes the blank line that ends the
    // headers.
    request += "\r\n" + body;
    return request;
}

extern "C" int parse_and_add_cookie(const char* host, const char* reply, web_cookie** list) {
    std::string_view text = text_of(reply);
    // Only the header block: a body may say anything.
    size_t head_end = text.find(kHeaderEnd);
    // The 2 keeps the CR LF of the last header line. A reply without the blank line is searched
    // whole.
    if (head_end != std::string_view::npos) text = text.substr(0, head_end + 2);
    if (text.find(kSetCookie) == std::string_view::npos) return VPN_ERR_NOT_FOUND;
    // Cookies without a host are not stored, yet the result is still VPN_OK because the reply did
    // hold some.
    if (host == nullptr || host[0] == '\0') return VPN_OK;
    size_t at = 0;
    while ((at = text.find(kSetCookie, at)) != std::string_view::npos) {
        at += kSetCookie.size();
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        size_t end = text.find_first_of("\r\n", at);
        // The value runs to the line break, attributes included, so a stored cookie brings no CR
        // or LF into the POST. Since additions go to the head, the list ends up in the reverse
        // order of the reply.
        web_cookie_add(list, host, text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) break;
        at = end;
    }
    return VPN_OK;
}

// Leaves the head null, so an empty list, or a second call on the same one, does nothing.
extern "C" void web_cookie_free_list(web_cookie** list) {
    while (*list != nullptr) {
        web_cookie* c = *list;
        *list = c->next;
        free(c->host);
        free(c->cookie);
        free(c);
    }
}
