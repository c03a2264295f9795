// Session-engine state and calls the layer-3 tunnel uses, before the session
// engine is part of this library. The session engine defines all of these
// itself (vpn_session_engine.h); this file goes away when it joins.
#include <stdlib.h>

#include "osal.h"
#include "vpn_log.h"
#include "vpn_session_engine.h"

extern "C" {

int g_reconnectManually = 0;
int g_wg_running = 0;
ssl_data_entry* lwip_to_ssl_data_list_head = nullptr;
mtx_t ssl_tunnel_write_lock;

void init_once(void) {
    static const bool done = [] {
        mtx_init(&ssl_tunnel_write_lock, MTX_RECURSIVE);
        return true;
    }();
    (void)done;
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
