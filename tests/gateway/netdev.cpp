// Interface settings through the classic ioctls on an IPv4 datagram socket.
#include "test_gateway/netdev.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_gateway {
namespace {

bool with_socket(unsigned long request, void* arg) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ioctl(fd, request, arg) == 0;
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

ifreq named(const std::string& ifname) {
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname.c_str());
    return ifr;
}

void put_addr(sockaddr* sa, uint32_t addr_net) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = addr_net;
    memcpy(sa, &in, sizeof in);
}

}  // namespace

uint32_t ipv4_net(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

bool netdev_set_ipv4(const std::string& ifname, uint32_t addr_net, uint32_t mask_net) {
    ifreq ifr = named(ifname);
    put_addr(&ifr.ifr_addr, addr_net);
    if (!with_socket(SIOCSIFADDR, &ifr)) return false;
    ifr = named(ifname);
    put_addr(&ifr.ifr_netmask, mask_net);
    return with_socket(SIOCSIFNETMASK, &ifr);
}

bool netdev_set_mtu(const std::string& ifname, int mtu) {
    ifreq ifr = named(ifname);
    ifr.ifr_mtu = mtu;
    return with_socket(SIOCSIFMTU, &ifr);
}

bool netdev_set_txqueuelen(const std::string& ifname, int packets) {
    ifreq ifr = named(ifname);
    ifr.ifr_qlen = packets;
    return with_socket(SIOCSIFTXQLEN, &ifr);
}

bool netdev_set_up(const std::string& ifname) {
    ifreq ifr = named(ifname);
    if (!with_socket(SIOCGIFFLAGS, &ifr)) return false;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    return with_socket(SIOCSIFFLAGS, &ifr);
}

bool netdev_add_route(const std::string& ifname, uint32_t net_net, uint32_t mask_net) {
    rtentry rt{};
    put_addr(&rt.rt_dst, net_net & mask_net);
    put_addr(&rt.rt_genmask, mask_net);
    rt.rt_flags = RTF_UP;
    char dev[IFNAMSIZ];
    snprintf(dev, sizeof dev, "%s", ifname.c_str());
    rt.rt_dev = dev;
    return with_socket(SIOCADDRT, &rt) || errno == EEXIST;
}

}  // namespace test_gateway
