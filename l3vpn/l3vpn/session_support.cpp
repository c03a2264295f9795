// Small calls around the session: the one-time start of the library, the
// stack-to-tunnel queue, address-list comparison, the net-auth token file and
// the status setter.
#include <stdlib.h>
#include <string.h>

#include "osal.h"
#include "platform/paths.h"
#include "vpn_c_boundary.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_session_engine.h"
#include "vpn_stack_glue.h"
#include "vpn_tunnel_data.h"
#include "vpn_util.h"

extern "C" {
ssl_data_entry* lwip_to_ssl_data_list_head;
mtx_t ssl_tunnel_write_lock;
}

namespace {

constexpr int kTervoxReconnTimeS = 300;

mtx_t* init_lock() {
    static static_mtx lock;
    return lock.get();
}

bool g_initialised;  // guarded by init_lock()

// The stack below hands its packets for the tunnel to this queue. Set before
// main: every program that can read the queue links this file, which holds it.
struct stack_output_setter {
    stack_output_setter() { lwip_stack_set_output(write_to_vpn); }
} g_stack_output_setter;

}  // namespace

extern "C" {

void init_once(void) {
    VPN_LOG_INFO_("dovev vpn init enter\n");
    mtx_guard hold(init_lock());
    if (g_initialised) return;
    g_initialised = true;
    // The platform socket layer needs no start here.
    VPN_LOG_INFO_("dovev vpn init begin\n");
    mtx_init(&ssl_tunnel_write_lock, MTX_RECURSIVE);
    VPN_LOG_INFO_("dovev vpn init end\n");
}

void free_ssl_data_list(void) {
    init_once();
    mtx_guard hold(&ssl_tunnel_write_lock);
    ssl_data_entry* e = lwip_to_ssl_data_list_head;
    while (e != nullptr) {
        ssl_data_entry* next = e->next;
        free(e->data);
        free(e);
        e = next;
    }
    lwip_to_ssl_data_list_head = nullptr;
}

int is_ip_addrs_equal(const uint32_t* a, int na, const uint32_t* b, int nb) {
    // The counts are bytes on the wire of this comparison: 2 and 258 are equal.
    uint8_t n = static_cast<uint8_t>(na);
    if (n != static_cast<uint8_t>(nb)) return 0;
    for (int i = 0; i < n; ++i) {
        bool found = false;
        for (int j = 0; j < n && !found; ++j) found = a[i] == b[j];
        if (!found) return 0;
    }
    return 1;
}

int dovev_delete_netauth_token(void) {
    return c_boundary(__func__, -1, [] {
        std::string path = tervox_state_file("netauth_token");
        return delete_message_from_maclinux(path.c_str());
    });
}

int GetTervoxReconnTime(void) { return kTervoxReconnTimeS; }

int dovev_vpn_set_status(int status) {
    VPN_LOG_INFO_("dovev_vpn_set_status: set vpn status:%d\n", status);
    __atomic_store_n(&g_l3vpn_data.sess.status, static_cast<uint32_t>(status), __ATOMIC_RELEASE);
    return 0;
}

}  // extern "C"
