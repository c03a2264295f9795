// The session thread: one start pass (valid string, connect, mobile
// authentication, login, after-login steps, tunnel), the reconnect series
// when the tunnel breaks, and the end with its events, logout and teardown.
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "dovev_vpn.h"
#include "platform/clock.h"
#include "session_control.h"
#include "vpn_aaa.h"
#include "vpn_cert.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_globals.h"
#include "vpn_l4vpn.h"
#include "vpn_local_queries.h"
#include "vpn_log.h"
#include "vpn_portal.h"
#include "vpn_proxy.h"
#include "vpn_session_engine.h"
#include "vpn_spa.h"
#include "vpn_tunnel_data.h"
#include "vpn_util.h"
#include "platform/paths.h"

namespace {

// Size passed to login_vpn_server along with g_chNetauthToken; that buffer has to hold at least
// this many bytes.
constexpr int kTokenLen = 256;
// Stands in for a count of 0 when the session has a time limit, so that time alone ends the
// series.
constexpr int kUnlimitedReconnects = 0x7FFFFFFF;
constexpr int kDefaultReconnInterval = 10;
// Longest PIN in characters. The terminator goes after it, so a PIN of 255 characters needs a
// buffer of 256.
constexpr int kPinMax = 255;
constexpr size_t kSessionFlagLineMax = 36;
constexpr char kSessionFlagDone[] = "getCSSession=true";
constexpr char kMauthProtocol[] = "sm2";
constexpr char kMauthAppId[] = "APP_qelmor";
constexpr char kWireGuardUser[] = "dovev_wg_tunnel";

// The application's answer to the update event that the login hands back.
constexpr int kLoginWillUpdate = 95;

// State of one run of the session thread, kept across start passes and reconnect tries. It lives
// on the stack of l3vpn_tunnel_thread and is handed down by reference, so it needs no lock; the
// record behind vpn is shared and does.
struct thread_run {
    l3vpn_data* vpn;
    vpn_session* sess;
    uint32_t connected = 0;
    // Filled by parse_valid_string and cleared by reconnect once a tunnel has come up. If it is
    // still 1 at the end, finish skips the logout and may report the session as still connected.
    int l4_connected = 0;
    int wg_switched = 0;
    int attempts = 0;
    int64_t start_time = 0;
    // Virtual address of the tunnel that broke, put back into the configuration before the tunnel
    // of a later try starts.
    uint32_t saved_vip = 0;
    uint32_t snapshot[5] = {};
    int logged_off = 0;
    int killed = 0;
    // Result of the last step or tunnel. It decides between another pass, a reconnect and the way
    // finish ends, while sess->error is what the application gets to see.
    int ret = 0;
};

// Either mark is enough: stop_session sets both, but shutdown_l3vpn_sock marks just the record.
bool stopping(const vpn_session* s) {
    return vpn_session_stopping(s) || session_control::stop_requested();
}

// The release store pairs with the acquire load in status_of. dovev_vpn_set_status writes the same
// field from outside this thread, so plain access would be a data race.
void set_status(vpn_session* s, uint32_t status) {
    __atomic_store_n(&s->status, status, __ATOMIC_RELEASE);
}

uint32_t status_of(const vpn_session* s) { return __atomic_load_n(&s->status, __ATOMIC_ACQUIRE); }

// For events without user name or data. The result is the application's answer; after
// VPN_CB_CONNECTED the callers store a nonzero answer as the session's error.
int raise_event(vpn_session* s, int code, int error = 0) {
    return vpncallback(s, code, error, nullptr, 0, nullptr, nullptr);
}

// A checked step: a stop ends the pass with 41, a failure with its code.
bool checked(thread_run& t, int r) {
    // The stop is tested before r because a stop shuts the sockets down and so makes the running
    // step fail. Tested the other way round, the application would be told of a connection error
    // instead of the interruption.
    if (stopping(t.sess)) {
        t.sess->error = VPN_ERR_INTERRUPTED;
        t.ret = VPN_ERR_INTERRUPTED;
        return false;
    }
    if (r != VPN_OK) {
        t.sess->error = r;
        t.ret = r;
        return false;
    }
    return true;
}

// For places where a failed step does not end the work, as in the reconnect loop: only a stop is
// recorded, and error and ret stay as they are otherwise.
bool stop_test(thread_run& t) {
    if (!stopping(t.sess)) return false;
    t.sess->error = VPN_ERR_INTERRUPTED;
    t.ret = VPN_ERR_INTERRUPTED;
    return true;
}

// A new connect on the same record frees the old connection first.
int connect_anew(vpn_session* s) {
    release_gateway_connection(s);
    return ssl_connect_try_all_methods(s);
}

// The client-security session file: "getCSSession=true" means the
// application only wanted the client-security session.
bool client_security_session_only() {
    std::string path = tervox_state_file("csSessionFlag");
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        VPN_LOG_WARNING_("failed to open %s.", path.c_str());
        return false;
    }
    char line[kSessionFlagLineMax + 1] = "";
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // The match is exact and fgets keeps a line feed, so the text counts only when no line feed
    // follows it. An empty file leaves got false.
    return got && strcmp(line, kSessionFlagDone) == 0;
}

// Mobile authentication before the connect; false ends the pass.
bool run_mobile_auth(thread_run& t) {
    vpn_session* s = t.sess;
    // A PIN entered earlier is used again, so a further pass does not ask the application a second
    // time.
    if (g_mauth_pin[0] != '\0') {
        memcpy(s->mauth_pin, g_mauth_pin, sizeof s->mauth_pin);
        // The copy takes the full buffer size whether or not it holds a terminator, so the last
        // byte is forced to zero.
        s->mauth_pin[sizeof s->mauth_pin - 1] = '\0';
    } else {
        OPENSSL_cleanse(g_mauth_pin, sizeof g_mauth_pin);
        // Goes in as the room available and is read back as the length of the PIN.
        int pin_len = kPinMax;
        int r = vpncallback(s, VPN_CB_MAUTH_PIN, 0, s->mauth_username, kPinMax, s->mauth_pin,
                            &pin_len);
        // Has to come before the length is used as an index below: 255 puts the terminator into
        // the last of 256 bytes, while -1 or 256 would write outside them.
        if (pin_len < 0 || pin_len > kPinMax) {
            VPN_LOG_ERROR_("do mauth certificate pin code input: invalid pin length!");
            // The session must not end with an unchanged, possibly 0, error.
            s->error = VPN_ERR_PARAMETER;
            t.ret = VPN_ERR_PARAMETER;
            return false;
        }
        s->mauth_pin[pin_len] = '\0';
        memcpy(g_mauth_pin, s->mauth_pin, sizeof g_mauth_pin);
        if (!checked(t, r)) return false;
    }
    mauth_param p;
    memset(&p, 0, sizeof p);
    snprintf(p.username, sizeof p.username, "%s", s->mauth_username);
    snprintf(p.host, sizeof p.host, "%s", s->host);
    p.port = s->port;
    snprintf(p.protocol, sizeof p.protocol, "%s", kMauthProtocol);
    // The application id goes with its secret; without an installed secret
    // neither is given.
    if (mauth_app_secret(p.secret_key, sizeof p.secret_key))
        snprintf(p.appid, sizeof p.appid, "%s", kMauthAppId);
    snprintf(p.pin, sizeof p.pin, "%s", s->mauth_pin);
    snprintf(p.log_path, sizeof p.log_path, "%s", s->mauth_log_path);
    snprintf(p.imei, sizeof p.imei, "%s", s->devid);
    snprintf(p.sitename, sizeof p.sitename, "%s", s->sitename);
    int r = mauth_load(p);
    // The parameters hold the PIN and the secret, so they are wiped right after the load, before
    // its result is looked at.
    OPENSSL_cleanse(&p, sizeof p);
    // A failed load does not end the pass. The connect that follows runs without mobile
    // authentication, and the emptied user name is what start_pass tests before it calls this
    // function.
    if (r != 0) {
        VPN_LOG_WARNING_("mauth load failed, use normal ssl connect.");
        mauth_free(0);
        memset(s->mauth_username, 0, sizeof s->mauth_username);
    } else {
        VPN_LOG_INFO_("mauth load success.");
    }
    return true;
}

// Portal settings, bookmarks and applications (flag 0x40): false when the
// applications could not be read, which skips the remote-desktop step.
bool run_portal_steps(vpn_session* s) {
    portal_settings ps;
    memset(&ps, 0, sizeof ps);
    // Tells "not given" from a real 0. If the settings call leaves it alone, settings[3] ends up
    // as 0xFFFFFFFF through the cast below.
    ps.autolaunch = -1;
    get_settings_brisquel(s, &ps);
    if (ps.show_bookmark == 1) get_bookmark_list(s);
    s->settings[0] = ps.show_bookmark;
    s->settings[1] = ps.cs_postlogin_enable;
    s->settings[2] = ps.cs_postlogin_interval;
    s->settings[3] = static_cast<uint32_t>(ps.autolaunch);
    // An empty text leaves the earlier value in the record. The precision caps the copy at 4095
    // characters, which with the terminator makes 4096 bytes.
    if (ps.autolaunch_url[0] != '\0')
        snprintf(s->autolaunch_url, sizeof s->autolaunch_url, "%.4095s", ps.autolaunch_url);
    if (ps.welcome_tips[0] != '\0')
        snprintf(s->welcome_tips, sizeof s->welcome_tips, "%.1023s", ps.welcome_tips);
    int r = get_user_apps(s, 64);
    if (r != VPN_OK) {
        VPN_LOG_WARNING_("start vpn_tunnel: get user resource failed, ret=%d", r);
        return false;
    }
    return true;
}

// The remote-desktop step (flag 0x400): its instance and applications, on a
// new connection when a request broke the old one.
int run_remote_desktop_steps(vpn_session* s) {
    s->flags |= VPN_FLAG_NO_FFFFF;
    int r = get_vyn_instance(s);
    // A failed request does not fail the step; the result is then that of the new connect, and the
    // applications are not asked for.
    if (r != VPN_OK) return connect_anew(s);
    r = get_user_apps(s, 256);
    if (r != VPN_OK) return connect_anew(s);
    return VPN_OK;
}

// What an earlier login left in the logged-in copy.
void take_over_from_current_session(vpn_session* s) {
    mtx_guard hold(session_control::lock());
    const vpn_session& cur = current_session;
    // Only passwords that are not empty are taken, so a missing one does not erase what this start
    // was given. A second pass after the WireGuard switch finds here what the first pass copied
    // after its login.
    if (cur.password[0] != '\0') memcpy(s->password, cur.password, sizeof s->password);
    if (cur.password2[0] != '\0') memcpy(s->password2, cur.password2, sizeof s->password2);
    if (cur.password3[0] != '\0') memcpy(s->password3, cur.password3, sizeof s->password3);
    memset(s->server_version, 0, sizeof s->server_version);
    snprintf(s->server_version, sizeof s->server_version, "%.259s", cur.server_version);
    s->sandbox_enable = cur.sandbox_enable > 0 ? cur.sandbox_enable : 0;
}

// tunnel_ran means that vpn_tunnel was called, whether or not the tunnel came up, and leaves the
// choice of a reconnect to the caller. to_end goes straight to finish, so a failed connect or
// login in a start pass is not retried.
enum class pass_end { tunnel_ran, to_end };

pass_end start_pass(thread_run& t) {
    vpn_session* s = t.sess;
    if (s->cookie[0] == '\0') {
        VPN_LOG_INFO_("vpn tunnel thread start do authentication, set thread flag.");
        set_connect_thread_flag("SDKConnectThread2", 1);
    }
    thrd_set_name("vpn tunnel thread");
    {
        // A stop that came before this thread ran is not lost.
        mtx_guard hold(session_control::lock());
        __atomic_store_n(&s->manually_stop, session_control::stop_requested() ? 1u : 0u,
                         __ATOMIC_RELEASE);
        s->udp_tunnel_failed = 0;
        s->acs_login = 0;
        g_iconnectweb = 0;
        // Done under the lock because stop_session wipes valid_string under the same lock; without
        // it the string could vanish halfway through the parse.
        parse_valid_string(s, &t.l4_connected);
    }
    set_sig_handler();
    openssl_init();
    take_over_from_current_session(s);

    set_status(s, VPN_STATUS_CONNECTING);
    raise_event(s, VPN_CB_CONNECTING);

    if (s->cert_file[0] != '\0' || s->cert_data_len > 0) parse_session_cert_file(s);
    // With an HTTP proxy the host is not resolved here. Otherwise an unknown host gets a second
    // try in mode 1, while other errors end the pass at once.
    if (dovev_vpn_get_proxy(nullptr, nullptr) != PROXY_TYPE_HTTP) {
        int r = set_host_ip(s, 0);
        if (r == VPN_ERR_UNKNOWN_HOST) r = set_host_ip(s, 1);
        if (!checked(t, r)) return pass_end::to_end;
    }
    // Local addresses as they are before the connect, at most five. reconnect hands them to
    // update_reconn_step, and the zeroing keeps old entries out of unused slots.
    if (s->reconn_options & 0x2) {
        memset(t.snapshot, 0, sizeof t.snapshot);
        get_local_address(t.snapshot, 5);
    }
    if (s->mauth_username[0] != '\0' && !run_mobile_auth(t)) return pass_end::to_end;
    if (!checked(t, ssl_connect_try_all_methods(s))) return pass_end::to_end;

    int r = login_vpn_server(s, g_chNetauthToken, kTokenLen);
    // Stored before any check, because the exits for an update and for no method left bypass
    // checked(), and finish picks its short path by this value.
    t.ret = r;
    if (r == kLoginWillUpdate) {
        VPN_LOG_INFO_("client will auto update, go to cleanup!");
        return pass_end::to_end;
    }
    if (r == AAA_ERR_NO_METHOD_LEFT) return pass_end::to_end;
    // Asked before the login result is checked, so when the file holds the text the pass ends here
    // even after a failed login, with the login's result in t.ret.
    if (client_security_session_only()) {
        VPN_LOG_INFO_("client get clientsecurity session finish, go to cleanup!");
        return pass_end::to_end;
    }
    if (!checked(t, r)) return pass_end::to_end;

    {
        mtx_guard hold(session_control::lock());
        // From here on a stop finds the logged-in connection through current_session. The copy is
        // made under the lock so that no stop sees half a record.
        copy_session_record(&current_session, s);
    }
    g_iConnectWithoutVXMode = (s->flags & VPN_FLAG_REMOTE_DESKTOP) ? 0 : 1;
    if (dovev_vpn_is_zero_trust() == 1) post_csrule_login(s);
    // Stays true when the portal steps are not asked for, so the remote-desktop step does not
    // depend on that flag.
    bool apps_read = true;
    if (s->flags & VPN_FLAG_PORTAL_65200) apps_read = run_portal_steps(s);
    if (apps_read && (s->flags & VPN_FLAG_REMOTE_DESKTOP)) {
        if (!checked(t, run_remote_desktop_steps(s))) return pass_end::to_end;
    }
    if (!(s->flags & (VPN_FLAG_DAEMON_L3 | VPN_FLAG_L4_SESSION))) {
        sandbox_info info;
        memset(&info, 0, sizeof info);
        info.sandbox_enable = s->sandbox_enable;
        memcpy(info.access_token, g_chNetauthToken, sizeof info.access_token);
        do_sandbox_check(s, &info);
        // The structure holds a copy of the net-auth token, so it is wiped once the check has used
        // it.
        OPENSSL_cleanse(&info, sizeof info);
        if (s->client_update_oem_on == AAA_ERR_CLIENT_UPGRADE)
            do_client_update_check(s, AAA_ERR_CLIENT_UPGRADE);
        if (s->spa_sync_pass_on) do_spa_sync_pass_check(s);
    }
    // Authentication without a tunnel. Setting the connected status makes finish report a later
    // end as a disconnect, not as a failed connection.
    if (s->flags & VPN_FLAG_AUTH_ONLY) {
        set_status(s, VPN_STATUS_CONNECTED);
        s->error = VPN_OK;
        int answer = raise_event(s, VPN_CB_CONNECTED);
        if (answer != 0) s->error = answer;
        return pass_end::to_end;
    }
    // The value becomes 1 when the user name contains the WireGuard name, 2 on a pass after the
    // switch whatever the name is, and 0 otherwise.
    int wg = strstr(s->user, kWireGuardUser) != nullptr ? 1 : 0;
    if (t.wg_switched == 1) wg = 2;
    __atomic_store_n(&g_wg_running, wg, __ATOMIC_RELAXED);
    SetSSTPRedirectToVNICFlag(0);
    t.ret = vpn_tunnel(t.vpn, &t.connected);
    VPN_LOG_INFO_("vpn_tunnel break: ret:%d, error:%d, connected:%d", t.ret, s->error,
                  static_cast<int>(t.connected));
    return pass_end::tunnel_ran;
}

// Results after which the session itself is gone. The reconnect loop does not log in again, so
// further tries with the same cookie would be pointless.
bool ends_session(int ret) {
    return ret == VPN_ERR_SESSION_INVALID || ret == VPN_ERR_SESSION_TIMEOUT ||
           ret == VPN_ERR_LOGGED_ELSEWHERE;
}

// Also called after a try whose tunnel came up, so both limits count from the last working tunnel.
// Step 1 means the next try uses the cached server address.
void reset_series(thread_run& t) {
    t.attempts = 0;
    t.start_time = platform_monotonic_ms() / 1000;
    t.sess->reconn_fail_index = 0;
    t.sess->reconn_step = 1;
}

// After a tunnel broke: no reconnect, or a series of tries within the
// session's limits. Returns when the thread goes to its end.
void reconnect(thread_run& t) {
    vpn_session* s = t.sess;
    // Once the full tunnel has been up, finish must not treat its loss as a session that stays
    // connected on layer 4.
    if (t.connected == 1) t.l4_connected = 0;
    t.killed = is_l4vpn_session_killed();
    // A first tunnel that did not come up is not retried either: the series exists to bring back a
    // connection that once worked.
    if (t.connected == 0 || ends_session(t.ret) || t.ret == VPN_ERR_TUN_DOWN || t.killed == 1) {
        VPN_LOG_ERROR_("disconnect vpn tunnel, step out reconnection");
        dovev_delete_netauth_token();
        return;
    }
    if (stop_test(t)) return;

    // With a count of 0 and a time of 60 the loop is bounded by the 60 seconds. With both at 0 it
    // does not run at all, since 0 < 0 is false.
    if (s->reconn_count == 0 && s->reconn_time > 0) s->reconn_count = kUnlimitedReconnects;
    reset_series(t);
    update_reconn_step(s, t.snapshot);
    // Taken before the loop, whose first step tears the tunnel state down.
    t.saved_vip = t.vpn->config.virtual_ip;
    VPN_LOG_INFO_("l3vpn reconnect interval [%d].",
                  s->reconn_interval > 0 ? s->reconn_interval : kDefaultReconnInterval);
    if (s->error == VPN_ERR_WIREGUARD_UNAVAILABLE)
        VPN_LOG_INFO_("received the sess.error is ERR_WG_TUNNEL_SWITCH, reconnect VPN");

    // attempts counts failures since the last working tunnel, not tries over the whole run.
    while (!stopping(s) && t.attempts < s->reconn_count) {
        l3vpn_destroy(t.vpn, 1);
        int64_t series_s = platform_monotonic_ms() / 1000 - t.start_time;
        // Whole seconds, and the limit itself still passes: with 300, a try starts at 300 seconds
        // but not at 301.
        if (s->reconn_time > 0 && series_s > s->reconn_time) break;
        VPN_LOG_INFO_("reconnect attempt [%d], error:%d", t.attempts + 1, s->error);
        raise_event(s, VPN_CB_RECONNECT_ATTEMPT);
        // Raised once per series, while the attempt event above comes with every try. reset_series
        // puts attempts back to 0, so a later break announces itself again.
        if (t.attempts == 0) {
            set_status(s, VPN_STATUS_RECONNECTING);
            s->reconn_now = 1;
            raise_event(s, VPN_CB_RECONNECTING);
        }
        session_control::pause_unless_stopped(session_timing_settings().reconnect_pause_ms);
        if (stop_test(t)) return;
        update_reconn_step(s, t.snapshot);
        // Step 2 resolves the host again. A failed lookup counts as a try and goes back to the
        // top, where the limits and the pause apply.
        if (s->reconn_step == 2) {
            VPN_LOG_INFO_("reconnect new ip of vpn server");
            if (set_host_ip(s, s->reconn_resolve_mode) != VPN_OK) {
                VPN_LOG_WARNING_("reconnecting: failed to get ip of [%s]", s->host);
                ++t.attempts;
                if (stop_test(t)) return;
                continue;
            }
        } else {
            VPN_LOG_INFO_("reconnect cache ip of vpn server");
        }
        // Renewed only after update_reconn_step has been given the old addresses; earlier, it
        // would see the new ones instead of those from the previous connect.
        if (s->reconn_options & 0x2) {
            memset(t.snapshot, 0, sizeof t.snapshot);
            get_local_address(t.snapshot, 5);
        }
        if (stop_test(t)) return;
        int r = ssl_connect_try_all_methods(s);
        if (stop_test(t)) return;
        if (r == VPN_OK) {
            if (t.saved_vip != 0) t.vpn->config.virtual_ip = t.saved_vip;
            // Only this try's tunnel counts as having come up.
            t.connected = 0;
            t.ret = vpn_tunnel(t.vpn, &t.connected);
        } else {
            t.connected = 0;
            t.ret = r;
        }
        if (t.connected) {
            reset_series(t);
        } else {
            ++t.attempts;
            // A failed try with the cached address moves on to step 2 with the index at 0.
            // Timeouts in step 2 then raise the index by one each, up to 10, where it stays.
            if (s->reconn_step == 1) {
                s->reconn_step = 2;
                s->reconn_fail_index = 0;
            } else if (t.ret == VPN_ERR_CONNECT_TIMEOUT && s->reconn_fail_index < 10) {
                ++s->reconn_fail_index;
            }
        }
        if (ends_session(t.ret)) {
            // With an empty cookie finish skips the logout, which would be for a session that no
            // longer exists.
            memset(s->cookie, 0, sizeof s->cookie);
            VPN_LOG_ERROR_("start vpn tunnel failed during reconnection");
            return;
        }
        if (stop_test(t)) return;
    }
}

// Nothing joins the thread after this, so its resources are released at its exit. stop_session
// waits through session_control instead of joining this handle.
void detach_thread(vpn_session* s) {
    thrd_t self = session_thread_handle(s);
    if (self != 0) thrd_detach(self);
    set_session_thread_handle(s, 0);
}

bool logout_spared() {
    return GetSSTPSessionReuseFlag() == 1 &&
           (GetSSTPDialFailedFlag() == 1 || GetStopRemainSessionFlag() == 1);
}

// Ends the run in a fixed order: events and logout while the record is intact, then teardown,
// wiping, and mark_ended last. Both ways out call mark_ended, because stop_session waits for it.
int finish(thread_run& t) {
    vpn_session* s = t.sess;
    VPN_LOG_INFO_("l3vpn will stop, error [%d], ret:%d, status:%d", s->error, t.ret,
                  static_cast<int>(status_of(s)));
    // No login method is left: this end raises no events, does no logout and leaves the record
    // unwiped.
    if (t.ret == AAA_ERR_NO_METHOD_LEFT) {
        set_status(s, VPN_STATUS_IDLE);
        l3vpn_destroy(t.vpn, 0);
        detach_thread(s);
        mtx_guard hold(session_control::lock());
        session_control::mark_ended();
        return AAA_ERR_NO_METHOD_LEFT;
    }
    // Has to be read before the status is overwritten below. Anything but connecting, such as
    // reconnecting, means that the application gets a disconnect and not a failed connection.
    bool app_connected = status_of(s) != VPN_STATUS_CONNECTING;
    bool l4_stays = t.l4_connected == 1 && g_l4vpn_is_running == 0;
    if (l4_stays) {
        VPN_LOG_INFO_("connect l4 successfully but connect l3 failed, still stay connected status.");
        set_status(s, VPN_STATUS_VX_CONNECTED);
        int answer = raise_event(s, VPN_CB_CONNECTED, s->error);
        if (answer != 0) s->error = answer;
    } else {
        set_status(s, VPN_STATUS_DISCONNECTING);
        raise_event(s, VPN_CB_DISCONNECTING);
    }

    // The session also survives when either the session's own flags or those given to
    // dovev_vpn_stop2 ask to keep it, when it was killed, or when logout_spared() says so.
    if ((g_iconnectweb == 1 && !app_connected) || t.l4_connected == 1) {
        VPN_LOG_INFO_("web connect failed or stay connected, skip logout.");
    } else if (s->cookie[0] != '\0' && !(s->flags & VPN_FLAG_KEEP_SESSION) &&
               !(s->stop_flags & VPN_FLAG_KEEP_SESSION) && t.killed != 1 && !logout_spared()) {
        VPN_LOG_INFO_("tunnel is abnormal, logoff session");
        // Event 33 tells of a session logged off: not when none was logged in.
        if (dovev_vpn_logout() != VPN_ERR_SESSION_INVALID) t.logged_off = 1;
    }
    free_ssl_data_list();
    l4vpn_listen_cleanup();

    if (!l4_stays) {
        // For these two results the reason is in the return value, so it replaces whatever error
        // the record held.
        if (t.ret == VPN_ERR_SSL_CONNECT || t.ret == VPN_ERR_CONNECT_TIMEOUT) s->error = t.ret;
        int final_code = s->error;
        if (app_connected) {
            raise_event(s, VPN_CB_DISCONNECTED, final_code);
        } else {
            set_connect_thread_flag("SDKConnectThread2", 0);
            raise_event(s, VPN_CB_CONN_FAILED, final_code);
        }
    } else {
        VPN_LOG_INFO_("app stay l4 connected, don't call back l3 failed.");
    }
    l3vpn_destroy(t.vpn, 0);
    // The handle is looked up through the record, so this has to come before the record is wiped.
    detach_thread(s);
    // These events still pass the record to the application, so they come before the wipe.
    if (!l4_stays) {
        raise_event(s, VPN_CB_THREAD_ENDED);
        if (t.logged_off == 1) raise_event(s, VPN_CB_THREAD_ENDED2);
    }
    {
        mtx_guard hold(session_control::lock());
        OPENSSL_cleanse(current_session.password, sizeof current_session.password);
        OPENSSL_cleanse(current_session.password2, sizeof current_session.password2);
        OPENSSL_cleanse(current_session.password3, sizeof current_session.password3);
        // A layer-4-only session whose last start did not come up has nothing
        // running that needs the record.
        if (t.killed == 1 || t.connected == 0) g_l4vpn_is_running = 0;
        // A layer-4 session that is still running goes on using the record. Otherwise the whole of
        // it is cleared, s included, and nothing below may read it.
        if (g_l4vpn_is_running == 1)
            VPN_LOG_INFO_("l4vpn is running, not clear data.");
        else
            OPENSSL_cleanse(t.vpn, sizeof *t.vpn);
    }
    VPN_LOG_INFO_("l3vpn_tunnel_thread: exit");
    set_connect_thread_flag("SDKConnectThread2", 0);
    spa_memory_info_clear();
    // This thread's OpenSSL state goes now rather than at its exit, which
    // comes after the stops have returned: a program that ends then frees the
    // library's locks while that exit still takes them.
    OPENSSL_thread_stop();
    // The very last step: once the end is marked, a waiting stop may return, so this thread must
    // not touch the shared data afterwards.
    mtx_guard hold(session_control::lock());
    session_control::mark_ended();
    return 0;
}

}  // namespace

extern "C" {

// Chooses the runner by the layer-4-only flag. Start pass and reconnect both go through here and
// learn from connected whether the tunnel came up.
int vpn_tunnel(l3vpn_data* data, uint32_t* connected) {
    if (data->sess.flags & VPN_FLAG_L4_ONLY) return g_vpn_runners.start_l4vpn(data, connected, 1);
    return g_vpn_runners.l3vpn_tunnel(data, connected);
}

int l3vpn_tunnel_thread(void* arg) {
    // Comes before anything that can raise an event. A stop called from an event callback is
    // recognised by this mark and returns without waiting for its own thread.
    session_control::enter_session_thread();
    thread_run t;
    t.vpn = static_cast<l3vpn_data*>(arg);
    t.sess = &t.vpn->sess;
    for (;;) {
        if (start_pass(t) == pass_end::to_end) return finish(t);
        // Only a refused WireGuard tunnel leads to another full pass, with a new login step. Other
        // results leave the loop, and reconnect decides about them.
        if (t.ret != VPN_ERR_WIREGUARD_REFUSED) break;
        VPN_LOG_INFO_("connect wg failed, switch to sstp.");
        t.wg_switched = 1;
        // The next pass connects anew: this run's connection and tunnel state go.
        l3vpn_destroy(t.vpn, 1);
    }
    reconnect(t);
    return finish(t);
}

}  // extern "C"
