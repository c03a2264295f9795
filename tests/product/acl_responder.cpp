/*
 * Plays a UDP service behind an lwIP network interface inside the test process. Datagrams routed
 * to the interface reach service_output, which records the payload of a matching query, wraps the
 * current answer in an IPv4/UDP packet and feeds it back through the interface's input. Test
 * threads share the answer and the query list with the stack's thread through state(), under one
 * mutex. start_responder has to run before a query is sent; set_answer applies to the queries that
 * come after it.
 */
#include "acl_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "platform/tunlayer.h"

namespace acl_test {
namespace {

constexpr uint8_t kUdp = 17;
constexpr size_t kIpHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr uint16_t kServicePort = 1314;

struct netif g_ac;

// The stack's thread outlives main, so what it touches is never destroyed.
struct responder_state {
    std::mutex lock;
    std::string answer;                // under lock
    std::vector<std::string> queries;  // under lock
};
responder_state& state() {
    static responder_state* s = new responder_state;
    return *s;
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Adds the ten header words and folds the carries back into 16 bits until none is left, since one
// fold can carry again: 0x1ffff becomes 0x10000, then 1, and the result is 0xfffe.
uint16_t header_checksum(const uint8_t* h) {
    uint32_t sum = 0;
    for (size_t i = 0; i < kIpHeader; i += 2) sum += get16(h + i);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IPv4 datagram from the service back to the querier, without a UDP checksum.
std::vector<uint8_t> answer_packet(const uint8_t* query, const std::string& payload) {
    std::vector<uint8_t> pkt(kIpHeader + kUdpHeader + payload.size(), 0);
    pkt[0] = 0x45;
    put16(&pkt[2], static_cast<uint16_t>(pkt.size()));
    pkt[8] = 64;
    pkt[9] = kUdp;
    memcpy(&pkt[12], query + 16, 4);  // from the service
    memcpy(&pkt[16], query + 12, 4);  // to the querier
    // The checksum covers the finished header and is taken while its own two bytes are still zero,
    // so it comes after the addresses.
    put16(&pkt[10], header_checksum(pkt.data()));
    uint8_t* udp = &pkt[kIpHeader];
    put16(udp, kServicePort);
    memcpy(udp + 2, query + kIpHeader, 2);
    put16(udp + 4, static_cast<uint16_t>(kUdpHeader + payload.size()));
    memcpy(udp + kUdpHeader, payload.data(), payload.size());
    return pkt;
}

// Runs on the stack's thread with the core locked.
err_t service_output(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
    std::vector<uint8_t> bytes(p->tot_len);
    pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
    if (bytes.size() < kIpHeader + kUdpHeader || bytes[9] != kUdp) return ERR_OK;
    uint32_t service = 0;
    inet_pton(AF_INET, "2.255.255.252", &service);
    if (memcmp(&bytes[16], &service, 4) != 0 || get16(&bytes[kIpHeader + 2]) != kServicePort)
        return ERR_OK;
    std::string answer;
    {
        // The answer is copied out so that the lock is released before the packet is built and
        // handed to the stack.
        std::lock_guard<std::mutex> hold(state().lock);
        state().queries.emplace_back(bytes.begin() + kIpHeader + kUdpHeader, bytes.end());
        answer = state().answer;
    }
    if (answer.empty()) return ERR_OK;
    std::vector<uint8_t> pkt = answer_packet(bytes.data(), answer);
    struct pbuf* in = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
    if (in == nullptr) return ERR_MEM;
    pbuf_take(in, pkt.data(), static_cast<u16_t>(pkt.size()));
    // The stack owns the buffer once input accepts it; on refusal it is still ours and must be
    // freed here.
    if (nif->input(in, nif) != ERR_OK) pbuf_free(in);
    return ERR_OK;
}

err_t service_init(struct netif* nif) {
    nif->name[0] = 'a';
    nif->name[1] = 'c';
    nif->mtu = 1500;
    nif->output = service_output;
    return ERR_OK;
}

void add_interface() {
    ip4_addr_t addr, mask;
    ASSERT_TRUE(ip4addr_aton(kInterfaceAddr, &addr));
    ASSERT_TRUE(ip4addr_aton("255.255.255.0", &mask));
    LOCK_TCPIP_CORE();
    netif_add(&g_ac, &addr, &mask, IP4_ADDR_ANY4, nullptr, service_init, tcpip_input);
    netif_set_default(&g_ac);
    netif_set_up(&g_ac);
    netif_set_link_up(&g_ac);
    UNLOCK_TCPIP_CORE();
}

}  // namespace

void start_responder() {
    ASSERT_EQ(0, tunlayer_start());
    static std::once_flag once;
    std::call_once(once, add_interface);
}

void set_answer(const std::string& bytes) {
    std::lock_guard<std::mutex> hold(state().lock);
    state().answer = bytes;
}

std::vector<std::string> queries() {
    std::lock_guard<std::mutex> hold(state().lock);
    return state().queries;
}

}  // namespace acl_test
