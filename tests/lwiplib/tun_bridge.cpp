#include "tun_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tunlayer.h"

namespace lwip_test {
namespace {

constexpr const char* kTunName = "tvx0";
constexpr int kTunMtu = 1500;

int g_tun_fd = -1;
struct netif g_tun_netif;
// Both last for the process: later tests of a whole-binary run share them.
bool g_in_own_netns = false;
bool g_bridged = false;

// Runs a command to its end in this namespace; true on exit status 0.
bool run(const std::vector<const char*>& argv) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        std::vector<char*> args;
        for (const char* a : argv) args.push_back(const_cast<char*>(a));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The stack's packets for the kernel, written by a thread of their own as the
// tunnel's queue is: a device write does the kernel's receive (and whatever it
// sends in answer) and must not hold the stack's core lock.
struct out_queue {
    std::mutex lock;
    std::condition_variable ready;
    std::vector<std::vector<uint8_t>> packets;  // under lock
};
// Never destroyed: the writer still waits on it while the process exits.
out_queue& g_out = *new out_queue;

// On the stack's thread: one IP packet out to the kernel.
err_t tun_output(struct netif*, struct pbuf* p, const ip4_addr_t*) {
    std::vector<uint8_t> packet(p->tot_len);
    pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
    bool was_empty;
    {
        std::lock_guard<std::mutex> hold(g_out.lock);
        was_empty = g_out.packets.empty();
        g_out.packets.push_back(std::move(packet));
    }
    if (was_empty) g_out.ready.notify_one();
    return ERR_OK;
}

// For the life of the process; a full device queue drops the packet, as a
// link would.
void tun_writer(int tun_fd) {
    std::vector<std::vector<uint8_t>> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(g_out.lock);
            g_out.ready.wait(hold, [] { return !g_out.packets.empty(); });
            batch.swap(g_out.packets);
        }
        for (const auto& packet : batch) {
            ssize_t ignored = write(tun_fd, packet.data(), packet.size());
            (void)ignored;
        }
        batch.clear();
    }
}

err_t tun_netif_init(struct netif* nif) {
    nif->name[0] = 't';
    nif->name[1] = 'u';
    nif->mtu = kTunMtu;
    nif->output = tun_output;
    return ERR_OK;
}

// Packets from the kernel into the stack, for the life of the process. Each
// reader keeps to the device it was started for: a later test of the same
// process starts a bridge of its own.
void tun_reader(int tun_fd) {
    std::vector<uint8_t> packet(65536);
    for (;;) {
        ssize_t n = read(tun_fd, packet.data(), packet.size());
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {tun_fd, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
            continue;
        }
        if (n <= 0) continue;
        struct pbuf* buf = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(n), PBUF_RAM);
        if (buf == nullptr) continue;
        pbuf_take(buf, packet.data(), static_cast<u16_t>(n));
        if (g_tun_netif.input(buf, &g_tun_netif) != ERR_OK) pbuf_free(buf);
    }
}

}  // namespace

bool enter_own_netns(std::string* why) {
    if (g_in_own_netns) return true;
    if (geteuid() != 0) {
        *why = "needs root for a network namespace";
        return false;
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        *why = "no /dev/net/tun";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return false;
    }
    if (!run({"ip", "link", "set", "lo", "up"})) {
        *why = "ip link set lo up failed";
        return false;
    }
    g_in_own_netns = true;
    return true;
}

bool start_tun_bridge(std::string* why) {
    if (g_bridged) return true;
    if (g_tun_fd >= 0) close(g_tun_fd);
    g_tun_fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (g_tun_fd < 0) {
        *why = std::string("open /dev/net/tun: ") + strerror(errno);
        return false;
    }
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", kTunName);
    if (ioctl(g_tun_fd, TUNSETIFF, &ifr) != 0) {
        *why = std::string("TUNSETIFF: ") + strerror(errno);
        return false;
    }
    std::string host_cidr = std::string(kTunHostAddr) + "/24";
    std::string direct_cidr = std::string(kTunDirectAddr) + "/32";
    if (!run({"ip", "addr", "add", host_cidr.c_str(), "dev", kTunName}) ||
        !run({"ip", "addr", "add", direct_cidr.c_str(), "dev", kTunName}) ||
        !run({"ip", "link", "set", kTunName, "up"})) {
        *why = "configuring the TUN device failed";
        return false;
    }
    if (tunlayer_start() != 0) {
        *why = "the stack did not start";
        return false;
    }
    ip4_addr_t addr, mask, gw;
    ip4addr_aton(kTunStackAddr, &addr);
    ip4addr_aton("255.255.255.0", &mask);
    ip4addr_aton(kTunHostAddr, &gw);
    LOCK_TCPIP_CORE();
    netif_add(&g_tun_netif, &addr, &mask, &gw, nullptr, tun_netif_init, tcpip_input);
    netif_set_default(&g_tun_netif);
    netif_set_up(&g_tun_netif);
    netif_set_link_up(&g_tun_netif);
    UNLOCK_TCPIP_CORE();
    ip_addr_t dns;
    ipaddr_aton(kTunHostAddr, &dns);
    dns_setserver(0, &dns);
    std::thread(tun_reader, g_tun_fd).detach();
    std::thread(tun_writer, g_tun_fd).detach();
    g_bridged = true;
    return true;
}

}  // namespace lwip_test
