// Resolving a session's gateway host into its socket address. A host with
// several IPv4 addresses gets a race: up to three probes connect at once and
// the first that gets through names the address.
//
// The race belongs to the call: its lock, flag, threads and winner live on
// the caller's stack, probes connect to the caller's port and write only the
// race record, and one race runs at a time in the process.
#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

#include "conn_internal.h"
#include "osal.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_log.h"

namespace {

constexpr int kMaxProbes = 3;
const char* const kProbeNames[kMaxProbes] = {"first", "second", "third"};

struct address_race;

struct address_probe {
    address_race* race;
    sockaddr_in addr;
};

struct address_race {
    mtx_t g_sync_lock;        // guards g_need_set_host_ip and winner
    cnd_t g_sync_cond;
    int g_need_set_host_ip = 1;
    sockaddr_in winner{};
    thrd_t threads[kMaxProbes] = {};
    address_probe probes[kMaxProbes] = {};
};

// Callers on different threads take turns for the whole race.
mtx_t* race_turn_lock() {
    static static_mtx lock;
    return lock.get();
}

void init_thread(address_race* race) {
    mtx_init(&race->g_sync_lock, MTX_RECURSIVE);
    cnd_init(&race->g_sync_cond);
    for (thrd_t& t : race->threads) thrd_set_null(&t);
}

void wait_and_destroy_thread(address_race* race, int count) {
    for (int i = 0; i < count && i < kMaxProbes; ++i)
        if (!thrd_is_null(race->threads[i])) thrd_join(race->threads[i], nullptr);
    cnd_destroy(&race->g_sync_cond);
    mtx_destroy(&race->g_sync_lock);
}

int race_need(address_race* race) {
    mtx_guard guard(&race->g_sync_lock);
    return race->g_need_set_host_ip;
}

int vpn_sethostip_routine(void* arg) {
    auto* probe = static_cast<address_probe*>(arg);
    address_race* race = probe->race;
    std::string text = ipv4_text(probe->addr.sin_addr.s_addr);
    VPN_LOG_INFO_("vpn_sethostip_routine: create socket begin, host:%s, port:%d", text.c_str(),
                  ntohs(probe->addr.sin_port));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        VPN_LOG_ERROR_("cannot create socket to vpn server");
        return 0;
    }
    VPN_LOG_INFO_("vpn_sethostip_routine: wait for connect successfully");
    connect_wait_result res =
        connect_with_wait(fd, reinterpret_cast<const sockaddr*>(&probe->addr), sizeof probe->addr,
                          gateway_conn_timing_settings().probe_wait_ms, nullptr);
    sock_set_block(fd, 1);
    if (res == connect_wait_result::connected) {
        VPN_LOG_INFO_("vpn_sethostip_routine: connect to host ip successfully, g_need_set_host_ip=%d.",
                      race_need(race));
        mtx_guard guard(&race->g_sync_lock);
        if (race->g_need_set_host_ip == 1) {
            race->winner = probe->addr;
            VPN_LOG_INFO_("set host ip: [%s]", text.c_str());
            race->g_need_set_host_ip = 0;
        }
    }
    if (fd != 0 && fd != -1) close(fd);
    VPN_LOG_INFO_("vpn_sethostip_routine: end, g_need_set_host_ip:%d", race_need(race));
    return 0;
}

void set_ipv4(vpn_session* sess, const sockaddr_in& from) {
    sess->server_addr.sin_family = AF_INET;
    sess->server_addr.sin_addr = from.sin_addr;
    sess->server_addr.sin_port = htons(static_cast<uint16_t>(sess->port));
}

void set_ipv6(vpn_session* sess, const sockaddr_in6& from) {
    sess->server_addr6.sin6_family = AF_INET6;
    sess->server_addr6.sin6_addr = from.sin6_addr;
    sess->server_addr6.sin6_port = htons(static_cast<uint16_t>(sess->port));
    // A zero IPv4 address is what selects IPv6 for the connect.
    sess->server_addr.sin_addr.s_addr = 0;
}

int run_race(vpn_session* sess, const addrinfo* list) {
    mtx_guard turn(race_turn_lock());
    address_race race;
    init_thread(&race);
    {
        mtx_guard guard(&race.g_sync_lock);
        race.g_need_set_host_ip = 1;
    }
    int started = 0;
    int ipv4_count = 0;
    bool have_ipv6 = false;
    std::string ipv6_taken;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6) {
            if (!have_ipv6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
                set_ipv6(sess, *in6);
                have_ipv6 = true;
                ipv6_taken = ipv6_text(in6->sin6_addr);
                VPN_LOG_INFO_("set_host_ip: current ip is v6: %s, no need do thread detect, continue...",
                              ipv6_taken.c_str());
            }
            continue;
        }
        if (ai->ai_family != AF_INET) continue;
        if (++ipv4_count > kMaxProbes) {
            VPN_LOG_INFO_("set_host_ip: the host [%s] has more than three items of address",
                          sess->host);
            break;
        }
        address_probe& probe = race.probes[started];
        probe.race = &race;
        probe.addr = *reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        probe.addr.sin_port = htons(static_cast<uint16_t>(sess->port));
        VPN_LOG_INFO_("set_host_ip: create thread %s to set host ip", kProbeNames[started]);
        if (thrd_create(&race.threads[started], vpn_sethostip_routine, &probe) == OSAL_OK)
            ++started;
    }
    VPN_LOG_INFO_("set_host_ip: start to wait for getting the available ip, ip_num:%d, g_need_set_host_ip:%d",
                  ipv4_count, race_need(&race));
    const gateway_conn_timing& timing = gateway_conn_timing_settings();
    for (int i = 0; i < timing.race_poll_count && race_need(&race) != 0; ++i)
        usleep(static_cast<useconds_t>(timing.race_poll_interval_ms) * 1000);
    VPN_LOG_INFO_("set_host_ip: start wait_and_destroy_thread...");
    bool won = race_need(&race) == 0;
    sockaddr_in winner = race.winner;
    wait_and_destroy_thread(&race, started);

    if (won) {
        set_ipv4(sess, winner);
        std::string text = ipv4_text(winner.sin_addr.s_addr);
        VPN_LOG_INFO_("set_host_ip finished and success ipv4: %s", text.c_str());
        {
            mtx_guard hold(memory_info_lock());
            snprintf(g_l3vpn_memory_info.host, sizeof g_l3vpn_memory_info.host, "%s", sess->host);
            snprintf(g_l3vpn_memory_info.ip, sizeof g_l3vpn_memory_info.ip, "%s", text.c_str());
        }
        save_l3vpn_host_info(text.c_str(), static_cast<int>(sess->port));
        return VPN_OK;
    }
    if (have_ipv6) {
        VPN_LOG_INFO_("set_host_ip finished and success ipv6: %s", ipv6_taken.c_str());
        save_l3vpn_host_info(ipv6_taken.c_str(), static_cast<int>(sess->port));
        return VPN_OK;
    }
    VPN_LOG_INFO_("there is no valid address");
    save_l3vpn_vsite_hostip(sess);
    return VPN_ERR_SOCKET_CONNECT;
}

}  // namespace

gateway_conn_timing& gateway_conn_timing_settings() {
    static gateway_conn_timing timing;
    return timing;
}

extern "C" int set_host_ip(vpn_session* sess, uint8_t use_previous) {
    VPN_LOG_INFO_("set_host_ip: resolve server host: %s, g_vpn_viste_host:%s, g_vpn_viste_port:%d, vpn flags: 0x%08x",
                  sess->host, g_vpn_viste_host, g_vpn_viste_port, sess->flags);
    // A tunnel session of the VPN daemon takes the gateway the daemon connected.
    if ((sess->flags & VPN_FLAG_DAEMON_L3) && g_vpn_viste_host[0] != '\0' &&
        !is_ipv6_host(g_vpn_viste_host) && g_vpn_viste_port >= 1) {
        if (sess->port == static_cast<uint32_t>(g_vpn_viste_port)) {
            sess->server_addr.sin_family = AF_INET;
            sess->server_addr.sin_addr.s_addr = inet_addr(g_vpn_viste_host);
            sess->server_addr.sin_port = htons(static_cast<uint16_t>(g_vpn_viste_port));
        }
        return VPN_OK;
    }

    const char* name;
    host_memory_info cached;
    {
        mtx_guard hold(memory_info_lock());
        cached = g_l3vpn_memory_info;
    }
    if (cached.ip[0] != '\0' &&
        (strcmp(cached.host, sess->host) == 0 || strcmp(cached.host, sess->domain) == 0)) {
        name = cached.ip;
    } else {
        l3vpn_memory_info_clear();
        if (use_previous == 1) {
            VPN_LOG_INFO_("set_host_ip: use previous server host: %s", sess->domain);
            name = sess->domain;
        } else {
            name = sess->host;
        }
    }
    std::string resolving = name;  // the cache may be emptied below
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(resolving.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        VPN_LOG_ERROR_("set_host_ip: cannot get ip address of [%s], error %u", sess->host,
                       static_cast<unsigned>(rc));
        return VPN_ERR_UNKNOWN_HOST;
    }
    VPN_LOG_INFO_("set_host_ip: get addrinfo of host successfully");

    if (list->ai_next == nullptr) {
        std::string text;
        if (list->ai_family == AF_INET6) {
            set_ipv6(sess, *reinterpret_cast<const sockaddr_in6*>(list->ai_addr));
        } else if (list->ai_family == AF_INET) {
            set_ipv4(sess, *reinterpret_cast<const sockaddr_in*>(list->ai_addr));
        } else {
            VPN_LOG_ERROR_("set_host_ip: the host is invalid");
            freeaddrinfo(list);
            return VPN_ERR_SOCKET_CONNECT;
        }
        VPN_LOG_INFO_("set_host_ip: host correspondes to only one ip [%s]",
                      session_addr_text(sess).c_str());
        l3vpn_memory_info_clear();
        save_l3vpn_vsite_hostip(sess);
        freeaddrinfo(list);
        return VPN_OK;
    }

    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET)
            VPN_LOG_INFO_("set_host_ip: host correspondes to ipv4 [%s]",
                          ipv4_text(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr).c_str());
        else if (ai->ai_family == AF_INET6)
            VPN_LOG_INFO_("set_host_ip: host correspondes to ipv6 [%s]",
                          ipv6_text(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr).c_str());
    }
    rc = run_race(sess, list);
    freeaddrinfo(list);
    return rc;
}
