// The layer-4 loop: one thread waits on the tunnel, the wake-up notifier, the
// listeners and the ready clients, and handles whatever is ready.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include <climits>
#include <vector>

#include "l4vpn_internal.h"
#include "platform/clock.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_log.h"
#include "vpn_util.h"

namespace {

// Silent periods before a keepalive goes unanswered for good: keepalives go
// out after the first four, the fifth ends the session.
constexpr int kSilentPeriodsAllowed = 4;
constexpr short kReadable = POLLIN | POLLHUP | POLLERR | POLLNVAL;

bool stopping(const vpn_session* sess) {
    return vpn_session_stopping(sess);
}

// The listeners one round watches, with the loop's reference on each until
// the round is over.
class held_listeners {
  public:
    held_listeners() : entries_(l4vpn_listeners_hold()) {}
    ~held_listeners() { l4vpn_listeners_release(entries_); }
    held_listeners(const held_listeners&) = delete;
    held_listeners& operator=(const held_listeners&) = delete;
    const std::vector<l4vpn_bind_entry*>& entries() const { return entries_; }

  private:
    std::vector<l4vpn_bind_entry*> entries_;
};

enum class round_end { carry_on, end };

round_end stop_with(vpn_session* sess, int code) {
    sess->error = code;
    return round_end::end;
}

// The ready sockets of one round, in the loop's order: tunnel, listeners,
// clients, notifier.
round_end handle_ready(struct l4vpn_data* data, const std::vector<pollfd>& fds, bool tunnel_ready,
                       size_t notifier_at, size_t listeners_at, const held_listeners& listeners) {
    vpn_session* sess = data->sess;
    if (sess->sock == -1 || sess->ssl == nullptr || stopping(sess))
        return stop_with(sess, VPN_ERR_INTERRUPTED);
    if (tunnel_ready) {
        int rc = handle_l4vpn_tunnel(data);
        if (rc != VPN_OK) {
            VPN_LOG_ERROR_("l4vpn tunnel error %d", rc);
            if (rc == VPN_ERR_SESSION_INVALID)
                g_l4_session_killed = 1;
            return stop_with(sess, rc);
        }
        if (stopping(sess))
            return stop_with(sess, VPN_ERR_INTERRUPTED);
    }
    const auto& entries = listeners.entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!(fds[listeners_at + i].revents & kReadable))
            continue;
        handle_l4vpn_accept(data, entries[i]);
        if (stopping(sess))
            return stop_with(sess, VPN_ERR_INTERRUPTED);
    }
    // Clients accepted or freed above are not in this round's set: only a
    // client that was watched is handled.
    for (l4vpn_client* c = l4vpn_clients_head(); c != nullptr;) {
        l4vpn_client* next = c->next;
        short revents = c->poll_index >= 0 ? fds[static_cast<size_t>(c->poll_index)].revents : 0;
        // Its data goes out first; a closing client may be freed by that.
        bool closing = c->closing;
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) && c->waiting() > 0)
            l4vpn_client_flush(c);
        if (!closing && c->ready && (revents & kReadable))
            handle_l4vpn_client(data, c);
        if (revents != 0 && stopping(sess))
            return stop_with(sess, VPN_ERR_INTERRUPTED);
        c = next;
    }
    if (notifier_at != 0 && (fds[notifier_at].revents & kReadable) &&
        sock_notifier_recv(&l4vpn_sock_notifier) != 0)
        return stop_with(sess, VPN_ERR_INTERRUPTED);
    return round_end::carry_on;
}

void run_rounds(struct l4vpn_data* data) {
    vpn_session* sess = data->sess;
    auto* conn = static_cast<tls_conn*>(sess->ssl);
    uint64_t wait_ms64 = static_cast<uint64_t>(data->keepalive) * 1000;
    int wait_ms = wait_ms64 > INT_MAX ? INT_MAX : static_cast<int>(wait_ms64);
    // Counted in periods rather than clock seconds, so a loaded machine's late
    // wake-ups never end a session one keepalive early.
    int silent_periods = 0;
    time_t last_seen = platform_wall_s();
    std::vector<pollfd> fds;
    for (;;) {
        // A stop seen here ends the run as one seen after the wait does.
        if (stopping(sess)) {
            stop_with(sess, VPN_ERR_INTERRUPTED);
            return;
        }
        // A local client that takes its data slowly holds the tunnel back
        // rather than its data piling up.
        bool backlogged = l4vpn_clients_backlogged();
        fds.clear();
        fds.push_back({sess->sock, static_cast<short>(backlogged ? 0 : POLLIN), 0});
        size_t notifier_at = 0;
        if (l4vpn_sock_notifier.recv_sock >= 0) {
            notifier_at = fds.size();
            fds.push_back({l4vpn_sock_notifier.recv_sock, POLLIN, 0});
        }
        held_listeners listeners;
        size_t listeners_at = fds.size();
        for (const l4vpn_bind_entry* e : listeners.entries())
            fds.push_back({e->listen_fd, POLLIN, 0});
        for (l4vpn_client* c = l4vpn_clients_head(); c != nullptr; c = c->next) {
            c->poll_index = -1;
            short events =
                static_cast<short>((c->ready ? POLLIN : 0) | (c->waiting() > 0 ? POLLOUT : 0));
            if (events == 0)
                continue;
            c->poll_index = static_cast<int>(fds.size());
            fds.push_back({c->fd, events, 0});
        }
        // Decrypted bytes in hand announce no socket readiness: no waiting then.
        bool held = !backlogged && conn != nullptr && tls_conn_pending(conn) > 0;
        // poll, not select: a descriptor above FD_SETSIZE must not overrun a set.
        int n = poll(fds.data(), fds.size(), held ? 0 : wait_ms);
        int poll_errno = errno;
        if (stopping(sess)) {
            VPN_LOG_INFO_("l4vpn tunnel is interrupted, stop tunnel.");
            sess->error = VPN_ERR_INTERRUPTED;
            return;
        }
        if (n < 0) {
            VPN_LOG_WARNING_("l4vpn select failed, ret %d, error %u(%s)", n,
                             static_cast<unsigned>(poll_errno), strerror(poll_errno));
            sess->error = poll_errno == EINTR ? VPN_OK : VPN_ERR_SELECT;
            return;
        }
        if (n > 0 || held) {
            silent_periods = 0;
            last_seen = platform_wall_s();
            bool tunnel_ready = held || (!backlogged && (fds[0].revents & kReadable));
            if (handle_ready(data, fds, tunnel_ready, notifier_at, listeners_at, listeners) ==
                round_end::end)
                return;
            continue;
        }
        if (__atomic_load_n(&data->background, __ATOMIC_RELAXED) != 0) {
            silent_periods = 0;
            last_seen = platform_wall_s();
            VPN_LOG_INFO_("l4vpn, app is still in background");
            continue;
        }
        // Not reading the tunnel while a client drains is no silence of the
        // gateway; keepalives still go out.
        if (backlogged)
            silent_periods = 0;
        else
            ++silent_periods;
        if (silent_periods > kSilentPeriodsAllowed) {
            time_t now = platform_wall_s();
            VPN_LOG_WARNING_(
                "l4vpn, now: %ld, last recv time: %ld, %ld seconds no response, disconnect",
                static_cast<long>(now), static_cast<long>(last_seen),
                static_cast<long>(now - last_seen));
            sess->error = VPN_ERR_NO_RESPONSE;
            return;
        }
        int rc = l4vpn_send_keepalive(data);
        if (rc != VPN_OK) {
            sess->error = rc;
            return;
        }
    }
}

}  // namespace

int l4vpn_loop(struct l4vpn_data* data) {
    vpn_session* sess = data->sess;
    __atomic_store_n(&sess->status, static_cast<uint32_t>(VPN_STATUS_CONNECTED), __ATOMIC_RELEASE);
    sess->error = VPN_OK;
    l4vpn_tunnel_writers_open();
    bool refused = false;
    if (data->inline_mode) {
        int out_len = 0;
        refused = vpncallback(sess, VPN_CB_CONNECTED, 0, nullptr, 0, nullptr, &out_len) != 0;
    }
    if (!refused) {
        VPN_LOG_INFO_("l4vpn tunnel is ready now, keepalive: %u", data->keepalive);
        l4vpn_send_qvtoken();
        l4vpn_send_keepalive(data);
        run_rounds(data);
    }
    l4vpn_finish_run(data);
    return VPN_OK;
}
