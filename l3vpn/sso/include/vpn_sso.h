/*
 * Web single sign-on: the entries the application-resource XML describes, the
 * worker that signs the user on to each web application through a local port
 * entry, and the cookies it reports with SDK event 23. The text parsing and the
 * request builders do no I/O.
 */
#ifndef TERVOX_VPN_SSO_H
#define TERVOX_VPN_SSO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One SSO text; every text owned, null when its token is empty. */
typedef struct web_sso_entry {
    struct web_sso_entry* next;
    struct web_sso_entry** prev_link;
    char* login_host; /* scheme and authority of the login URL */
    char* login_url;  /* its path with the query; "/" when it has none */
    char* user_field;
    char* pass_field;
    char* post_host;
    char* post_url;
    char* post_field;     /* extra form text, appended as it stands */
    char* custom_cookies; /* added to the POST and reported with the post host */
} web_sso_entry;

/* One collected cookie: the host (with scheme) it came from and the whole
 * value of its "Set-Cookie:" line, or the custom cookie text. */
typedef struct web_cookie {
    struct web_cookie* next;
    struct web_cookie** prev_link;
    char* host;
    char* cookie;
} web_cookie;

/* The record of event 23's array (16 bytes each). */
typedef struct sso_cookie {
    const char* host;
    const char* cookie;
} sso_cookie;

/* Parses an SSO text (login URL; user field; password field; post URL; extra
 * post text; custom cookies) into a new entry at the head of the list. `id`
 * is not used. */
void web_sso_add(const char* id, const char* sso_text);

/* 0 started (or no entries: event 23 raised at once without data); 25
 * already running; 28 the thread cannot be started. */
int sso_thread_start(void);
/* 0; 26 not running; 27 the wait failed. */
int sso_thread_stop(void);

/* Splits a URL into scheme-and-authority and path; both left null (and the
 * URL logged) when it starts with neither "http://" nor "https://". */
void web_sso_parse_url(const char* url, char** host, char** path);

/* Adds each "Set-Cookie:" value of the reply's header block to the head of
 * the list, with a copy of `host`. 17 when the header block holds none, else
 * 0. */
int parse_and_add_cookie(const char* host, const char* reply, web_cookie** list);
void web_cookie_free_list(web_cookie** list);

#ifdef __cplusplus
}  // extern "C"

#include <optional>
#include <string>
#include <string_view>

// The entry list, newest first (the worker alone reads and empties it).
web_sso_entry* web_sso_list();
void web_sso_free_all();

// Host text and port of a URL's authority: the port after a ':', else 80 for
// "http://" and 443 otherwise. Nothing without "://".
struct sso_host_port {
    std::string host;
    uint16_t port;
};
std::optional<sso_host_port> get_http_host_port(std::string_view url);

// A new cookie {copy of host, copy of value} at the head of the list.
void web_cookie_add(web_cookie** list, const char* host, std::string_view value);

// The form value encoding of application/x-www-form-urlencoded.
std::string sso_form_encode(std::string_view value);

// The requests of one entry, sized from their content; nothing when a URL
// holds CR, LF or blanks, or a field name, the extra text or the custom
// cookies hold CR or LF (they would inject header lines).
std::optional<std::string> sso_login_request(const web_sso_entry& entry, const sso_host_port& at);
std::optional<std::string> sso_post_request(const web_sso_entry& entry, const sso_host_port& at,
                                            std::string_view user, std::string_view password,
                                            const web_cookie* login_cookies);
// The Cookie text of the POST: each login cookie up to and including its
// first ';' (or whole, followed by "; "), then the custom cookies.
std::string sso_post_cookie_text(const web_cookie* login_cookies, const char* custom_cookies);
#endif

#ifdef __cplusplus
static_assert(sizeof(sso_cookie) == 16, "sso_cookie layout");
#endif

#endif /* TERVOX_VPN_SSO_H */
