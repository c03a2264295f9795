// What the port proxy's entry list and its threads share.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "osal.h"

// One local port: a listening TCP socket or a bound UDP socket, and the
// destination behind the tunnel. Its fields other than the links, `refs` and
// `listed` never change after it is listed, but for the destination, which an
// update rewrites: all of it under the list lock.
struct sock_proxy_entry {
    sock_proxy_entry* next;
    sock_proxy_entry** prev_link;
    sockaddr_in bind_addr;  // its port is the entry's key
    uint32_t proto;         // 1 TCP, 2 UDP
    uint32_t srv_ip;        // network order; 0 not set; all ones not resolved
    uint16_t srv_port;      // network order
    char srv_host[64];
    int32_t fd;
    // The list's reference and one per holder (the front thread while it
    // waits on the socket, each UDP client that answers through it). The
    // socket is closed with the last one, so no thread ever uses a closed or
    // reused descriptor of an entry.
    int refs;
    bool listed;
};

namespace sock_proxy {

constexpr uint32_t kUnresolved = 0xFFFFFFFFu;

// Recursive; guards the entry list and every entry's destination.
mtx_t* list_lock();

// Every listed entry, one reference each held for the caller.
std::vector<sock_proxy_entry*> hold_entries();
// Drops one reference (the list lock is taken here).
void release_entry(sock_proxy_entry* e);
void release_entries(const std::vector<sock_proxy_entry*>& held);
void hold_entry(sock_proxy_entry* e);
// Unlinks a listed entry and drops the list's reference.
void take_out_entry(sock_proxy_entry* e);
// Takes every entry out of the list.
void take_out_all_entries();

struct entry_target {
    uint32_t srv_ip;
    uint16_t srv_port;
    char srv_host[64];
    bool listed;
};
entry_target target_of(const sock_proxy_entry* e);

// Wakes the front thread when it runs (list lock taken here).
void wake_front();

}  // namespace sock_proxy
