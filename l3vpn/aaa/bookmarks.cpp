// The bookmark list of the portal: a script page whose "_QZ_bookmarks_list"
// statement holds the bookmark objects, handed to the application with
// event 40.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "aaa_internal.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_portal.h"

namespace {

// Fetches the portal's bookmark page, parses it and raises one event per bookmark list found.
// get_bookmark_list sends the request and hands a bounded copy of the reply to bookmark_page_scan,
// which walks the script's var statements and skips those with another name. One js_cursor is
// passed by reference through all the readers, so each must leave it exactly behind what it
// consumed. list->count is both the number of finished entries and the index of the entry being
// filled, and it moves on only after a whole object has been read.
constexpr char kBookmarkPath[] = "/prx/000/http/localhost:65200/brisquel/postlogin/bookmark";
constexpr char kListName[] = "_QZ_bookmarks_list";
constexpr size_t kTokenBuffer = 256;
constexpr size_t kStatementValue = 4096;
constexpr size_t kKeyBuffer = 256;
constexpr size_t kScanMax = 40959;

// Takes `ch` when it is next (after blanks).
bool take(js_cursor& cur, char ch) {
    // Callers try one character and then another at the same place, such as '{' and then ']', so a
    // failed take has to leave the cursor usable for the next try.
    return get_token_char(cur, ch) == JS_OK;
}

// Whether anything but blanks is left (a NUL ends the text).
bool more_text(const js_cursor& cur) {
    // Looks ahead without moving the cursor. Blanks after the last ';' therefore end the scan
    // instead of being parsed as another statement.
    for (char c : cur.text()) {
        if (c == '\0')
            return false;
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r')
            return true;
    }
    return false;
}

// One object from after its '{' through its '}'.
int read_object(js_cursor& cur, bookmark_list* list) {
    for (;;) {
        char key[kTokenBuffer];
        int rc = get_token_object_key(cur, key, sizeof key);
        if (rc != JS_OK)
            return rc;
        if (!take(cur, ':'))
            return JS_MISSING;
        char value[kTokenBuffer];
        int kind = 0;
        rc = get_token_value(cur, value, &kind, ',', sizeof value);
        if (rc != JS_OK)
            return rc;
        // The pair goes straight into entries[count]. If a later pair fails, the half-filled entry
        // stays uncounted.
        process_bookmark_object_token(key, value, list);
        // Either separator may follow a value, and the takes below consume it. In
        // {"id":"7","type":"1"} the ',' after 7 starts another round and the '}' after 1 ends the
        // object.
        if (get_token_of_chars(cur, ',', '}') != JS_OK)
            return JS_MISSING;
        if (take(cur, '}'))
            return JS_OK;
        take(cur, ',');
    }
}

// A statement that is not the bookmark list: "= value ;".
int skip_statement(js_cursor& cur) {
    if (!take(cur, '='))
        return JS_MISSING;
    std::unique_ptr<char[]> value(new char[kStatementValue]);
    int kind = 0;
    int rc = get_token_value(cur, value.get(), &kind, ';', kStatementValue);
    if (rc != JS_OK)
        return rc;
    return take(cur, ';') ? JS_OK : JS_MISSING;
}

int raise_bookmarks(bookmark_list* list, void* arg) {
    auto* sess = static_cast<vpn_session*>(arg);
    // The list is the event's input and no answer buffer is offered. A nonzero result goes back to
    // bookmark_page_scan as the callback's result.
    int rc = aaa::raise_event(sess, VPN_CB_BOOKMARKS, 0, list, sizeof *list, nullptr, nullptr);
    if (rc != 0)
        VPN_LOG_WARNING_("user user bookmark callback isn't prcessed by upper layer.\n");
    return rc;
}

}  // namespace

int get_bookmark_list_objects(js_cursor& cur, bookmark_list* list) {
    if (!take(cur, '=') || !take(cur, '['))
        return JS_MISSING;
    // If the text ends inside the list, the loop just stops; the missing ';' below then turns that
    // into JS_MISSING.
    while (more_text(cur)) {
        if (!take(cur, '{')) {
            // Reached for an empty list "[]" and for a comma before the closing bracket, as in
            // "[{...},]". Both are accepted.
            if (take(cur, ']'))
                break;
            return JS_MISSING;
        }
        int rc = read_object(cur, list);
        if (rc != JS_OK)
            return rc;
        if (get_token_of_chars(cur, ',', ']') != JS_OK)
            return JS_MISSING;
        // Objects past the last entry are read and skipped.
        if (list->count < BOOKMARK_MAX)
            ++list->count;
        if (take(cur, ']'))
            break;
        take(cur, ',');
    }
    // The entries are logged even when the ';' is missing, but the error keeps bookmark_page_scan
    // from calling on_list.
    int rc = take(cur, ';') ? JS_OK : JS_MISSING;
    for (int i = 0; i < list->count; ++i) {
        const bookmark_entry& e = list->entries[i];
        VPN_LOG_INFO_("get bookmark list finished. url=%s, desc=%s, usrname=%s, id=%d, type=%d.\n",
                      e.url, e.description, e.user_name, e.id, e.type);
    }
    return rc;
}

extern "C" {

int process_bookmark_object_token(const char* key, const char* value, bookmark_list* list) {
    // count is used as an index here, so a full list (count equal to BOOKMARK_MAX) drops the pair.
    // That is how surplus objects are parsed without being stored.
    if (key == nullptr || value == nullptr || list == nullptr || list->count < 0 ||
        list->count >= BOOKMARK_MAX)
        return 0;
    bookmark_entry& e = list->entries[list->count];
    // Keys match in any letter case, unknown keys are ignored and a repeated key overwrites the
    // earlier value. Text without a leading number gives 0 for id and type.
    if (strcasecmp(key, "url") == 0)
        copy_field(e.url, value);
    else if (strcasecmp(key, "description") == 0)
        copy_field(e.description, value);
    else if (strcasecmp(key, "user_name") == 0)
        copy_field(e.user_name, value);
    else if (strcasecmp(key, "id") == 0)
        e.id = atoi(value);
    else if (strcasecmp(key, "type") == 0)
        e.type = atoi(value);
    return 0;
}

int bookmark_page_scan(const char* page, bookmark_list* list, bookmark_list_cb on_list, void* arg) {
    return c_boundary(__func__, JS_MISSING, [&]() -> int {
        if (page == nullptr || list == nullptr)
            return JS_MISSING;
        // Starts with count 0, which the token handler needs, and leaves the list empty for a page
        // without a bookmark statement.
        memset(list, 0, sizeof *list);
        js_cursor cur = get_js_begin(page);
        int rc = JS_OK;
        while (more_text(cur)) {
            rc = get_token_var(cur);
            if (rc != JS_OK) {
                VPN_LOG_WARNING_("get_token_var finished, ret is:%d, return.\n", rc);
                return rc;
            }
            char key[kKeyBuffer];
            rc = get_token_key(cur, key, sizeof key);
            if (rc != JS_OK) {
                VPN_LOG_WARNING_("get_token_key finished, ret is:%d, return.\n", rc);
                return rc;
            }
            if (strcasecmp(key, kListName) != 0) {
                rc = skip_statement(cur);
                if (rc != JS_OK) {
                    VPN_LOG_WARNING_("skip statement %s failed, ret is:%d, return.\n", key, rc);
                    return rc;
                }
                continue;
            }
            // A second list statement starts from an empty list, so its callback does not see
            // entries of the first.
            memset(list, 0, sizeof *list);
            rc = get_bookmark_list_objects(cur, list);
            if (rc != JS_OK) {
                VPN_LOG_WARNING_("get_bookmark_list_objects failed, ret is:%d, return.\n", rc);
                return rc;
            }
            if (on_list != nullptr)
                rc = on_list(list, arg);
        }
        return rc;
    });
}

int get_bookmark_list(vpn_session* sess) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        if (sess == nullptr)
            return VPN_ERR_PARAMETER;
        aaa::secret_string user = aaa::url_escaped(field_text(sess->user));
        aaa::secret_string roles = aaa::url_escaped(aaa::roles_text(sess));
        std::string spa = spa_session_text();
        std::string host = aaa::host_port(field_text(sess->host), sess->port);
        aaa::secret_string req = aaa::secret_printf(
            "GET %s?action=list&id= HTTP/1.1\r\nHost: %s\r\nCookie: "
            "%s;QZStandalone=true;SPA-Session=%s;username=%s;role_names=%s;vpn_auto=true;\r\n\r\n",
            kBookmarkPath, host.c_str(), sess->cookie, spa.c_str(), user.c_str(), roles.c_str());
        // The logged request is not the one sent: the session cookie is replaced by fixed text and
        // SPA-Session by its length.
        VPN_LOG_INFO_(
            "get bookmark list: GET %s?action=list&id= HTTP/1.1\r\nHost: %s\r\nCookie: "
            "QZSession=validsession;QZStandalone=true;SPA-Session=%zu;username=%s;"
            "role_names=%s;vpn_auto=true;\r\n\r\n",
            kBookmarkPath, host.c_str(), spa.size(), user.c_str(), roles.c_str());
        aaa::page_ptr reply;
        uint32_t len = 0;
        int rc = aaa::exchange(sess, req.c_str(), &reply, &len);
        if (rc != VPN_OK) {
            VPN_LOG_WARNING_(
                "get bookmark list failed(ssl_get_page_auto_malloc failed), error %d\n", rc);
            return rc;
        }
        // An empty reply is not an error: the function succeeds and raises no event.
        if (!reply || len == 0)
            return VPN_OK;
        // The copy ends at the first NUL, at len or at 40959 bytes, whichever comes first, and is
        // always terminated for the scanner. A reply of 50000 bytes without a NUL is cut to 40959,
        // and a list statement crossing that point fails to parse.
        std::string page(reply.get(), strnlen(reply.get(), len < kScanMax ? len : kScanMax));
        reply.reset();
        if (g_printlogtraffic)
            VPN_LOG_INFO_("bookmark list: %s", mask_http_message(page).c_str());
        // The list is freed when this function returns, so the pointer given to the event must not
        // be kept. The nothrow form lets a failed allocation come back as VPN_ERR_NOMEM.
        std::unique_ptr<bookmark_list> list(new (std::nothrow) bookmark_list);
        if (!list)
            return VPN_ERR_NOMEM;
        return bookmark_page_scan(page.c_str(), list.get(), raise_bookmarks, sess);
    });
}

}  // extern "C"
