// The generic value calls of the client interface, keyed by a number: what
// the product's callback and the application read and hand back around a
// running session.
#include <cjson/cJSON.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

#include "osal.h"
#include "session_control.h"
#include "vpn_aaa.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_l4vpn.h"
#include "vpn_log.h"
#include "vpn_product.h"
#include "vpn_session_engine.h"
#include "vpn_text_copy.h"
#include "vpn_tunnel_data.h"
#include "vpn_util.h"

namespace {

// Answers reads by numeric key into a caller's buffer and takes a few values pushed in under a
// separate numbering, 1 to 4. A read enters at dovev_vpn_get_value, which checks the buffer, lets
// answer_of build a value_answer, copies the text out and wipes it. The data comes mainly from the
// shared session record g_l3vpn_data and the token and zero-trust globals. Reading the token is
// more than a read, because it also requests the next one.
constexpr size_t kL4CookieRoom = 1024;
constexpr size_t kClientIdRoom = 64;
// Must not exceed the width of clientsec_cookie: the field is cleared through a plain pointer, so
// the compiler cannot check it.
constexpr size_t kClientSecRoom = 512;
// Has to equal the declared size of the g_zt_result texts, since store_zero_trust binds to an
// array of exactly this length.
constexpr size_t kZeroTrustRoom = 65537;

// Positions in the session's settings array, so the numbers must follow the array's layout.
enum settings_index { kShowBookmark = 0, kCsPostlogin = 1, kCsInterval = 2, kAutolaunch = 3 };

// The answer of a key and the key's result.
struct value_answer {
    std::string text;
    int result = VPN_OK;
    // False for keys that answer through result alone; their buffer may be null and is never
    // touched.
    bool writes = true;
};

// At most `size` bytes, no terminator: the caller's buffer is zeroed.
void copy_raw(char* buf, int size, std::string_view text) {
    // The size must be positive, which dovev_vpn_get_value ensures for keys that write; a negative
    // one would become a huge size_t. A 10-byte text with size 4 gives 4 bytes and no terminator.
    size_t n = text.size() < static_cast<size_t>(size) ? text.size() : static_cast<size_t>(size);
    if (n != 0) memcpy(buf, text.data(), n);
}

// Prefers the layer-3 token and falls back to layer 4. The result is set to 1 only when both are
// empty and otherwise keeps the caller's VPN_OK.
std::string token_answer(int* result) {
    std::string_view l3 = field_text(g_chQVTokenL3);
    // Taken whole: the layer-4 loop may be writing a new one.
    char l4_token[sizeof g_chQVTokenL4];
    std::string_view l4(l4_token, l4vpn_get_qvtoken(l4_token, sizeof l4_token));
    if (l3.empty() && l4.empty()) {
        VPN_LOG_INFO_("dovev_vpn_get_value(QV_GET_INFO_TOKEN): no token.\n");
        *result = 1;
        return {};
    }
    // Each token is handed out once: a new one is asked for at once, and the
    // gateway's answer refills it.
    std::string token(l3.empty() ? l4 : l3);
    // The string above already owns the chosen bytes. The l4 view still points into this array, so
    // it must not be read from here on.
    OPENSSL_cleanse(l4_token, sizeof l4_token);
    // Only the source that supplied the token is asked for a new one; with both present that is
    // layer 3.
    if (!l3.empty())
        get_qv_token(&g_l3vpn_data);
    else
        l4vpn_send_qvtoken();
    // The log gets the length only, which keeps the token itself out of it.
    VPN_LOG_INFO_("dovev_vpn_get_value(QV_GET_INFO_TOKEN): token len:%d\n",
                  static_cast<int>(token.size()));
    return token;
}

// The layer-3 cookie wins; the layer-4 session is asked for only when that one is empty.
std::string cookie_answer() {
    std::string_view l3 = field_text(g_l3vpn_data.sess.cookie);
    if (!l3.empty()) return std::string(l3);
    char l4[kL4CookieRoom] = {0};
    // Passing one byte less than the zeroed array leaves its last byte 0, so at most 1023
    // characters come back.
    get_l4_session(l4, sizeof l4 - 1);
    std::string cookie(l4, strnlen(l4, sizeof l4));
    OPENSSL_cleanse(l4, sizeof l4);
    return cookie;
}

// One object per domain of the split tunnel's include and exclude lists:
// {"domain": name, "ip": [address, ...]}, the address as its 32-bit value.
void add_domains(cJSON* array, const network_list& list, bool* any) {
    // Entries that share a domain are grouped: a with 1, b with 2, a with 3 become a with [1, 3]
    // and b with [2]. Entries without a domain are skipped, and a repeated address is listed
    // again.
    for (uint32_t i = 0; i < list.v4_count && list.v4 != nullptr; ++i) {
        const network_v4& e = list.v4[i];
        std::string name(field_text(e.domain));
        if (name.empty()) continue;
        *any = true;
        cJSON* object = nullptr;
        cJSON* item = nullptr;
        // The search covers the whole array, including objects from an earlier call, so a domain
        // in both the include and the exclude list ends up as one object.
        cJSON_ArrayForEach(item, array) {
            const cJSON* domain = cJSON_GetObjectItemCaseSensitive(item, "domain");
            if (cJSON_IsString(domain) && name == domain->valuestring) {
                object = item;
                break;
            }
        }
        if (object == nullptr) {
            object = cJSON_CreateObject();
            if (object == nullptr) return;
            cJSON_AddStringToObject(object, "domain", name.c_str());
            cJSON_AddArrayToObject(object, "ip");
            cJSON_AddItemToArray(array, object);
        }
        cJSON* ips = cJSON_GetObjectItemCaseSensitive(object, "ip");
        // A double holds every 32-bit integer exactly, so the address loses no digits.
        cJSON_AddItemToArray(ips, cJSON_CreateNumber(static_cast<double>(e.net)));
    }
}

std::string domain_check_answer() {
    const l3vpn_config& cfg = g_l3vpn_data.config;
    if (cfg.full_tunnel) {
        VPN_LOG_INFO_("dovev_vpn_get_value(QV_GET_DOMAINCHECK_INFO): full tunnel.\n");
        return {};
    }
    cJSON* array = cJSON_CreateArray();
    if (array == nullptr) return {};
    bool any = false;
    add_domains(array, cfg.include_networks, &any);
    add_domains(array, cfg.exclude_networks, &any);
    std::string text;
    // Without this flag an empty array would print as "[]"; with it the text stays empty and the
    // caller's buffer is left alone.
    if (any) {
        char* printed = cJSON_Print(array);
        if (printed != nullptr) {
            text = printed;
            // The printed text belongs to cJSON's allocator and is released there once the string
            // has its copy.
            cJSON_free(printed);
        }
    }
    cJSON_Delete(array);
    VPN_LOG_INFO_("dovev_vpn_get_value(QV_GET_DOMAINCHECK_INFO): %s\n", text.c_str());
    return text;
}

value_answer answer_of(int key) {
    const vpn_session& s = g_l3vpn_data.sess;
    value_answer a;
    switch (key) {
        case QV_GET_INFO_INIT:
            a.writes = false;
            // Asks whether a token is waiting without handing it out: the null buffer requests
            // only the length. The condition groups as (layer 3 or layer 4 has one) ? 0 : 1, so 0
            // means yes.
            a.result = g_chQVTokenL3[0] != '\0' || l4vpn_get_qvtoken(nullptr, 0) > 0 ? 0 : 1;
            VPN_LOG_INFO_("dovev_vpn_get_value(QV_GET_INFO_INIT): %d\n", a.result);
            break;
        case QV_GET_INFO_TOKEN:
            a.text = token_answer(&a.result);
            break;
        case QV_GET_SESSION_COOKIE:
            a.text = cookie_answer();
            break;
        case QV_GET_SETTINGS_CSPOSTFALG:
            a.text = std::to_string(s.settings[kCsPostlogin]);
            VPN_LOG_INFO_("dovev_vpn_get_value(QV_GET_SETTINGS_CSPOSTFALG): %s\n", a.text.c_str());
            break;
        case QV_GET_SETTINGS_CSINTERVAL:
            a.text = std::to_string(s.settings[kCsInterval]);
            VPN_LOG_INFO_("dovev_vpn_get_value(QV_GET_SETTINGS_CSINTERVAL): %s\n", a.text.c_str());
            break;
        case QV_GET_ZT_RULE:
            a.text = field_text(g_zt_info.rule);
            VPN_LOG_INFO_("dovev_vpn_get_value(QV_GET_ZT_RULE): len:%d\n",
                          static_cast<int>(a.text.size()));
            break;
        case QV_GET_CLIENT_ID: {
            char id[kClientIdRoom] = {0};
            generate_uuid(id, sizeof id);
            a.text.assign(id, strnlen(id, sizeof id));
            VPN_LOG_INFO_("dovev_vpn_get_value(QV_GET_CLIENT_ID): %s\n", a.text.c_str());
            break;
        }
        case QV_GET_LAUNCHURL_FLAG:
            // The cast prints the setting as signed: if its low 32 bits are all set, the text is
            // "-1".
            a.text = std::to_string(static_cast<int32_t>(s.settings[kAutolaunch]));
            VPN_LOG_INFO_("dovev_vpn_get_value(QV_GET_LAUNCHURL_FLAG): %s\n", a.text.c_str());
            break;
        case QV_GET_LAUNCHURL:
            a.text = field_text(s.autolaunch_url);
            VPN_LOG_INFO_("dovev_vpn_get_value(QV_GET_LAUNCHURL): %s\n", a.text.c_str());
            break;
        case QV_GET_DOMAINCHECK_INFO:
            a.text = domain_check_answer();
            break;
        case QV_GET_SERVER_VERSION:
            a.text = field_text(s.server_version);
            VPN_LOG_INFO_("dovev_vpn_get_value(QV_GET_SERVER_VERSION): %s\n", a.text.c_str());
            break;
        case QV_GET_SERVER_SUPPORT_SANDBOX:
            a.writes = false;
            // The answer is inverted, 0 for supported and 1 for not, while the log line prints the
            // raw flag.
            a.result = s.sandbox_enable != 0 ? 0 : 1;
            VPN_LOG_INFO_("dovev_vpn_get_value(QV_GET_SERVER_SUPPORT_SANDBOX): %d\n",
                          s.sandbox_enable);
            break;
        case QV_GET_WELCOME_TIPS:
            a.text = field_text(s.welcome_tips);
            VPN_LOG_INFO_("dovev_vpn_get_value(QV_GET_WELCOME_TIPS): %s\n", a.text.c_str());
            break;
        // An unknown key returns VPN_OK with the buffer untouched, so the caller cannot tell it
        // from a known key whose text is empty.
        default:
            a.writes = false;
            break;
    }
    return a;
}

// Clears a zero-trust text of g_zt_result and stores `text` in it.
void store_zero_trust(char (&field)[kZeroTrustRoom], const char* text, const char* what) {
    VPN_LOG_INFO_("dovev_vpn_set_value: set zero trust %s result.\n", what);
    if (text == nullptr) {
        VPN_LOG_INFO_("dovev_vpn_set_value: have no value, return.\n");
        return;
    }
    // Clearing the whole field keeps the tail of a longer earlier text from staying behind a
    // shorter new one. A null text returns before this and keeps the old value.
    memset(field, 0, sizeof field);
    copy_field(field, text);
    VPN_LOG_INFO_("dovev_vpn_set_value: %s\n", field);
}

}  // namespace

extern "C" {

int dovev_vpn_get_value(int key, char* buf, int size) {
    return c_boundary(__func__, VPN_ERR_GENERIC, [&] {
        VPN_LOG_INFO_("dovev_vpn_get_value: type:%d\n", key);
        // A key that hands something out must have somewhere to put it (a
        // token would be lost otherwise).
        bool no_room = buf == nullptr || size <= 0;
        // The two exempt keys answer by result alone. The range test lets unknown keys through to
        // the default case, so a new key that writes must be numbered inside this range, or the
        // copy below could meet a null buffer.
        if (no_room && key != QV_GET_INFO_INIT && key != QV_GET_SERVER_SUPPORT_SANDBOX &&
            key >= QV_GET_INFO_INIT && key <= QV_GET_WELCOME_TIPS) {
            VPN_LOG_ERROR_("dovev_vpn_get_value: the buffer is invalid\n");
            return static_cast<int>(VPN_ERR_PARAMETER);
        }
        value_answer a = answer_of(key);
        // An empty text writes nothing at all, not even a terminator, so the buffer keeps what the
        // caller put there.
        if (a.writes && !a.text.empty()) {
            if (key == QV_GET_SERVER_VERSION)
                copy_cut(buf, static_cast<size_t>(size), a.text);
            else
                copy_raw(buf, size, a.text);
        }
        // The text may be a token or a cookie, so it is wiped for every key before the string
        // gives its memory back.
        OPENSSL_cleanse(a.text.data(), a.text.size());
        return a.result;
    });
}

// Returns 0 for stored, ignored and unknown keys alike, so the caller learns nothing about whether
// the value was taken.
int dovev_vpn_set_value(int key, const char* text) {
    return c_boundary(__func__, 0, [&] {
        switch (key) {
            case 1: {
                // The logged-in copy keeps its first client-security session.
                mtx_guard hold(session_control::lock());
                char* field = current_session.clientsec_cookie;
                // The first value wins, and later ones are dropped while the field is non-empty.
                // The lock covers both this test and the write, so two callers cannot both find it
                // empty.
                if (field[0] != '\0') {
                    VPN_LOG_INFO_("dovev_vpn_set_value: client security session exist, return.\n");
                    break;
                }
                if (text == nullptr) {
                    VPN_LOG_INFO_("dovev_vpn_set_value: have no client session, return.\n");
                    break;
                }
                memset(field, 0, kClientSecRoom);
                copy_cut(field, kClientSecRoom, text);
                break;
            }
            case 2:
                VPN_LOG_INFO_("dovev_vpn_set_value: set connect without vx mode.\n");
                // The text is ignored for this key, and no key here sets the flag back.
                g_iConnectWithoutVXMode = 1;
                break;
            case 3:
                store_zero_trust(g_zt_result.check, text, "check");
                break;
            case 4:
                store_zero_trust(g_zt_result.cs_welcome, text, "welcome");
                break;
            default:
                break;
        }
        return 0;
    });
}

}  // extern "C"
