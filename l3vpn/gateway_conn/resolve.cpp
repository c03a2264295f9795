// Plain resolvers and the current gateway: the key of the SPA session store.
#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>

#include "conn_internal.h"
#include "osal.h"
#include "vpn_conn.h"
#include "vpn_log.h"

extern "C" {
host_memory_info g_l3vpn_memory_info;
}

mtx_t* memory_info_lock() {
    static static_mtx lock(MTX_RECURSIVE);
    return lock.get();
}

extern "C" void l3vpn_memory_info_clear(void) {
    mtx_guard hold(memory_info_lock());
    memset(&g_l3vpn_memory_info, 0, sizeof g_l3vpn_memory_info);
}

namespace {

constexpr unsigned kMaxAddresses = 3;

// The text of one resolver entry; empty for a family we do not use.
std::string entry_text(const addrinfo* ai) {
    if (ai->ai_family == AF_INET)
        return ipv4_text(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
    if (ai->ai_family == AF_INET6)
        return ipv6_text(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    return {};
}

void copy_text(char (&dst)[256], const char* src) {
    strncpy(dst, src, sizeof dst - 1);
    dst[sizeof dst - 1] = '\0';
}

}  // namespace

extern "C" int is_ipv6_host(const char* text) {
    return text != nullptr && strchr(text, ':') != nullptr ? 1 : 0;
}

extern "C" void save_l3vpn_host_info(const char* ip, int port) {
    if (ip == nullptr) {
        VPN_LOG_INFO_("save_l3vpn_host_info: failed due to ip is NULL");
        return;
    }
    copy_text(g_vpn_viste_host, ip);
    g_vpn_viste_port = port;
}

extern "C" void save_l3vpn_vsite_hostip(vpn_session* sess) {
    save_l3vpn_host_info(session_addr_text(sess).c_str(), static_cast<int>(sess->port));
}

extern "C" host_ip_info get_host_ip(const char* host, int v4_v6) {
    host_ip_info info;
    memset(&info, 0, sizeof info);
    if (host == nullptr) {
        VPN_LOG_INFO_("get_host_ip: failed, invalid hostname");
        return info;
    }
    VPN_LOG_INFO_("get_host_ip: start get host ip, host:%s, v4_v6:%d", host, v4_v6);
    if (is_ipv6_host(host)) {
        info.count = 1;
        copy_text(info.ip_text[0], host);
        VPN_LOG_INFO_("get_host_ip finished due to is_ipv6_host");
        return info;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = v4_v6 == 1 ? AF_UNSPEC : AF_INET;
    addrinfo* list = nullptr;
    if (v4_v6 == 1) {
        VPN_LOG_INFO_("get_host_ip_v6: resolve server host: %s", host);
        int rc = getaddrinfo(host, nullptr, &hints, &list);
        if (rc != 0) {
            VPN_LOG_ERROR_("get_host_ip_v6: cannot get ip address of [%s], error %u", host,
                           static_cast<unsigned>(rc));
            return info;
        }
        for (const addrinfo* ai = list; ai != nullptr && info.count < kMaxAddresses;
             ai = ai->ai_next) {
            std::string text = entry_text(ai);
            if (text.empty()) {
                VPN_LOG_INFO_("set_host_ip: the host is invalid, ai_family is AF_UNSPEC");
                continue;
            }
            copy_text(info.ip_text[info.count++], text.c_str());
        }
    } else {
        int rc = getaddrinfo(host, nullptr, &hints, &list);
        if (rc != 0) {
            VPN_LOG_ERROR_("getaddrinfo: cannot get ip address: %s, error %s", host,
                           gai_strerror(rc));
            return info;
        }
        VPN_LOG_INFO_("get host by name finished.");
        for (const addrinfo* ai = list; ai != nullptr && info.count < kMaxAddresses;
             ai = ai->ai_next) {
            if (ai->ai_family != AF_INET) continue;
            uint32_t addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            info.ip[info.count].addr = addr;
            copy_text(info.ip_text[info.count], ipv4_text(addr).c_str());
            VPN_LOG_INFO_("IP addr(%d): %s", info.count, info.ip_text[info.count]);
            ++info.count;
        }
    }
    freeaddrinfo(list);
    return info;
}

extern "C" int get_host_ip_ipv6(const char* host, char* out) {
    if (host == nullptr) {
        VPN_LOG_INFO_("get_host_ip_ipv6: the host_name is NULL");
        return 0;
    }
    if (host[0] == '\0') {
        VPN_LOG_INFO_("get_host_ip_ipv6: the host_name len is 0");
        return 0;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        VPN_LOG_ERROR_("get_host_ip_ipv6: cannot get ip address for:%s, error %u", host,
                       static_cast<unsigned>(rc));
        return 0;
    }
    std::string text = entry_text(list);
    freeaddrinfo(list);
    if (text.empty()) {
        VPN_LOG_ERROR_("get_host_ip_ipv6: the host is invalid");
        return 0;
    }
    VPN_LOG_INFO_("get_host_ip_ipv6: the ip is: %s", text.c_str());
    memcpy(out, text.data(), text.size());
    return 1;
}
