// The resolver's servers and its questions to them, over UDP sockets of the
// stack itself. Each lookup has its own socket with a random port and id; a
// reply counts only when it comes from the asked server's port 53 and
// carries our id and question.
#include <poll.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "dns_message.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/tunlayer.h"
#include "resolver.h"

namespace tunlayer {
namespace {

constexpr unsigned kDefaultAttemptTimeoutMs = 1000;
constexpr unsigned kDefaultAttempts = 3;
constexpr uint16_t kFirstEphemeralPort = 49152;
constexpr unsigned kPortTries = 8;
// Replies without EDNS stay within 512 bytes; room for larger ones that
// would otherwise be cut and refused.
constexpr size_t kReplyBufLen = 4096;

struct server_table {
    server_table() {
        for (ip_addr_t& s : servers)
            ip_addr_set_zero(&s);
    }
    platform_mutex lock;
    ip_addr_t servers[TUNLAYER_DNS_MAX_SERVERS];  // under lock
};

// Never destroyed: threads of the library may still look names up while
// the process exits.
server_table& servers() {
    static server_table* t = new server_table;
    return *t;
}

std::atomic<unsigned> g_attempt_timeout_ms{kDefaultAttemptTimeoutMs};
std::atomic<unsigned> g_attempts{kDefaultAttempts};

bool random_u16(uint16_t* out) {
    return getrandom(out, sizeof *out, 0) == static_cast<ssize_t>(sizeof *out);
}

// Owns one stack descriptor.
class stack_socket {
  public:
    explicit stack_socket(int fd) : fd_(fd) {}
    ~stack_socket() {
        if (fd_ >= 0)
            lwip_close(fd_);
    }
    stack_socket(const stack_socket&) = delete;
    stack_socket& operator=(const stack_socket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

struct server_endpoint {
    struct sockaddr_storage addr {};
    socklen_t addr_len = 0;
    char text[IPADDR_STRLEN_MAX] = {};
};

void make_endpoint(const ip_addr_t& server, server_endpoint* ep) {
    ep->addr_len = to_sockaddr(server, kDnsServerPort, &ep->addr);
    ipaddr_ntoa_r(&server, ep->text, sizeof ep->text);
}

bool same_endpoint(const server_endpoint& ep, const struct sockaddr_storage& from,
                   socklen_t from_len) {
    if (from.ss_family != ep.addr.ss_family)
        return false;
    if (from.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const struct sockaddr_in&>(from);
        const auto& b = reinterpret_cast<const struct sockaddr_in&>(ep.addr);
        return from_len >= sizeof a && a.sin_port == b.sin_port &&
               a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    const auto& a = reinterpret_cast<const struct sockaddr_in6&>(from);
    const auto& b = reinterpret_cast<const struct sockaddr_in6&>(ep.addr);
    return from_len >= sizeof a && a.sin6_port == b.sin6_port &&
           memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

// A random source port, so that a reply cannot be forged by guessing the id
// alone. The stack picks one itself if every try is taken.
bool bind_random_port(int fd, int family) {
    ip_addr_t any;
    ip_addr_set_any_val(family == AF_INET6, any);
    struct sockaddr_storage local;
    for (unsigned i = 0; i < kPortTries; ++i) {
        uint16_t r = 0;
        if (!random_u16(&r))
            break;
        const uint16_t port = uint16_t(kFirstEphemeralPort + r % (65536u - kFirstEphemeralPort));
        const socklen_t len = to_sockaddr(any, port, &local);
        if (lwip_bind(fd, reinterpret_cast<struct sockaddr*>(&local), len) == 0)
            return true;
        if (errno != EADDRINUSE)
            return false;
    }
    const socklen_t len = to_sockaddr(any, 0, &local);
    return lwip_bind(fd, reinterpret_cast<struct sockaddr*>(&local), len) == 0;
}

enum class exchange { answered, refused_answer, silent };

// Asks one server; an answer of any kind but a usable one ends the wait
// for that server. Stray and malformed datagrams are skipped.
exchange ask_server(const ip_addr_t& server, const dns_question& q, dns_reply* reply,
                    dns_address* addr) {
    server_endpoint ep;
    make_endpoint(server, &ep);
    const int family = ep.addr.ss_family;
    stack_socket sock(lwip_socket(family, SOCK_DGRAM, 0));
    if (sock.get() < 0 || !bind_random_port(sock.get(), family)) {
        TUNLAYER_DEBUG("dns: no socket to ask %s (errno %d)", ep.text, errno);
        return exchange::silent;
    }
    uint8_t query[kDnsMaxQueryLen];
    const size_t query_len = dns_write_query(q, query, sizeof query);
    if (query_len == 0)
        return exchange::silent;

    const unsigned attempts = g_attempts.load();
    const unsigned timeout_ms = g_attempt_timeout_ms.load();
    uint8_t buf[kReplyBufLen];
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
        if (lwip_sendto(sock.get(), query, query_len, 0,
                        reinterpret_cast<const struct sockaddr*>(&ep.addr), ep.addr_len) < 0) {
            TUNLAYER_DEBUG("dns: cannot send to %s (errno %d)", ep.text, errno);
            return exchange::silent;
        }
        const int64_t deadline = platform_monotonic_ms() + timeout_ms;
        for (;;) {
            const int64_t left = deadline - platform_monotonic_ms();
            if (left <= 0)
                break;
            struct pollfd pfd = {sock.get(), POLLIN, 0};
            const int ready = lwip_poll(&pfd, 1, int(left));
            if (ready < 0)
                return exchange::silent;
            if (ready == 0)
                break;
            struct sockaddr_storage from {};
            socklen_t from_len = sizeof from;
            const ssize_t n = lwip_recvfrom(sock.get(), buf, sizeof buf, MSG_DONTWAIT,
                                            reinterpret_cast<struct sockaddr*>(&from), &from_len);
            if (n < 0) {
                if (errno == EWOULDBLOCK || errno == EAGAIN)
                    continue;
                return exchange::silent;
            }
            if (!same_endpoint(ep, from, from_len)) {
                TUNLAYER_DEBUG("dns: skipped a datagram not from %s", ep.text);
                continue;
            }
            const dns_reply r = dns_read_reply(buf, size_t(n), q, addr);
            if (r == dns_reply::malformed || r == dns_reply::not_ours) {
                TUNLAYER_DEBUG("dns: skipped a reply from %s: %s", ep.text, dns_reply_name(r));
                continue;
            }
            *reply = r;
            return r == dns_reply::server_error ? exchange::refused_answer : exchange::answered;
        }
    }
    TUNLAYER_DEBUG("dns: %s did not answer", ep.text);
    return exchange::silent;
}

dns_outcome ask_servers(const char* name, uint16_t qtype, ip_addr_t* out) {
    ip_addr_t list[TUNLAYER_DNS_MAX_SERVERS];
    {
        server_table& t = servers();
        platform_guard guard(t.lock);
        for (size_t i = 0; i < TUNLAYER_DNS_MAX_SERVERS; ++i)
            ip_addr_copy(list[i], t.servers[i]);
    }
    dns_question q;
    q.qtype = qtype;
    if (!dns_encode_name(name, &q) || !random_u16(&q.id))
        return dns_outcome::not_found;

    bool heard_back = false;
    for (const ip_addr_t& server : list) {
        if (ip_addr_isany_val(server))
            continue;
        dns_reply reply = dns_reply::not_ours;
        dns_address addr;
        const exchange ex = ask_server(server, q, &reply, &addr);
        if (ex == exchange::silent)
            continue;
        heard_back = true;
        if (ex == exchange::refused_answer)
            continue;
        if (reply != dns_reply::address)
            return dns_outcome::not_found;
        ip_addr_set_zero(out);
        if (addr.len == 16) {
            IP_SET_TYPE_VAL(*out, IPADDR_TYPE_V6);
            memcpy(ip_2_ip6(out)->addr, addr.bytes, 16);
            ip6_addr_clear_zone(ip_2_ip6(out));
        } else {
            IP_SET_TYPE_VAL(*out, IPADDR_TYPE_V4);
            memcpy(&ip_2_ip4(out)->addr, addr.bytes, 4);
        }
        return dns_outcome::found;
    }
    return heard_back ? dns_outcome::not_found : dns_outcome::no_answer;
}

}  // namespace

dns_outcome dns_lookup(const char* name, want_family fam, ip_addr_t* out) {
    if (fam == want_family::v6)
        return ask_servers(name, kDnsTypeAAAA, out);
    const dns_outcome v4 = ask_servers(name, kDnsTypeA, out);
    // Without an IPv4 answer, an IPv6 one will do; a silent server is not
    // asked again.
    if (fam == want_family::v4 || v4 != dns_outcome::not_found)
        return v4;
    return ask_servers(name, kDnsTypeAAAA, out);
}

}  // namespace tunlayer

extern "C" void dns_setserver(u8_t numdns, const ip_addr_t* dnsserver) {
    if (numdns >= TUNLAYER_DNS_MAX_SERVERS)
        return;
    tunlayer::server_table& t = tunlayer::servers();
    platform_guard guard(t.lock);
    if (dnsserver != nullptr) {
        ip_addr_copy(t.servers[numdns], *dnsserver);
    } else {
        ip_addr_set_zero(&t.servers[numdns]);
    }
}

extern "C" const ip_addr_t* dns_getserver(u8_t numdns) {
    if (numdns >= TUNLAYER_DNS_MAX_SERVERS)
        return IP_ADDR_ANY;
    return &tunlayer::servers().servers[numdns];
}

extern "C" void dns_clearserver(void) {
    for (u8_t i = 0; i < TUNLAYER_DNS_MAX_SERVERS; ++i)
        dns_setserver(i, nullptr);
}

extern "C" void tunlayer_dns_set_timing(unsigned attempt_timeout_ms, unsigned attempts) {
    if (attempt_timeout_ms != 0)
        tunlayer::g_attempt_timeout_ms = attempt_timeout_ms;
    if (attempts != 0)
        tunlayer::g_attempts = attempts;
}
