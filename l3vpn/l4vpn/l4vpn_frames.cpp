// The layer-4 frame: its header, the reader of frames from the gateway, the
// token answer, and the frames the loop writes itself.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "l4vpn_internal.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "wire_io.h"

namespace {

// The frame reader's buffers: the loop thread alone uses them, one frame at a
// time, so they are made once rather than per frame.
struct reader_buffers {
    uint8_t frame[kL4FrameHeaderLen + kL4MaxFrameData];
    char info[kL4InfoMax + 1];
};
reader_buffers g_reader;

class tls_frame_source : public l4vpn_frame_source {
  public:
    explicit tls_frame_source(vpn_session* sess)
        : sess_(sess), conn_(static_cast<tls_conn*>(sess->ssl)) {}

    int read_some(void* buf, size_t len, size_t* got, int* sys_errno) override {
        *got = 0;
        if (conn_ == nullptr)
            return VPN_ERR_SSL_READ;
        tls_wait wait;
        wait.stop = &sess_->manually_stop;
        tls_error err;
        tls_status st = tls_conn_read(conn_, buf, len, got, wait, &err);
        if (st == tls_status::ok) {
            // Only the byte count: the block counters stay with the layer-3 path.
            std::atomic_ref<uint64_t>(sess_->stat_bytes_recv)
                .fetch_add(*got, std::memory_order_relaxed);
            return VPN_OK;
        }
        if (st == tls_status::stopped)
            return VPN_ERR_INTERRUPTED;
        *sys_errno = err.sys_errno;
        return VPN_ERR_SSL_READ;
    }

    bool has_pending() override { return conn_ != nullptr && tls_conn_pending(conn_) > 0; }

  private:
    vpn_session* sess_;
    tls_conn* conn_;
};

// Exactly `len` bytes, in as many reads as it takes.
int read_exact(l4vpn_frame_source& src, uint8_t* buf, size_t len, int* sys_errno) {
    size_t have = 0;
    while (have < len) {
        size_t got = 0;
        int rc = src.read_some(buf + have, len - have, &got, sys_errno);
        if (rc != VPN_OK)
            return rc;
        have += got;
    }
    return VPN_OK;
}

// The VPN_GET_INFO answer: {"qvtoken":N}. Neither the text nor the token
// reaches the log.
void on_vpn_info(const uint8_t* data, uint32_t len) {
    VPN_LOG_INFO_("l4vpn session VPN_GET_INFO, data len: %d", static_cast<int>(len));
    size_t n = len < kL4InfoMax ? len : kL4InfoMax;
    memcpy(g_reader.info, data, n);
    g_reader.info[n] = '\0';
    cJSON* root = cJSON_ParseWithLength(g_reader.info, n);
    if (root == nullptr) {
        // Where it failed, not what follows there: the rest may hold the token.
        const char* at = cJSON_GetErrorPtr();
        char where[32];
        snprintf(where, sizeof where, "at byte %td", at != nullptr ? at - g_reader.info : -1);
        VPN_LOG_ERROR_("get_vpn_info: failed to parse from g_chQVTokenL4, error: %s", where);
        return;
    }
    const cJSON* token = cJSON_GetObjectItem(root, "qvtoken");
    if (token == nullptr) {
        VPN_LOG_INFO_("can not get qvtoken");
    } else if (cJSON_IsNumber(token) && token->valueint != 0) {
        char text[16];
        snprintf(text, sizeof text, "%d", token->valueint);
        l4vpn_set_qvtoken(text);
    }
    cJSON_Delete(root);
}

int handle_frame(const l4vpn_frame_header& h, const uint8_t* data) {
    switch (h.action) {
        case L4VPN_BACKEND_READY:
            on_backend_conn_ready(h);
            return VPN_OK;
        case L4VPN_DATA:
            // Data for a client that is gone is dropped.
            on_backend_data(h, data);
            return VPN_OK;
        case L4VPN_CONN_CLOSE:
            on_backend_conn_closed(h);
            return VPN_OK;
        case L4VPN_SESSION_TIMEOUT:
            VPN_LOG_ERROR_("l4vpn session timeout");
            return VPN_ERR_SESSION_TIMEOUT;
        case L4VPN_SESSION_INVALID:
            VPN_LOG_ERROR_("l4vpn session invalid");
            return VPN_ERR_SESSION_INVALID;
        case L4VPN_KEEPALIVE:
            VPN_LOG_INFO_("l4vpn session keepalive");
            return VPN_OK;
        case L4VPN_GET_INFO:
            on_vpn_info(data, h.length);
            return VPN_OK;
        case L4VPN_SESSION_KILLED:
            VPN_LOG_ERROR_("l4vpn session was killed by server");
            return VPN_ERR_SESSION_INVALID;
        default:
            // A start answer outside the start exchange counts as unknown too.
            VPN_LOG_ERROR_("l4vpn unknown action code %u", static_cast<unsigned>(h.action));
            return VPN_ERR_GENERIC;
    }
}

}  // namespace

void l4vpn_put_header(uint8_t* out, const l4vpn_frame_header& h) {
    wire_writer w(out, kL4FrameHeaderLen);
    w.u8(h.action).fill(0, 3).u32_le(ntohl(h.srv_ip)).u16_be(ntohs(h.srv_port));
    w.u16_be(ntohs(h.cli_port)).u32_be(h.length);
}

l4vpn_frame_header l4vpn_get_header(const uint8_t* in) {
    wire_reader r(in, kL4FrameHeaderLen);
    l4vpn_frame_header h;
    uint32_t ip = 0;
    uint16_t srv_port = 0;
    uint16_t cli_port = 0;
    // Sixteen bytes are there: no step can fail.
    r.u8(&h.action);
    r.skip(3);
    r.u32_le(&ip);
    r.u16_be(&srv_port);
    r.u16_be(&cli_port);
    r.u32_be(&h.length);
    h.srv_ip = htonl(ip);
    h.srv_port = htons(srv_port);
    h.cli_port = htons(cli_port);
    return h;
}

int l4vpn_read_frames(l4vpn_frame_source& src) {
    VPN_LOG_DEBUG_("handle l4vpn tunnel");
    for (;;) {
        int sys_errno = 0;
        int rc = read_exact(src, g_reader.frame, kL4FrameHeaderLen, &sys_errno);
        if (rc == VPN_ERR_INTERRUPTED)
            return rc;
        if (rc != VPN_OK) {
            VPN_LOG_ERROR_("l4vpn ssl read header failed, error %u (%s)",
                           static_cast<unsigned>(sys_errno), strerror(sys_errno));
            return VPN_ERR_SSL_READ;
        }
        l4vpn_frame_header h = l4vpn_get_header(g_reader.frame);
        if (h.length > kL4MaxFrameData) {
            VPN_LOG_INFO_("l4vpn get too big packet, length %d", static_cast<int>(h.length));
            return VPN_ERR_SSL_READ;
        }
        uint8_t* data = g_reader.frame + kL4FrameHeaderLen;
        rc = read_exact(src, data, h.length, &sys_errno);
        if (rc == VPN_ERR_INTERRUPTED)
            return rc;
        if (rc != VPN_OK) {
            VPN_LOG_ERROR_("l4vpn ssl read data failed, error %u (%s)",
                           static_cast<unsigned>(sys_errno), strerror(sys_errno));
            return VPN_ERR_SSL_READ;
        }
        rc = handle_frame(h, data);
        // Data comes in runs: the rest of a run is read at once while the
        // connection holds it. Other frames go back to the wait, which does
        // not block while bytes are held either; so does a client that has
        // more waiting than it takes.
        if (rc == VPN_OK && h.action == L4VPN_DATA && src.has_pending() &&
            !l4vpn_clients_backlogged())
            continue;
        return rc;
    }
}

int handle_l4vpn_tunnel(struct l4vpn_data* data) {
    tls_frame_source src(data->sess);
    return l4vpn_read_frames(src);
}

size_t l4vpn_write_frame(vpn_session* sess, const uint8_t* frame, size_t len, int* sys_errno) {
    auto* conn = static_cast<tls_conn*>(sess->ssl);
    if (conn == nullptr)
        return 0;
    tls_wait wait;
    wait.stop = &sess->manually_stop;
    tls_error err;
    size_t put = 0;
    tls_conn_write(conn, frame, len, &put, wait, &err);
    *sys_errno = err.sys_errno;
    return put;
}

bool l4vpn_write_frames(vpn_session* sess, const tls_msg* frames, size_t n, int* sys_errno) {
    auto* conn = static_cast<tls_conn*>(sess->ssl);
    if (conn == nullptr)
        return false;
    tls_wait wait;
    wait.stop = &sess->manually_stop;
    tls_error err;
    tls_status st = tls_conn_write_each(conn, frames, n, wait, &err);
    *sys_errno = err.sys_errno;
    return st == tls_status::ok;
}

int l4vpn_send_keepalive(struct l4vpn_data* data) {
    uint8_t frame[kL4FrameHeaderLen];
    l4vpn_frame_header h;
    h.action = L4VPN_KEEPALIVE;
    l4vpn_put_header(frame, h);
    int sys_errno = 0;
    if (l4vpn_write_frame(data->sess, frame, sizeof frame, &sys_errno) < sizeof frame) {
        VPN_LOG_ERROR_("l4vpn: failed to send keepalive, error %d(%s)", sys_errno,
                       strerror(sys_errno));
        return VPN_ERR_SSL_WRITE;
    }
    return VPN_OK;
}
