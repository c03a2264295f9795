// The queue of packets from the in-process stack to the tunnel, its lock, and
// the one-time start of the library that makes the lock.
#include <stdlib.h>

#include "osal.h"
#include "vpn_log.h"
#include "vpn_session_engine.h"
#include "vpn_stack_glue.h"
#include "vpn_tunnel_data.h"

extern "C" {
ssl_data_entry* lwip_to_ssl_data_list_head;
mtx_t ssl_tunnel_write_lock;
}

namespace {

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

}  // extern "C"
