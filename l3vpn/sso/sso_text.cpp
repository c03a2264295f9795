// SSO texts into entries: login URL; user field; password field; post URL;
// extra post text; custom cookies. The list has no lock: the XML parse fills
// it before the worker starts, and the worker alone reads and empties it.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "vpn_app_res_xml.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_sso.h"
#include "vpn_util.h"
#include "wire_io.h"

namespace {

// Turns SSO texts into entries of one process-wide list and takes URLs apart. The XML parse
// reaches web_sso_add through a function pointer set during static initialisation; it splits the
// text at ';', lets web_sso_parse_url divide both URLs, and puts the entry at the head. The worker
// reads the list through web_sso_list and ends it with web_sso_free_all. get_http_host_port then
// takes the host and port out of the scheme-and-authority part that an entry keeps.
web_sso_entry* web_sso_list_head = nullptr;

constexpr size_t kTokenCount = 6;
constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

// The size check comes first because strncasecmp would otherwise read past the end of a short
// view.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Empty text becomes null, which is how an entry marks a token that was left out.
char* copy_of(std::string_view text) {
    return text.empty() ? nullptr : string_ncopy(text.data(), static_cast<unsigned>(text.size()));
}

const char* shown(const char* text) { return text == nullptr ? "" : text; }

// Does not unlink the entry, so the list must already have moved past it. Texts that are null are
// fine, as free ignores them.
void free_entry(web_sso_entry* e) {
    for (char* text : {e->login_host, e->login_url, e->user_field, e->pass_field, e->post_host,
                       e->post_url, e->post_field, e->custom_cookies})
        free(text);
    free(e);
}

}  // namespace

extern "C" void web_sso_parse_url(const char* url, char** host, char** path) {
    *host = nullptr;
    *path = nullptr;
    std::string_view text = url == nullptr ? "" : url;
    size_t scheme_len = starts_with_nocase(text, kHttp)    ? kHttp.size()
                        : starts_with_nocase(text, kHttps) ? kHttps.size()
                                                           : 0;
    if (scheme_len == 0) {
        VPN_LOG_ERROR_("invalid web sso url: [%s]", url == nullptr ? "" : url);
        return;
    }
    size_t slash = text.find('/', scheme_len);
    if (slash == std::string_view::npos) {
        *host = copy_of(text);
        *path = string_copy("/");
        return;
    }
    *host = copy_of(text.substr(0, slash));
    *path = copy_of(text.substr(slash));
}

extern "C" void web_sso_add(const char*, const char* sso_text) {
    auto* e = static_cast<web_sso_entry*>(calloc(1, sizeof(web_sso_entry)));
    if (e == nullptr) return;
    std::string_view rest = sso_text == nullptr ? "" : sso_text;
    std::string_view tokens[kTokenCount];
    for (size_t i = 0; i < kTokenCount && !rest.empty(); ++i) {
        size_t end = rest.find(';');
        tokens[i] = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // The tokens are views into the middle of `sso_text`; web_sso_parse_url needs null-terminated
    // strings.
    std::string login(tokens[0]);
    std::string post(tokens[3]);
    if (!login.empty()) web_sso_parse_url(login.c_str(), &e->login_host, &e->login_url);
    if (!post.empty()) web_sso_parse_url(post.c_str(), &e->post_host, &e->post_url);
    e->user_field = copy_of(tokens[1]);
    e->pass_field = copy_of(tokens[2]);
    e->post_field = copy_of(tokens[4]);
    e->custom_cookies = copy_of(tokens[5]);
    // Custom cookies are credentials of the web application.
    VPN_LOG_INFO_("web sso add, login host: [%s], login url: [%s]\nuser field: [%s], pass field: "
                  "[%s], post field: [%s]\npost host: [%s], post url: [%s], custom cookies: "
                  "[%s]\n\n",
                  shown(e->login_host), shown(e->login_url), shown(e->user_field),
                  shown(e->pass_field), shown(e->post_field), shown(e->post_host),
                  shown(e->post_url),
                  e->custom_cookies == nullptr ? "" : mask_secret(e->custom_cookies).text);
    // Reached even when a URL was missing or could not be parsed, so readers of the list must
    // expect null hosts and paths.
    e->next = web_sso_list_head;
    e->prev_link = &web_sso_list_head;
    if (e->next != nullptr) e->next->prev_link = &e->next;
    web_sso_list_head = e;
}

web_sso_entry* web_sso_list() { return web_sso_list_head; }

namespace {

// The application-resource document's web applications come to this list.
struct sso_sink_filler {
    sso_sink_filler() { g_app_res_xml_sinks.web_sso_add = web_sso_add; }
} g_sso_sink_filler;

}  // namespace

// Pointers got from web_sso_list are invalid afterwards. The head ends up null, so the list can be
// filled again.
void web_sso_free_all() {
    while (web_sso_list_head != nullptr) {
        web_sso_entry* e = web_sso_list_head;
        web_sso_list_head = e->next;
        free_entry(e);
    }
}

std::optional<sso_host_port> get_http_host_port(std::string_view url) {
    size_t at = url.find("://");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view authority = url.substr(at + 3);
    size_t colon = authority.find(':');
    sso_host_port out;
    out.host = std::string(authority.substr(0, colon));
    if (colon == std::string_view::npos) {
        out.port = starts_with_nocase(url, kHttp) ? 80 : 443;
        return out;
    }
    // Reading stops at the end or at the first character that is not a digit; "8443" builds up as
    // 8, 84, 844, 8443.
    wire_reader digits(authority.substr(colon + 1));
    uint32_t value = 0;
    uint8_t c = 0;
    while (digits.u8(&c) && c >= '0' && c <= '9') value = value * 10 + (c - '0');
    out.port = static_cast<uint16_t>(value);
    return out;
}
