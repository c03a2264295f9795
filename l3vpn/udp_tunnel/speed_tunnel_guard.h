// Who may use the speed tunnel's socket and DTLS connection right now.
//
// The opener publishes them, the senders and the reader borrow them for one
// call, and udp_destroy withdraws them: it empties the record at once (new
// borrowers find nothing) and waits for the borrowers in flight before it
// closes the socket and frees the connection. No borrower waits for the
// network without a bound, and none calls udp_destroy while it borrows.
#pragma once

#include "tls_conn.h"
#include "vpn_types.h"

class speed_tunnel_borrow {
public:
    explicit speed_tunnel_borrow(udp_context* udp);
    // The socket alone, from its field (the open handshake's wait).
    explicit speed_tunnel_borrow(const int32_t* sock_field);
    ~speed_tunnel_borrow();
    speed_tunnel_borrow(const speed_tunnel_borrow&) = delete;
    speed_tunnel_borrow& operator=(const speed_tunnel_borrow&) = delete;

    // False when the record holds no socket (none yet, or withdrawn).
    bool ok() const { return sock_ > 0; }
    int sock() const { return sock_; }
    // The DTLS connection, or null on a plain speed tunnel.
    tls_conn* dtls() const { return dtls_; }

private:
    void take(const int32_t* sock_field, void* const* dtls_field);

    int sock_ = -1;
    tls_conn* dtls_ = nullptr;
};

struct speed_tunnel_objects {
    int sock = -1;
    tls_conn* dtls = nullptr;
    tls_context* dtls_ctx = nullptr;
};

// Puts a socket in the record while the opener still works on it (the plain
// opener sends its request through it).
void speed_tunnel_set_socket(udp_context* udp, int sock);
// Publishes a whole DTLS speed tunnel and sets `udp_running`, unless the run
// it was opened for is ending: false then, and the objects stay the caller's.
bool speed_tunnel_publish(l3vpn_data* data, const speed_tunnel_objects& objects);
// Sets `udp_running` for the plain speed tunnel whose socket is in the
// record, unless the run is ending or the socket was withdrawn meanwhile.
bool speed_tunnel_mark_running(l3vpn_data* data);
// Empties the record (`udp_running` first, then the socket and the DTLS
// fields) and hands back what it held once no borrower uses it any more.
speed_tunnel_objects speed_tunnel_withdraw(l3vpn_data* data);
// Clears the gateway's offer (port and key) under the same lock: the tunnel
// thread and the device thread may both tear a failing speed tunnel down.
void speed_tunnel_forget_offer(udp_context* udp);
// Whether the run the speed tunnel belongs to is ending: a stop request or
// an end reason in the session's error.
bool speed_tunnel_run_ending(const l3vpn_data* data);
