// The records several components share: the global session context, the
// logged-in session record with its lock, the login hand-over, the run flags,
// the zero-trust policy, the current gateway and the connection switches.
// They live here, below every component that reads or writes them.
#include <string.h>

#include "osal.h"
#include "vpn_conn.h"
#include "vpn_globals.h"
#include "vpn_session_engine.h"

extern "C" {
l3vpn_data g_l3vpn_data;
vpn_session current_session;
auth_input g_aaa_auth_input;
char g_acs_token[256];
zt_info g_zt_info;

int g_l4vpn_is_running;
int g_reconnectManually;
int g_iconnectweb;
int g_iConnectWithoutVXMode = 1;
int g_wg_running;

char g_vpn_viste_host[256] = "";
int32_t g_vpn_viste_port = 443;
int g_current_ssl_proto = 0;
int g_printlogtraffic = 0;
}

namespace {

// Made on first use: the application may call in before any session start.
mtx_t* auth_input_lock() {
    static static_mtx lock;
    return lock.get();
}

// The fields of a session record that other threads write atomically without
// the record's lock: the socket (connects), the stop flag, the traffic
// counters (every sender and reader, the layer-4 one included), the status,
// the thread handle and the QR login stop. In record order.
struct atomic_field {
    size_t offset;
    size_t size;
};
#define TERVOX_FIELD(name) {offsetof(vpn_session, name), sizeof(vpn_session::name)}
#define TERVOX_ELEMENT(name, i) {offsetof(vpn_session, name) + (i) * sizeof(uint64_t), sizeof(uint64_t)}
constexpr atomic_field kAtomicFields[] = {
    TERVOX_FIELD(sock),
    TERVOX_FIELD(manually_stop),
    TERVOX_FIELD(stat_bytes_recv),
    TERVOX_FIELD(stat_bytes_sent),
    TERVOX_ELEMENT(stat_recv_pkgs, 0),
    TERVOX_ELEMENT(stat_recv_pkgs, 1),
    TERVOX_ELEMENT(stat_recv_pkgs, 2),
    TERVOX_ELEMENT(stat_send_pkgs, 0),
    TERVOX_ELEMENT(stat_send_pkgs, 1),
    TERVOX_ELEMENT(stat_send_pkgs, 2),
    TERVOX_FIELD(status),
    TERVOX_FIELD(thread),
    TERVOX_FIELD(login_stop),
};
#undef TERVOX_ELEMENT
#undef TERVOX_FIELD

constexpr bool fields_in_record_order() {
    size_t at = 0;
    for (const atomic_field& f : kAtomicFields) {
        if (f.offset < at || (f.size != 1 && f.size != 4 && f.size != 8)) return false;
        at = f.offset + f.size;
    }
    return at <= sizeof(vpn_session);
}
static_assert(fields_in_record_order(), "the atomic fields of vpn_session, in record order");

template <typename T>
void load_field(unsigned char* to, const unsigned char* from) {
    T value = __atomic_load_n(reinterpret_cast<const T*>(from), __ATOMIC_RELAXED);
    memcpy(to, &value, sizeof value);
}

}  // namespace

extern "C" {

void aaa_auth_input_store(const auth_input* in) {
    mtx_guard hold(auth_input_lock());
    if (in)
        memcpy(&g_aaa_auth_input, in, sizeof g_aaa_auth_input);
    else
        memset(&g_aaa_auth_input, 0, sizeof g_aaa_auth_input);
}

void aaa_auth_input_load(auth_input* out) {
    mtx_guard hold(auth_input_lock());
    memcpy(out, &g_aaa_auth_input, sizeof *out);
}

void aaa_auth_input_cancel(void) {
    static const char kCancel[] = "user_cancel_the_aaa";
    mtx_guard hold(auth_input_lock());
    memset(&g_aaa_auth_input, 0, sizeof g_aaa_auth_input);
    memcpy(g_aaa_auth_input.method, kCancel, sizeof kCancel);
}

mtx_t* current_session_lock(void) {
    static static_mtx lock;
    return lock.get();
}

void current_session_clear(void) {
    mtx_guard hold(current_session_lock());
    memset(&current_session, 0, sizeof current_session);
    current_session.sock = -1;
}

}  // extern "C"

void copy_session_record(vpn_session* out, const vpn_session* from) {
    auto* to = reinterpret_cast<unsigned char*>(out);
    const auto* src = reinterpret_cast<const unsigned char*>(from);
    size_t at = 0;
    for (const atomic_field& f : kAtomicFields) {
        memcpy(to + at, src + at, f.offset - at);
        switch (f.size) {
            case 1: load_field<uint8_t>(to + f.offset, src + f.offset); break;
            case 4: load_field<uint32_t>(to + f.offset, src + f.offset); break;
            default: load_field<uint64_t>(to + f.offset, src + f.offset); break;
        }
        at = f.offset + f.size;
    }
    memcpy(to + at, src + at, sizeof *out - at);
}
