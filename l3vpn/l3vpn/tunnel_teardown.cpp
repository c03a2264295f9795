// The teardown of a session's tunnel state between runs and at the end, and
// the text summary of the tunnel configuration.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "session_control.h"
#include "vpn_c_boundary.h"
#include "vpn_cert.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_portal.h"
#include "vpn_log.h"
#include "vpn_session_engine.h"
#include "vpn_skf.h"
#include "vpn_tunnel_config.h"
#include "vpn_udp_tunnel.h"

namespace {

bool is_open(int fd) { return fd != 0 && fd != -1; }

// The logged-in copy shares the session's certificate objects and bytes: once
// they are freed, it must not name them.
void forget_in_current_session(const vpn_session& sess) {
    mtx_guard hold(session_control::lock());
    vpn_session& cur = current_session;
    if (&cur == &sess) return;
    if (cur.x509 == sess.x509) cur.x509 = nullptr;
    if (cur.pkey == sess.pkey) cur.pkey = nullptr;
    if (cur.chain == sess.chain) cur.chain = nullptr;
    if (cur.x509_ext == sess.x509_ext) cur.x509_ext = nullptr;
    if (cur.pkey_ext == sess.pkey_ext) cur.pkey_ext = nullptr;
    if (cur.cert_data == sess.cert_data) {
        cur.cert_data = nullptr;
        cur.cert_data_len = 0;
    }
}

std::string dotted(uint32_t network_order) {
    const auto* b = reinterpret_cast<const uint8_t*>(&network_order);
    char text[16];
    snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace

extern "C" {

void l3vpn_destroy(l3vpn_data* data, int keep_identity) {
    VPN_LOG_INFO_("l3vpn_destroy enter");
    vpn_session* sess = &data->sess;
    release_skf_monitor();

    // The application owns tun_fd; only our own device is closed.
    data->tun_fd = -1;
    if (is_open(data->own_tun_fd)) close(data->own_tun_fd);
    data->own_tun_fd = -1;

    release_gateway_connection(sess);
    sess->error = 0;
    // A stop asked for this session stays asked for across the teardown.
    {
        mtx_guard hold(session_control::lock());
        __atomic_store_n(&sess->manually_stop, session_control::stop_requested() ? 1u : 0u,
                         __ATOMIC_RELEASE);
    }

    l3vpn_config_free(&data->config);
    VPN_LOG_INFO_("before udp_destroy");
    udp_destroy(data);

    if (keep_identity == 0) {
        // Under the lock the HTTP proxy reads it with.
        if (data == &g_l3vpn_data) {
            app_res_replace(nullptr);
        } else {
            free(data->app_res);
            data->app_res = nullptr;
        }
        forget_in_current_session(*sess);
        // Each certificate slot holds a reference of its own, so one SM2 pair
        // in both slots is freed correctly too.
        vpn_session_certs_release(sess);
        if (sess->cert_data_len > 0) free(sess->cert_data);
        sess->cert_data = nullptr;
        sess->cert_data_len = 0;
    }
    VPN_LOG_INFO_("l3vpn_destroy end");
}

int get_l3vpn_config(char** out) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&] {
        const l3vpn_data& d = g_l3vpn_data;
        const l3vpn_config& c = d.config;
        std::string text = "Assigned IP:" + dotted(c.virtual_ip) + "/" + dotted(c.netmask) + "/" +
                           dotted(c.gateway) + "\n";
        if (c.full_tunnel) {
            text += "Zone List: 0.0.0.0/0.0.0.0\n";
        } else {
            text += "Zone List:";
            for (uint32_t i = 0; i < c.include_networks.v4_count; ++i) {
                if (i > 0) text += ",";
                text += dotted(c.include_networks.v4[i].net) + "/" +
                        dotted(c.include_networks.v4[i].mask);
            }
            text += "\n";
        }
        text += "DNS Server:";
        for (uint32_t i = 0; i < c.dns_servers.v4_count; ++i) {
            if (i > 0) text += ",";
            text += dotted(c.dns_servers.v4[i]);
        }
        text += "\n";
        if (c.search_domains != nullptr) text += std::string("Search Domain:") + c.search_domains + "\n";
        text += "Tunnel Socket:" + std::to_string(vpn_session_sock(&d.sess));
        if (__atomic_load_n(&d.udp_running, __ATOMIC_ACQUIRE) != 0)
            text += "," + std::to_string(udp_tunnel_sock(&d));
        text += "\n";
        char* copy = static_cast<char*>(malloc(text.size() + 1));
        if (copy == nullptr) return static_cast<int>(VPN_ERR_NOMEM);
        memcpy(copy, text.c_str(), text.size() + 1);
        *out = copy;
        return 0;
    });
}

}  // extern "C"
