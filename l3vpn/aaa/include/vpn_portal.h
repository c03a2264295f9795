/*
 * What a logged-in session asks the portal for: the bookmark list, the user
 * applications and the application instance; the WireGuard, IPsec and ACL
 * lists; and the percent-decoder of tunnel names. The session thread runs
 * the portal steps after login (settings, bookmarks, applications, instance
 * query).
 */
#ifndef TERVOX_VPN_PORTAL_H
#define TERVOX_VPN_PORTAL_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The session thread's portal steps ------------------------------------- */

/* The portal settings of the welcome script; the caller clears the record and
 * presets autolaunch to -1. */
typedef struct portal_settings {
    uint32_t show_bookmark;
    uint32_t cs_postlogin_enable;
    uint32_t cs_postlogin_interval;
    int32_t autolaunch;               /* 1 on, 0 off, -1 not stated */
    char autolaunch_url[4096];
    char welcome_tips[1024];
} portal_settings;

void get_settings_brisquel(vpn_session* sess, portal_settings* settings);
int get_bookmark_list(vpn_session* sess);
int get_user_apps(vpn_session* sess, int override_flags);
int get_vyn_instance(vpn_session* sess);

/* ---- Bookmarks (handed to the application with event 40) ------------------ */

#define BOOKMARK_MAX 512

typedef struct bookmark_entry {
    int32_t id;
    int32_t type;
    char url[256];
    char description[256];
    char user_name[256];
} bookmark_entry;

typedef struct bookmark_list {
    int32_t count; /* entries filled; objects past the 512th are skipped */
    bookmark_entry entries[BOOKMARK_MAX];
} bookmark_list;

/* Stores one member of the object at index `count`: "url", "description",
 * "user_name" (at most 255 characters), "id", "type" (decimal); keys in any
 * case, others ignored. 0. */
int process_bookmark_object_token(const char* key, const char* value, bookmark_list* list);

/* One bookmark page (the reply, from its first "var _QZ_" when it begins with
 * "HTTP/1.1"): every "_QZ_bookmarks_list" statement fills a cleared `list`
 * and is handed to `on_list`, other statements are skipped. The code of the
 * last step: 0 when the scan ran to the end, a scanner's code (1, 3) when a
 * statement could not be read, else the last result of `on_list`. */
typedef int (*bookmark_list_cb)(bookmark_list* list, void* arg);
int bookmark_page_scan(const char* page, bookmark_list* list, bookmark_list_cb on_list, void* arg);

/* ---- User applications and the instance ----------------------------------- */

/* The application path for `override_flags` (0: the session's flags), or
 * null. */
const char* get_url_apps(const vpn_session* sess, int override_flags);

/* The layer-4 keepalive of the application document (Settings/keepalive,
 * beside layer 3) goes to the layer-4 session, which fills this at start;
 * unset, the value is dropped. */
typedef struct user_apps_hooks {
    void (*set_l4vpn_keepalive)(int seconds);
} user_apps_hooks;
extern user_apps_hooks g_user_apps_hooks;

/* The last application-resource body (the `app_res` of g_l3vpn_data) is
 * replaced and read under one lock: the portal requests replace it while the
 * local HTTP proxy serves it. Takes ownership of a malloc'ed text; null
 * empties it. */
void app_res_replace(char* text);

/* ---- WireGuard, IPsec and ACL lists ------------------------------------------- */

/* On a connection of their own, with `cookie` first in the Cookie line: 0, or
 * 13 on every failure. The lists: the reply from its first "{" (else the
 * whole reply), at most size - 1 characters, terminated. */
int Session_GetWireGuardList(const char* vsite_name, const char* session_id, const char* cookie,
                             char* out, int size);
int Session_GetIPSecList(const char* cookie, char* out, int size);
/* Stores the list's text in the state file "acl_rule" (replaced whole). */
int Session_GetAclList(const char* cookie);
/* Appends `text` to the state file "acl_rule"; index 0 with an empty text is
 * refused. */
void SaveAclInfo(int index, const char* text);
/* '+' as a blank, %XX (either case) as its byte; at most out_size - 1 bytes,
 * `out` zeroed first. The bytes written, 0 on a bad escape (what was written
 * stays) or a bad argument. */
int URLDecode(const char* in, int in_len, char* out, int out_size);

#ifdef __cplusplus
}  // extern "C"

#include <string>

#include "vpn_aaa_js.h"

// The bookmark objects behind "_QZ_bookmarks_list": "= [ {...}, ... ] ;".
// 0, or 1/3 from the scanners.
int get_bookmark_list_objects(js_cursor& cur, bookmark_list* list);

// A copy of the application-resource body taken under its lock ("" when none).
std::string app_res_copy();
#endif

static_assert(sizeof(portal_settings) == 5136, "portal_settings layout");
static_assert(sizeof(bookmark_entry) == 776, "bookmark_entry layout");
static_assert(offsetof(bookmark_entry, url) == 8, "bookmark_entry layout");
static_assert(offsetof(bookmark_entry, description) == 264, "bookmark_entry layout");
static_assert(offsetof(bookmark_entry, user_name) == 520, "bookmark_entry layout");
static_assert(sizeof(bookmark_list) == 397316, "bookmark_list layout");
static_assert(offsetof(bookmark_list, entries) == 4, "bookmark_list layout");

#endif /* TERVOX_VPN_PORTAL_H */
