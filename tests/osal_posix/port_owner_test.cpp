// Whether a local port belongs to this process, a child of it, or someone
// else: real sockets of this process and of processes the tests start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"
#include "vpn_local_queries.h"

namespace {

constexpr int kStream = 1;
constexpr int kDatagram = 2;

struct fd_owner {
    int fd = -1;
    explicit fd_owner(int f = -1) : fd(f) {}
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    ~fd_owner() {
        if (fd >= 0)
            close(fd);
    }
};

// A socket of `socktype` bound to `address` (IPv4 or IPv6 text), port 0 picks
// one; streams listen. -1 when the address family is not available here.
int bound_socket(int socktype, const char* address, uint16_t port = 0) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        return -1;
    }
    int fd = socket(storage.ss_family, socktype == kStream ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    if (storage.ss_family == AF_INET6) {
        int v6only = 0;  // so that ::ffff:a.b.c.d can be bound
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
        (socktype == kStream && listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t local_port(int fd) {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0)
        return 0;
    return ntohs(storage.ss_family == AF_INET6
                     ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

int is_app_port(int socktype, uint16_t port, int* own) {
    return socktype == kStream ? is_app_tcp_port(port, own) : is_app_udp_port(port, own);
}

// IPv6 may be switched off where the tests run.
void note_left_out(const char* case_name) {
    std::printf("[ note ] %s: address not available here, case left out\n", case_name);
}

struct own_case {
    const char* name;
    int socktype;
    const char* address;
    bool counts_as_ours;
};

TEST(PortOwner, SocketsOfThisProcessAreFoundByTheDescriptorScan) {
    const own_case cases[] = {
        {"tcp 127.0.0.1", kStream, "127.0.0.1", true},
        {"tcp any address", kStream, "0.0.0.0", true},
        {"udp 127.0.0.1", kDatagram, "127.0.0.1", true},
        {"udp any address", kDatagram, "0.0.0.0", true},
        // Talks IPv4 on the wire, so a peer sees it as an IPv4 port.
        {"tcp IPv4-mapped", kStream, "::ffff:127.0.0.1", true},
        {"udp IPv4-mapped", kDatagram, "::ffff:127.0.0.1", true},
        {"tcp ::1", kStream, "::1", false},
    };
    for (const own_case& c : cases) {
        SCOPED_TRACE(c.name);
        fd_owner sock(bound_socket(c.socktype, c.address));
        if (sock.fd < 0) {
            note_left_out(c.name);
            continue;
        }
        uint16_t port = local_port(sock.fd);
        const int other_type = c.socktype == kStream ? kDatagram : kStream;

        int own = 7;
        EXPECT_EQ(is_app_port_internal(port, c.socktype, &own), 1);
        EXPECT_EQ(own, c.counts_as_ours ? 1 : 0);
        own = 7;
        EXPECT_EQ(is_app_port_internal(port, other_type, &own), 1);
        EXPECT_EQ(own, 0);

        own = 0;
        EXPECT_EQ(is_app_port(c.socktype, port, &own), c.counts_as_ours ? 1 : 0);
        EXPECT_EQ(own, c.counts_as_ours ? 1 : 0);
        // The holder lookup leaves this process out.
        int pid = -1;
        EXPECT_EQ(ps_get_port_pid(port, c.socktype == kDatagram, &pid, nullptr), 0);
        EXPECT_EQ(pid, -1);
    }
}

TEST(PortOwner, BothEndsOfAConnectionOfThisProcess) {
    fd_owner listener(bound_socket(kStream, "127.0.0.1"));
    ASSERT_GE(listener.fd, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(local_port(listener.fd));
    fd_owner client(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    fd_owner accepted(accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(accepted.fd, 0);
    // The accepted end alone (listener gone) still holds the server port.
    close(listener.fd);
    listener.fd = -1;

    for (uint16_t port : {local_port(client.fd), local_port(accepted.fd)}) {
        SCOPED_TRACE(port);
        int own = 0;
        EXPECT_EQ(is_app_tcp_port(port, &own), 1);
        EXPECT_EQ(own, 1);
        own = 0;
        EXPECT_EQ(is_app_udp_port(port, &own), 0);
        EXPECT_EQ(own, 0);
    }
}

// A process of ours holding a loopback port until its control pipe closes. A
// detached holder is a grandchild whose parent exits at once, so it is
// re-parented away from this process.
class port_holder {
  public:
    port_holder(int socktype, const char* address, bool detached) {
        int report[2];
        int control[2];
        if (pipe(report) != 0 || pipe(control) != 0)
            return;
        pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            close(control[1]);
            if (detached && fork() != 0)
                _exit(0);
            int sock = bound_socket(socktype, address);
            if (sock < 0)
                _exit(1);
            int reply[2] = {static_cast<int>(getpid()), local_port(sock)};
            if (write(report[1], reply, sizeof reply) != sizeof reply)
                _exit(1);
            char byte;
            while (read(control[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(report[1]);
        close(control[0]);
        control_fd_ = control[1];
        if (child < 0) {
            close(report[0]);
            return;
        }
        if (detached) {
            waitpid(child, nullptr, 0);
        } else {
            child_ = child;
        }
        int reply[2] = {0, 0};
        if (read(report[0], reply, sizeof reply) == sizeof reply) {
            pid_ = reply[0];
            port_ = static_cast<uint16_t>(reply[1]);
        }
        close(report[0]);
    }
    ~port_holder() {
        if (control_fd_ >= 0)
            close(control_fd_);
        if (child_ > 0)
            waitpid(child_, nullptr, 0);
    }
    port_holder(const port_holder&) = delete;
    port_holder& operator=(const port_holder&) = delete;

    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }

  private:
    pid_t child_ = -1;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    int control_fd_ = -1;
};

struct holder_case {
    const char* name;
    int socktype;
    const char* address;
    bool detached;
};

TEST(PortOwner, PortsHeldByOtherProcessesAreFoundThroughTheirHolder) {
    const holder_case cases[] = {
        {"tcp child", kStream, "127.0.0.1", false},
        {"udp child", kDatagram, "127.0.0.1", false},
        {"tcp IPv4-mapped child", kStream, "::ffff:127.0.0.1", false},
        {"tcp unrelated", kStream, "127.0.0.1", true},
        {"udp unrelated", kDatagram, "127.0.0.1", true},
    };
    for (const holder_case& c : cases) {
        SCOPED_TRACE(c.name);
        port_holder holder(c.socktype, c.address, c.detached);
        if (holder.pid() <= 0 && std::strchr(c.address, ':') != nullptr) {
            note_left_out(c.name);
            continue;
        }
        ASSERT_GT(holder.pid(), 0);
        ASSERT_NE(holder.port(), 0);

        int own = 7;
        EXPECT_EQ(is_app_port_internal(holder.port(), c.socktype, &own), 1);
        EXPECT_EQ(own, 0);

        int pid = 0;
        int ppid = 0;
        ASSERT_EQ(ps_get_port_pid(holder.port(), c.socktype == kDatagram, &pid, &ppid), 1);
        EXPECT_EQ(pid, holder.pid());
        if (c.detached) {
            EXPECT_NE(ppid, getpid());
        } else {
            EXPECT_EQ(ppid, getpid());
        }
        // The other protocol on the same port number is not the holder's (another
        // process may hold it by chance).
        int other = 0;
        if (ps_get_port_pid(holder.port(), c.socktype != kDatagram, &other, nullptr) == 1) {
            EXPECT_NE(other, holder.pid());
        }

        own = 0;
        EXPECT_EQ(is_app_port(c.socktype, holder.port(), &own), 1);
        EXPECT_EQ(own, c.detached ? 0 : 1);
    }
}

TEST(PortOwner, PortNobodyHoldsHasNoAnswer) {
    for (int socktype : {kStream, kDatagram}) {
        SCOPED_TRACE(socktype);
        uint16_t port = tervox_test::free_port(socktype == kDatagram);
        int own = 0;
        EXPECT_EQ(is_app_port(socktype, port, &own), 0);
        EXPECT_EQ(own, 0);
        int pid = -1;
        int ppid = -1;
        EXPECT_EQ(ps_get_port_pid(port, socktype == kDatagram, &pid, &ppid), 0);
        EXPECT_EQ(pid, -1);
        EXPECT_EQ(ppid, -1);
    }
}

// A port held by a socket on another loopback address is not 127.0.0.1's.
TEST(PortOwner, HolderLookupMatchesOnly127001) {
    port_holder holder(kStream, "127.0.0.2", false);
    ASSERT_GT(holder.pid(), 0);
    EXPECT_EQ(ps_get_port_pid(holder.port(), 0, nullptr, nullptr), 0);
    int own = 0;
    EXPECT_EQ(is_app_tcp_port(holder.port(), &own), 0);
}

// With the descriptor table full, the table cannot be listed: the scan says so
// on standard output and gives no answer, leaving the flag alone.
TEST(PortOwner, UnreadableDescriptorTableIsReportedOnStandardOutput) {
    fd_owner sock(bound_socket(kStream, "127.0.0.1"));
    ASSERT_GE(sock.fd, 0);
    const uint16_t port = local_port(sock.fd);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    tervox_test::stdout_capture capture;
    rlimit tight = saved;
    tight.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = dup(STDIN_FILENO)) >= 0;)
        fillers.push_back(fd);

    int own = 7;
    int result = is_app_port_internal(port, kStream, &own);
    // Nor may the whole query turn that into "held by someone else".
    int own_tcp = 0;
    int result_tcp = is_app_tcp_port(port, &own_tcp);

    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    std::string printed = capture.stop();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(own, 7);
    EXPECT_EQ(printed,
              "cannot call proc_pidinfo to get buffer size\n"
              "cannot call proc_pidinfo to get buffer size\n");
    EXPECT_EQ(result_tcp, 0);
    EXPECT_EQ(own_tcp, 0);
}

}  // namespace
