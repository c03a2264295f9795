// The three start calls: they fill the global session context and launch the
// session thread.
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dovev_vpn.h"
#include "session_control.h"
#include "vpn_aaa.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_devid.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_session_engine.h"
#include "vpn_skf.h"
#include "vpn_spa.h"
#include "vpn_tunnel_data.h"
#include "vpn_util.h"

namespace {

constexpr char kFallbackId[] = "BFBFFBFB000101A1A1D4589C69D897A6D92A";
constexpr char kFallbackDevname[] = "BFBFFBFB000101A1ARM";
constexpr char kNoHostName[] = "DovevVPNClient";
constexpr unsigned kIdLen = 36;
constexpr unsigned kRandomDevnameLen = 19;
constexpr uint16_t kTunnelMtu = 1300;
constexpr int kHardwareIdMax = 255;
// Contains VPN_FLAG_KEEP_PREPARED because dovev_vpn_start3 writes the domain before
// start_locked(), which would otherwise wipe it.
constexpr unsigned kStart3Flags = VPN_FLAG_UTUN | VPN_FLAG_NO_FFFFF | VPN_FLAG_DAEMON_L3 |
                                  VPN_FLAG_KEEP_PREPARED;
constexpr int kDefaultSpeedTunnel = 10;
constexpr int kEncryptedSpeedTunnel = 1;
constexpr int kAllUdpDispatch = 3;

// The monitor record is copied below by the size of the global, so a smaller array in the start
// record would be read past its end.
static_assert(sizeof(skf_monitor_info) == sizeof(vpn_start_param::skf_monitor_info),
              "the start record carries a whole monitor record");

// Copies at most `limit` characters of a caller's text and terminates it; a
// null text leaves the field as it was.
template <size_t N>
void copy_text(char (&dst)[N], const char* src, size_t limit) {
    static_assert(N > 0);
    if (src == nullptr) return;
    // Leaves room for the terminator whatever limit the caller names: a 16-byte field with limit
    // 255 takes 15 characters. An empty text, unlike a null one, does empty the field.
    if (limit > N - 1) limit = N - 1;
    size_t n = strnlen(src, limit);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// A text field of the caller's start record, which need not be terminated.
template <size_t N>
std::string field_text(const char (&field)[N]) {
    // strnlen stops at the field's end, so a field filled to its last byte is read whole and no
    // further.
    return std::string(field, strnlen(field, N));
}

// Call under session_control::lock(). Both tests are needed: the handle is cleared before the
// thread's last events, while active() holds until the context is cleared. By the handle alone, a
// start could overwrite a context the ending thread still uses.
bool session_running() {
    return session_thread_handle(&g_l3vpn_data.sess) != 0 || session_control::active();
}

// Arguments of start_locked(). The pointers are borrowed and must stay valid until it returns. The
// three start calls fill this by position, so a field added or moved here must be added or moved
// in all of them.
struct start_args {
    const char* host;
    int port;
    const char* alias;
    const char* method;
    const char* user;
    const char* password;
    const char* password2;
    const char* password3;
    const char* cookie;
    const char* valid_string;
    const char* devid;
    const char* devname;
    const char* cert_file;
    const char* cert_password;
    const unsigned char* cert_data;
    int cert_data_len;
    const char* ca_cert_path;
    int speed_tunnel;
    int udp_encrypt;
    int dispatch_rule;
    int reconn_count;
    int reconn_time;
    const char* user_agent;
    unsigned int flags;
    vpn_event_cb callback;
};

// Takes the caller's name, else the machine's host name, else kNoHostName, so the field does not
// stay empty.
void fill_device_name(vpn_session& s, const char* devname) {
    if (devname != nullptr && devname[0] != '\0') {
        copy_text(s.devname, devname, 512);
        return;
    }
    memset(s.devname, 0, sizeof s.devname);
    // A host name that is too long may come back without a terminator, hence the shorter size and
    // the forced zero below.
    if (gethostname(s.devname, sizeof s.devname - 1) != 0) s.devname[0] = '\0';
    s.devname[sizeof s.devname - 1] = '\0';
    if (s.devname[0] == '\0') copy_text(s.devname, kNoHostName, 512);
}

// The fallbacks when no device id, client id or device name could be made.
void fill_missing_ids(vpn_session& s) {
    if (s.devid[0] == '\0') {
        get_random_str(s.devid, kIdLen + 1);
        if (s.devid[0] == '\0') copy_text(s.devid, kFallbackId, 255);
    }
    if (s.clientid[0] == '\0') {
        // Tries a UUID, then a random text, then the fixed id. A client id already taken from the
        // start record is kept, since this runs only for an empty field.
        if (generate_uuid(s.clientid, sizeof s.clientid) != 0 || s.clientid[0] == '\0')
            get_random_str(s.clientid, kIdLen + 1);
        if (s.clientid[0] == '\0') copy_text(s.clientid, kFallbackId, kIdLen);
    }
    if (s.devname[0] == '\0') {
        get_random_str(s.devname, kRandomDevnameLen + 1);
        if (s.devname[0] == '\0') copy_text(s.devname, kFallbackDevname, 512);
    }
}

// dovev_vpn_start under session_control::lock().
int start_locked(const start_args& a) {
    l3vpn_memory_info_clear();
    set_connect_thread_flag("SDKConnectThread2", 0);
    aaa_auth_input_cancel();
    init_once();
    g_disable_tls_1_3_flag = get_disable_tls_1_3_flag() == 1 ? 1 : 0;
    set_udp_tunnel_running_status(0);
    for (int path = 1; path <= 3; ++path) SetKeepaliveSettings(path, 0, 0);
    memset(&g_skfInfo, 0, sizeof g_skfInfo);
    OPENSSL_cleanse(&g_skf_using, sizeof g_skf_using);

    // Needed for dovev_vpn_start, which makes no check of its own; the other two calls have
    // already checked under the same lock.
    if (session_running()) {
        VPN_LOG_ERROR_("vpn thread is running, do nothing");
        return VPN_ERR_RUNNING;
    }

    g_l4vpn_is_running = (a.flags & VPN_FLAG_L4_ONLY) ? 1 : 0;
    // Layer-4-only and daemon starts keep the PIN of an earlier start; the others erase it here.
    if (!(a.flags & (VPN_FLAG_L4_ONLY | VPN_FLAG_DAEMON_L3)))
        OPENSSL_cleanse(g_mauth_pin, sizeof g_mauth_pin);
    // dovev_vpn_start2 and dovev_vpn_start3 fill the record beforehand and pass
    // VPN_FLAG_KEEP_PREPARED, as wiping it here would lose their values. Without the flag, a null
    // text argument ends up as an empty field.
    if (!(a.flags & VPN_FLAG_KEEP_PREPARED)) memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);

    l3vpn_data& d = g_l3vpn_data;
    vpn_session& s = d.sess;
    // The descriptors here and below are set to -1 because the zeroed record would otherwise name
    // descriptor 0.
    s.sock = -1;
    d.udp.udp_sock = -1;
    // Every start, not only the one from a record: the DTLS speed tunnel's MTU.
    d.tunnel_mtu = kTunnelMtu;
    d.tun_fd = -1;
    d.own_tun_fd = -1;
    s.login_stop = 0;
    s.udp_tunnel_failed = 0;
    s.acs_login = 0;
    d.ipsec_enable = (a.flags & VPN_FLAG_IPSEC) ? 1 : 0;
    // dovev_vpn_start3 relies on this: it stores its host as the domain and leaves the host empty.
    // A host given in the start record is kept.
    if (s.host[0] == '\0') copy_text(s.host, s.domain, 255);

    copy_text(s.alias, a.alias, 63);
    copy_text(s.method, a.method, 512);
    copy_text(s.user, a.user, 256);
    copy_text(s.password, a.password, 4096);
    copy_text(s.password2, a.password2, 4096);
    copy_text(s.password3, a.password3, 4096);
    copy_text(s.cert_file, a.cert_file, 255);
    copy_text(s.cert_password, a.cert_password, 255);
    copy_text(s.ca_cert_path, a.ca_cert_path, 255);
    copy_text(s.valid_string, a.valid_string, 1023);
    // For dovev_vpn_start3 this is the session text, which it passes in the cookie's place.
    copy_text(s.cookie, a.cookie, 4127);
    copy_text(s.user_agent, a.user_agent, 255);

    if (a.devid != nullptr && a.devid[0] != '\0') {
        copy_text(s.devid, a.devid, 255);
    } else {
        // Cleared first, so that an id that cannot be obtained shows as an empty field, which
        // fill_missing_ids() then fills.
        memset(s.devid, 0, sizeof s.devid);
        dovev_vpn_get_devid(s.devid, 255);
    }
    fill_device_name(s, a.devname);
    dovev_vpn_get_hardwareid(s.ext1, 255);
    s.ext1[sizeof s.ext1 - 1] = '\0';

    // The session thread outlives this call and the caller's buffer, so the record gets a heap
    // copy of its own. A null pointer or a length of zero or less means no certificate.
    if (a.cert_data_len > 0 && a.cert_data != nullptr) {
        auto* copy = static_cast<unsigned char*>(calloc(static_cast<size_t>(a.cert_data_len), 1));
        // Leaves before mark_started() and before the status changes, so a later start is not
        // refused because of this one.
        if (copy == nullptr) return VPN_ERR_NOMEM;
        memcpy(copy, a.cert_data, static_cast<size_t>(a.cert_data_len));
        s.cert_data = copy;
        s.cert_data_len = static_cast<uint32_t>(a.cert_data_len);
    }

    s.reconn_count = a.reconn_count;
    s.reconn_time = a.reconn_time;
    s.port = static_cast<uint32_t>(a.port);
    s.callback = a.callback;
    s.flags = a.flags;
    // Set before the thread exists, so that it cannot overwrite a status the thread has already
    // reported.
    __atomic_store_n(&s.status, static_cast<uint32_t>(VPN_STATUS_CONNECTING), __ATOMIC_RELEASE);
    copy_text(s.vyn_instance, "default", 255);
    // With no speed tunnel asked for, the encryption and dispatch arguments are ignored.
    if (a.speed_tunnel != 0) {
        d.udp.speed_tunnel = static_cast<uint32_t>(a.speed_tunnel);
        d.udp.udp_encrypt_req = static_cast<uint32_t>(a.udp_encrypt);
        d.udp.dispatch_rule = static_cast<uint32_t>(a.dispatch_rule);
    }
    // Has to follow the copying above, because it fills whichever ids are still empty.
    fill_missing_ids(s);
    // Drops entries queued by an earlier session before the new thread can find them.
    free_ssl_data_list();

    // Marked before the thread is created, and taken back if that fails, so there is no moment in
    // which a thread exists but active() is false.
    session_control::mark_started();
    // The thread gets the global record itself, not a copy, so the fields it relies on have to be
    // filled by now.
    if (thrd_create(&s.thread, l3vpn_tunnel_thread, &d) != OSAL_OK) {
        session_control::mark_start_failed();
        // A failed creation need not leave the handle at zero, and any other value would make
        // session_running() refuse later starts. With it at zero the status getter reports idle,
        // although the stored status is still connecting.
        set_session_thread_handle(&s, 0);
        VPN_LOG_ERROR_("create vpn thread failed.");
        return VPN_ERR_CREATE_THREAD;
    }
    return VPN_OK;
}

// The start record's fields that dovev_vpn_start does not take as arguments.
int prepare_from_record(const vpn_start_param& p) {
    // Writes straight into the global record, so it must run after clear_for_new_session(), and
    // the start that follows must carry VPN_FLAG_KEEP_PREPARED.
    vpn_session& s = g_l3vpn_data.sess;
    std::string session_id = field_text(p.session_id);
    if (!session_id.empty()) {
        copy_text(s.session_id, session_id.c_str(), 15);
        // Comes after the id is stored, since it is given the record and not the id.
        update_session_nav(&s);
    }
    std::string hardwareid = field_text(p.hardwareid);
    if (!hardwareid.empty()) {
        // Refused rather than cut, since a shortened id would be a different one: 255 characters
        // pass and 256 fail the whole start before a thread is made.
        if (hardwareid.size() > static_cast<size_t>(kHardwareIdMax)) {
            VPN_LOG_ERROR_("dovev_vpn_start2: the hardware id is longer than %d characters",
                           kHardwareIdMax);
            return VPN_ERR_PARAMETER;
        }
        copy_text(s.hardwareid, hardwareid.c_str(), 255);
    }
    std::string domain = field_text(p.domain);
    if (!domain.empty()) copy_text(s.domain, domain.c_str(), 255);
    std::string host = field_text(p.host);
    // A host stored here keeps start_locked() from falling back to the domain.
    if (!host.empty()) copy_text(s.host, host.c_str(), 255);
    s.reconn_resolve_mode = p.reconn_resolve_mode;
    s.reconn_interval = static_cast<int32_t>(p.reconn_interval);
    s.server_type = p.server_type;
    // Goes through field_text() because copy_text() expects a terminated text and the record's
    // field may have no terminator.
    copy_text(s.role_data, field_text(p.role_data).c_str(), 2047);
    copy_text(s.mauth_username, field_text(p.mauth_username).c_str(), 255);
    copy_text(s.mauth_log_path, field_text(p.mauth_log_path).c_str(), 259);
    copy_text(s.sitename, field_text(p.sitename).c_str(), 255);
    // The layer-4 and layer-3 daemons have separate monitor records, so a start with one flag
    // leaves the other's record alone.
    if (p.flags & VPN_FLAG_L4_ONLY)
        memcpy(&g_skf_monitor_info_l4vpn, p.skf_monitor_info, sizeof g_skf_monitor_info_l4vpn);
    if (p.flags & VPN_FLAG_DAEMON_L3)
        memcpy(&g_skf_monitor_info_l3vpn, p.skf_monitor_info, sizeof g_skf_monitor_info_l3vpn);
    // Left to starts with neither flag, and skipped when g_zt_info is already marked, so
    // information set earlier is not reset.
    if (!(p.flags & (VPN_FLAG_L4_ONLY | VPN_FLAG_DAEMON_L3)) && g_zt_info.flag == 0)
        InitZeroTrustInfo();
    // The first entry decides for the whole set: if it is 0, the others are ignored even when they
    // are not.
    if (p.conn_timeouts[0] != 0) memcpy(s.conn_timeouts, p.conn_timeouts, sizeof s.conn_timeouts);
    s.reconn_options = p.reconn_options;
    s.cached_conn_timeout = p.cached_conn_timeout;
    // An id given here is kept by fill_missing_ids(), which would otherwise make a new one.
    if (p.clientid[0] != '\0') copy_text(s.clientid, field_text(p.clientid).c_str(), kIdLen);
    g_l3vpn_data.tunnel_mtu = kTunnelMtu;
    std::string customer1 = field_text(p.customer1);
    // A text too long for the field is dropped whole, not cut like the fields above.
    if (customer1.size() < sizeof s.customer1) copy_text(s.customer1, customer1.c_str(), 1023);
    return VPN_OK;
}

// Call under session_control::lock() and after session_running() said no: it wipes the record a
// running thread works on, including its socket number and pointers.
void clear_for_new_session(int ssl_protocol) {
    g_current_ssl_proto = ssl_protocol;
    memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
    g_l3vpn_data.sess.reconn_now = 0;
}

}  // namespace

extern "C" {

int dovev_vpn_start(const char* host, int port, const char* alias, const char* method,
                    const char* user, const char* password, const char* password2,
                    const char* password3, const char* cookie, const char* valid_string,
                    const char* devid, const char* devname, const char* cert_file,
                    const char* cert_password, const unsigned char* cert_data, int cert_data_len,
                    const char* ca_cert_path, int speed_tunnel, int udp_encrypt,
                    int dispatch_rule, int reconn_count, int reconn_time, const char* user_agent,
                    unsigned int flags, vpn_event_cb callback) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&] {
        // Filled by position, in the order start_args declares.
        start_args a{host,          port,          alias,        method,       user,
                     password,      password2,     password3,    cookie,       valid_string,
                     devid,         devname,       cert_file,    cert_password, cert_data,
                     cert_data_len, ca_cert_path,  speed_tunnel, udp_encrypt,  dispatch_rule,
                     reconn_count,  reconn_time,   user_agent,   flags,        callback};
        // Held through the whole start, so a stop or a second start sees either no session or a
        // fully prepared one.
        mtx_guard hold(session_control::lock());
        return start_locked(a);
    });
}

// Fills the global record from the fields dovev_vpn_start has no arguments for, then passes the
// rest on to start_locked(), all under one hold of the lock.
int dovev_vpn_start2(vpn_start_param p) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        __atomic_store_n(&g_reconnectManually, 0, __ATOMIC_RELAXED);
        g_client_peer_cert_rsa_flag = 0;
        g_client_peer_cert_sm2_flag = 0;
        std::string sitename = field_text(p.sitename);
        VPN_LOG_INFO_("dovev_vpn_start2: sitename [%s]", sitename.c_str());
        init_once();
        mtx_guard hold(session_control::lock());
        // Has to come before clear_for_new_session(); the check in start_locked() would run after
        // a live session's record had been wiped.
        if (session_running()) {
            VPN_LOG_ERROR_("vpn thread is running, do nothing");
            return VPN_ERR_RUNNING;
        }
        clear_for_new_session(static_cast<int>(p.ssl_protocol));
        int rc = prepare_from_record(p);
        if (rc != VPN_OK) return rc;

        int cert_len = static_cast<int>(p.cert_data_len);
        // The length comes from the caller and may exceed the array; cutting it keeps the copy in
        // start_locked() inside p.cert_data.
        if (p.cert_data_len > sizeof p.cert_data) {
            VPN_LOG_WARNING_("dovev_vpn_start2: certificate length %u cut to %u",
                             p.cert_data_len, static_cast<unsigned>(sizeof p.cert_data));
            cert_len = static_cast<int>(sizeof p.cert_data);
        }
        // These strings own the terminated texts that the pointers in the arguments below refer
        // to, so they must live until start_locked() has returned.
        std::string host = field_text(p.host), alias = field_text(p.alias),
                    method = field_text(p.method), user = field_text(p.user),
                    password = field_text(p.password), password2 = field_text(p.password2),
                    password3 = field_text(p.password3), cookie = field_text(p.cookie),
                    valid = field_text(p.valid_string), devid = field_text(p.devid),
                    devname = field_text(p.devname), cert_file = field_text(p.cert_file),
                    cert_password = field_text(p.cert_password),
                    ca_path = field_text(p.ca_cert_path), user_agent = field_text(p.user_agent);
        // Encryption and dispatch are fixed here, not taken from the record.
        // VPN_FLAG_KEEP_PREPARED is added to the caller's flags so that start_locked() does not
        // wipe what was just prepared.
        start_args a{host.c_str(),
                     static_cast<int>(p.port),
                     alias.c_str(),
                     method.c_str(),
                     user.c_str(),
                     password.c_str(),
                     password2.c_str(),
                     password3.c_str(),
                     cookie.c_str(),
                     valid.c_str(),
                     devid.c_str(),
                     devname.c_str(),
                     cert_file.c_str(),
                     cert_password.c_str(),
                     p.cert_data,
                     cert_len,
                     ca_path.c_str(),
                     p.speed_tunnel,
                     kEncryptedSpeedTunnel,
                     kAllUdpDispatch,
                     static_cast<int>(p.reconn_count),
                     static_cast<int>(p.reconn_time),
                     user_agent.c_str(),
                     p.flags | VPN_FLAG_KEEP_PREPARED,
                     p.callback};
        rc = start_locked(a);
        // The session holds its own copies by now. These are wiped whether or not the start
        // succeeded, with a call the compiler will not drop as a plain memset before destruction
        // might be.
        OPENSSL_cleanse(password.data(), password.size());
        OPENSSL_cleanse(password2.data(), password2.size());
        OPENSSL_cleanse(password3.data(), password3.size());
        OPENSSL_cleanse(cert_password.data(), cert_password.size());
        return rc;
    });
}

// Starts from an existing session text instead of a login name and password: the text becomes the
// cookie, and the login fields stay empty.
int dovev_vpn_start3(const char* session, const char* host, const char* ip, int vpn_port,
                     int spa_port, const char* spa_user, const char* spa_password,
                     const char* spa_share_key, int ssl_protocol, vpn_event_cb callback) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        (void)spa_password;
        // The session text serves as the cookie below, so it and the share key are written to the
        // log in masked form.
        VPN_LOG_INFO_("dovev_vpn_start3: session %s, host [%s], ip [%s], vpn port %d, spa port %d, spa user [%s], spa key %s, ssl protocol %d",
                      mask_secret(session).text, host ? host : "", ip ? ip : "", vpn_port,
                      spa_port, spa_user ? spa_user : "", mask_secret(spa_share_key).text,
                      ssl_protocol);
        __atomic_store_n(&g_reconnectManually, 0, __ATOMIC_RELAXED);
        g_client_peer_cert_rsa_flag = 0;
        g_client_peer_cert_sm2_flag = 0;
        init_once();
        mtx_guard hold(session_control::lock());
        if (session_running()) {
            VPN_LOG_ERROR_("vpn thread is running, do nothing");
            return VPN_ERR_RUNNING;
        }
        clear_for_new_session(ssl_protocol);
        // Stored after the clearing, which would erase it, and as the domain: start_locked()
        // copies it to the empty host.
        copy_text(g_l3vpn_data.sess.domain, host, 255);
        // By position, session stands in the cookie's place. The empty device id and name make
        // start_locked() find its own, and the null certificate with length 0 means none is
        // copied.
        start_args a{host,    vpn_port, "", "", "",      "", "", "", session, "", "", "", "",
                     "",      nullptr,  0,  "", kDefaultSpeedTunnel, kEncryptedSpeedTunnel,
                     kAllUdpDispatch, 0, GetTervoxReconnTime(), "", kStart3Flags, callback};
        return start_locked(a);
    });
}

}  // extern "C"
