// The SPA session store: one session per gateway, keyed by host text and TCP
// port, and the "SPA-Session" value every gateway request carries.
#include <stdio.h>
#include <string.h>

#include "spa_constants.h"
#include "spa_internal.h"
#include "vpn_conn.h"
#include "vpn_log.h"
#include "vpn_mask.h"

extern "C" {
// Keeps sessions in a fixed array in which a new entry takes the first empty slot and a search
// stops at the first empty host. A knock writes through set_spa_session under the address it used,
// while the dovev_ functions work on the current gateway, g_vpn_viste_host and g_vpn_viste_port.
// That gateway therefore has to be set with dovev_set_host_info before sessions are stored or read
// for it. Readers hand the session out as hex text, as raw values or encrypted for the
// ClientHello.
spa_session_record g_spa_session[SPA_SESSION_MAX];
}

namespace {

// At 255 entries set_spa_session empties the first one before it looks for a slot.
constexpr int kCapacityRule = 255;
constexpr size_t kKeyTextMax = 31;
// 4 digits of version, 8 of random value and 16 of session.
constexpr int kCookieDigits = 28;
constexpr int kEncryptedLen = 16;
// 15 bytes of FF, one marker byte and 16 bytes of encrypted session.
constexpr int kSessionFieldLen = 32;
constexpr int kMarkerFfLen = 15;

// The knock passes these as bare numbers. Save alone writes an entry; the other three log and
// return.
enum spa_action { kActionInit = 0, kActionSave = 1, kActionV1Only = 2, kActionClear = 3 };

bool is_empty(const spa_session_record& r) { return r.host[0] == '\0'; }

// An entry can have a host and still no session, for instance when dovev_set_spa_sess_encrypt_key
// created it.
bool value_is_zero(const spa_session_record& r) {
    return r.value.version == 0 && r.value.rand_value == 0 && r.value.sess_value == 0;
}

void copy_key(spa_session_record& r, const char* key) {
    memset(r.key, 0, sizeof r.key);
    strncpy(r.key, key, kKeyTextMax);
}

// The entry of (host, port), else the first empty one; -1 when neither.
int find_or_free(const char* host, int port) {
    // Host text is compared exactly, so a name and its numeric address are separate entries. A
    // null host matches nothing but can still be given a free slot.
    for (int i = 0; i < SPA_SESSION_MAX; ++i) {
        const spa_session_record& r = g_spa_session[i];
        if (is_empty(r)) return i;
        if (host != nullptr && r.port == port && strcmp(r.host, host) == 0) return i;
    }
    return -1;
}

// The result may be a free slot, so callers that need a named entry test is_empty and call
// create_for_current.
int current_or_free() { return find_or_free(g_vpn_viste_host, g_vpn_viste_port); }

void create_for_current(spa_session_record& r) {
    memset(r.host, 0, sizeof r.host);
    snprintf(r.host, sizeof r.host, "%s", g_vpn_viste_host);
    r.port = g_vpn_viste_port;
}

}  // namespace

extern "C" void save_spa_info_to_reg(const char* /*host_port*/, const char* /*sess_hex*/) {}
extern "C" void clear_spa_info_to_reg(void) {}

// Unlike find_or_free it does not offer a free slot: -1 means that the current gateway has no
// entry.
extern "C" int get_spa_index_id(void) {
    VPN_LOG_INFO_("get_spa_index_id: key:%s:%d", g_vpn_viste_host, g_vpn_viste_port);
    int index = -1;
    for (int i = 0; i < SPA_SESSION_MAX && !is_empty(g_spa_session[i]); ++i) {
        if (g_spa_session[i].port == g_vpn_viste_port &&
            strcmp(g_spa_session[i].host, g_vpn_viste_host) == 0) {
            index = i;
            break;
        }
    }
    VPN_LOG_INFO_("get_spa_index_id: %s:%d, the memory index is %d", g_vpn_viste_host,
                  g_vpn_viste_port, index);
    return index;
}

extern "C" int get_spa_index_size(void) {
    int n = 0;
    while (n < SPA_SESSION_MAX && !is_empty(g_spa_session[n])) ++n;
    return n;
}

extern "C" void set_spa_session(const char* host, int port, int action, uint16_t version,
                                uint32_t rand_value, uint64_t sess_value, const char* key) {
    if (action < kActionInit || action > kActionClear) {
        VPN_LOG_INFO_("set_spa_sessions: the action %d is invalid", action);
        return;
    }
    // A full store turns over its first entry.
    if (get_spa_index_size() >= kCapacityRule) dovev_clear_spa_info();
    // Must follow the turnover above: with 255 entries that has just emptied slot 0, and this
    // search then stops there.
    int index = find_or_free(host, port);
    masked_text rand_mask = mask_secret_len(8);
    masked_text sess_mask = mask_secret_len(16);
    switch (action) {
        case kActionInit:
            VPN_LOG_INFO_("set_spa_sessions(init spa): ver:%04x, rand:%s, sess:%s", version,
                          rand_mask.text, sess_mask.text);
            return;
        case kActionV1Only:
            VPN_LOG_INFO_("set_spa_sessions(spa 2.0 failed, spa 1.0 success, and clear spa session): ver:%04x, rand:%s, sess:%s",
                          version, rand_mask.text, sess_mask.text);
            return;
        case kActionClear:
            // Refused and unanswered knocks keep what earlier knocks stored.
            VPN_LOG_INFO_("set_spa_sessions(spa 2.0 failed and clear spa success): ver:%04x, rand:%s, sess:%s",
                          version, rand_mask.text, sess_mask.text);
            return;
        default:
            break;
    }
    // Reached for a save alone. A missing host or a store without a free slot drops the session
    // silently.
    if (host == nullptr || index < 0) return;
    spa_session_record& r = g_spa_session[index];
    r.value.version = version;
    r.value.rand_value = rand_value;
    r.value.sess_value = sess_value;
    r.port = port;
    memset(r.host, 0, sizeof r.host);
    strncpy(r.host, host, sizeof r.host - 1);
    // Without a key the entry keeps the one it had.
    if (key != nullptr) copy_key(r, key);
    char host_port[300];
    char sess_hex[20];
    snprintf(host_port, sizeof host_port, "%s:%d", host, port);
    snprintf(sess_hex, sizeof sess_hex, "%llx", static_cast<unsigned long long>(sess_value));
    save_spa_info_to_reg(host_port, sess_hex);
    VPN_LOG_INFO_("set_spa_sessions(spa 2.0 success): ver:%04x, rand:%s, sess:%s", version,
                  rand_mask.text, sess_mask.text);
}

extern "C" void dovev_set_host_info(const char* host, int port) {
    openssl_init();
    save_l3vpn_host_info(host, port);
}

extern "C" void dovev_set_spa_sess_hex(spa_sess_value value) {
    int index = current_or_free();
    if (index < 0) return;
    spa_session_record& r = g_spa_session[index];
    if (is_empty(r)) create_for_current(r);
    r.value.version = value.version;
    r.value.rand_value = value.rand_value;
    r.value.sess_value = value.sess_value;
    // A caller may supply random value and session without a version; 0 would then be sent as the
    // version, so version 2 is filled in. An all-zero value stays as it is and still means no
    // session.
    if (r.value.version == 0 && r.value.rand_value != 0 && r.value.sess_value != 0) {
        VPN_LOG_INFO_("dovev_set_spa_sess_hex: spa version is 0, set version is 0x0102");
        r.value.version = kSpaVersion2;
    }
}

// May be called before there is a session: it creates the entry with zero values. The result is 0
// even when nothing was stored.
extern "C" int dovev_set_spa_sess_encrypt_key(const char* key, int /*len*/) {
    int index = current_or_free();
    if (index < 0 || key == nullptr) return 0;
    spa_session_record& r = g_spa_session[index];
    if (is_empty(r)) create_for_current(r);
    copy_key(r, key);
    return 0;
}

// Writes 28 digits; a terminating zero follows only if size is larger than that. Version 0x0102,
// random value 0x1a2b and session 5 give 0102, 00001a2b and 0000000000000005 in a row.
extern "C" int dovev_get_spa_sess(char* out, int size) {
    if (out == nullptr || size < kCookieDigits) {
        VPN_LOG_INFO_("dovev_get_spa_sess failed, the parameters are invalid, out_len:%d", size);
        return -1;
    }
    int index = get_spa_index_id();
    if (index < 0) return -1;
    memset(out, 0, static_cast<size_t>(size));
    const spa_session_record& r = g_spa_session[index];
    if (value_is_zero(r)) return -1;
    // The extra byte takes snprintf's terminator, which is not copied out.
    char text[kCookieDigits + 1];
    snprintf(text, sizeof text, "%04x%08x%016llx", r.value.version, r.value.rand_value,
             static_cast<unsigned long long>(r.value.sess_value));
    memcpy(out, text, kCookieDigits);
    return 0;
}

extern "C" spa_session_record* dovev_set_spa_sess_hex2(uint32_t rand_value, uint64_t sess_value,
                                                       uint16_t version) {
    int index = current_or_free();
    VPN_LOG_INFO_("dovev_set_spa_sess_hex2: the current spa info size is %d", get_spa_index_size());
    if (index < 0) return nullptr;
    spa_session_record& r = g_spa_session[index];
    r.value.rand_value = rand_value;
    r.value.sess_value = sess_value;
    r.value.version = version;
    // Points into the store itself, so a write through it changes the entry. A full store gives
    // null.
    return &r;
}

extern "C" spa_sess_value dovev_get_spa_sess_hex(void) {
    int index = get_spa_index_id();
    return g_spa_session[index < 0 ? 0 : index].value;
}

extern "C" int dovev_get_spa_sess_encrypt_key(char* out, int /*len*/) {
    int index = get_spa_index_id();
    // Copies the whole key field whatever length was passed, so `out` needs that much room.
    memcpy(out, g_spa_session[index < 0 ? 0 : index].key, sizeof g_spa_session[0].key);
    return 0;
}

extern "C" int dovev_get_spa_sess_encrypt(uint8_t* out, int size) {
    if (out == nullptr || size < kEncryptedLen) {
        VPN_LOG_INFO_("dovev_get_spa_sess_encrypt failed, the enc_len is %d", size);
        return -1;
    }
    if (value_is_zero(g_spa_session[0])) {
        VPN_LOG_INFO_("dovev_get_spa_sess_encrypt: g_spa_session size is 0, there is no spa sess.");
        return -1;
    }
    int index = get_spa_index_id();
    if (index < 0) return -1;
    // Encryption gets a copy, so the stored value cannot be altered through the pointer.
    spa_sess_value value = g_spa_session[index].value;
    uint8_t encrypted[kEncryptedLen * 2];
    // Room for twice the 16 bytes wanted goes in and the real length comes back. Less than 16 is
    // an error; anything beyond 16 is cut off.
    int len = sizeof encrypted;
    // A session that cannot be encrypted is not sent as if it were.
    if (spa_crypt_session(1, g_spa_session[index].key, encrypted, &len, &value) != SPA_SUCCESS ||
        len < kEncryptedLen)
        return -1;
    memset(out, 0, static_cast<size_t>(size));
    memcpy(out, encrypted, kEncryptedLen);
    return 0;
}

namespace {

// The marked ClientHello of every connect carries the session stored here.
struct marked_hello_source_filler {
    // Runs while static objects are constructed, so the hook is in place without any call to set
    // it up.
    marked_hello_source_filler() { g_marked_hello_spa_session = dovev_get_spa_sess_encrypt; }
} g_marked_hello_source_filler;

}  // namespace

// With a session, type 1 marks the field FE and other types FD. Without one, type 2 still succeeds
// with 32 bytes of FF, and other types return 0.
extern "C" int dovev_get_spa_sess_32Hex(int type, uint8_t* out, int size) {
    uint8_t encrypted[kEncryptedLen];
    uint8_t field[kSessionFieldLen];
    // Supplies the 15 leading FF bytes, and the entire field when no session is added.
    memset(field, 0xFF, sizeof field);
    if (dovev_get_spa_sess_encrypt(encrypted, sizeof encrypted) == 0) {
        if (type == 1) {
            VPN_LOG_INFO_("dovev_get_spa_sess_32Hex: spa only, FE");
            field[kMarkerFfLen] = 0xFE;
        } else {
            VPN_LOG_INFO_("dovev_get_spa_sess_32Hex: spa and FFFF, FD");
            field[kMarkerFfLen] = 0xFD;
        }
        memcpy(field + kMarkerFfLen + 1, encrypted, sizeof encrypted);
    } else if (type == 2) {
        VPN_LOG_INFO_("dovev_get_spa_sess_32Hex: FFFF only, FF");
    } else {
        VPN_LOG_ERROR_("dovev_get_spa_sess_32Hex: type is invaild, return 0");
        return 0;
    }
    // Too small or missing a buffer is passed over and still returns 1, so the caller must provide
    // 32 bytes.
    if (out != nullptr && size >= kSessionFieldLen) memcpy(out, field, sizeof field);
    return 1;
}

// Also forgets the current gateway, so lookups find nothing until dovev_set_host_info names one
// again. set_spa_session calls this when the store is full.
extern "C" void dovev_clear_spa_info(void) {
    memset(&g_spa_session[0], 0, sizeof g_spa_session[0]);
    g_vpn_viste_host[0] = '\0';
    g_vpn_viste_port = 0;
    clear_spa_info_to_reg();
    VPN_LOG_INFO_("dovev_clear_spa_info: clear current spa info finished.");
}
