// Settings of a network interface for the tests' own devices (the gateway's
// tun, the devices a test application opens): IPv4 address, MTU, up, routes.
// Addresses in network order. False with errno on failure.
#pragma once

#include <cstdint>
#include <string>

namespace test_gateway {

bool netdev_set_ipv4(const std::string& ifname, uint32_t addr_net, uint32_t mask_net);
bool netdev_set_mtu(const std::string& ifname, int mtu);
bool netdev_set_up(const std::string& ifname);
// The packets the device queues toward its reader before it drops.
bool netdev_set_txqueuelen(const std::string& ifname, int packets);
bool netdev_add_route(const std::string& ifname, uint32_t net_net, uint32_t mask_net);
uint32_t ipv4_net(const char* dotted);

}  // namespace test_gateway
