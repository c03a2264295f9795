// The gateway's side of the layer-3 tunnel: the answer to "vpntunnel", the
// two configuration answers (JSON texts or legacy records built here, broken
// ones too), and then the packet stream, split by IP headers both ways: data
// to and from a tun device of the gateway's own (or recorded and injected by
// the test), control packets answered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace test_gateway {

// ---- Legacy records ----------------------------------------------------------

struct legacy_host {
    uint32_t ip_net = 0;  // 0: the gateway itself
    std::string name;
};

struct legacy_common_config {
    uint32_t netpool_flag = 0x100;
    uint32_t keepalive_interval = 30;
    std::vector<legacy_host> hostmap;
    std::vector<std::string> launch_cmds;
    std::vector<std::string> disconnect_cmds;
    uint8_t allow_speed_tunnel = 0;
    uint8_t speed_tunnel_encryption = 0;
};
// The 56-byte record and its sections, lengths counted from the contents.
std::string legacy_common_bytes(const legacy_common_config& c);

struct legacy_network_record {
    uint32_t addr_net = 0;
    uint32_t mask_net = 0;
    uint8_t type = 0;
};

struct legacy_network_config {
    uint32_t resource_flags = 0;
    std::vector<legacy_network_record> include;
    std::vector<legacy_network_record> exclude;
    bool has_proxy = false;
    uint32_t proxy_type = 0;
    std::string proxy_text;
    uint32_t virtual_ip_net = 0;
    uint32_t netmask_net = 0;
    std::vector<uint32_t> dns;
    std::vector<uint32_t> wins;
    std::string search_domain;
};
// The 36-byte record and its sections.
std::string legacy_network_bytes(const legacy_network_config& c);

// The 16-byte header of a configuration message.
std::string config_head(char type, uint32_t length);
// A control packet: the 20-byte header with `total` (0: 20 + payload), then the payload.
std::string control_packet(uint16_t command, uint8_t byte14, uint32_t argument,
                           const std::string& payload = "", uint16_t total = 0);
// An address given as a JSON number: its network-order bytes read little-endian.
uint32_t json_addr(const char* dotted);

// ---- The tunnel ----------------------------------------------------------------

struct l3_tunnel_seen {
    std::vector<std::string> open_requests;     // the whole GET of each open
    std::vector<std::string> common_requests;   // 16 bytes each
    std::vector<std::string> network_requests;  // 48 bytes each
    std::vector<std::string> control_packets;   // from the client, whole
    std::vector<std::string> data_packets;      // from the client (without a device)
    std::vector<std::string> keepalive_paths;   // "tcp" or "udp" per keepalive received
    int tunnels_started = 0;  // configured and carrying packets
    int tunnels_ended = 0;
    // The speed tunnel: each open request as it came (a whole datagram, its
    // header included, or the DTLS record's text); data datagrams as they came
    // (without a device); how many speed tunnels opened, the kind of the last
    // one ("udp" or "dtls"), and datagrams whose header did not hold.
    std::vector<std::string> udp_open_requests;
    std::vector<std::string> udp_datagrams;
    int speed_tunnels_opened = 0;
    std::string speed_tunnel;
    int udp_bad_headers = 0;
    int dtls_handshake_failures = 0;
};

// Packets each way on each path, counted without the lock (the benchmark's
// rates pass through here).
struct l3_tunnel_counters {
    std::atomic<uint64_t> tls_in{0};
    std::atomic<uint64_t> tls_out{0};
    std::atomic<uint64_t> udp_in{0};
    std::atomic<uint64_t> udp_out{0};
};

class l3_tunnel_setup {
public:
    l3_tunnel_setup() = default;
    ~l3_tunnel_setup();
    l3_tunnel_setup(const l3_tunnel_setup&) = delete;
    l3_tunnel_setup& operator=(const l3_tunnel_setup&) = delete;

    // ---- Knobs, set before the gateway starts ----
    // The reply to the open request: status line and header lines (the empty
    // line is added).
    std::string open_reply = "HTTP/1.1 201 OK";
    // The answers: type letter, payload, and L (-1: the payload's size).
    char common_type = 'Q';
    std::string common_payload = R"({"netpool_flag":256,"keepalive_interval":30})";
    int64_t common_length = -1;
    char network_type = 'U';
    std::string network_payload = "{}";
    int64_t network_length = -1;
    // Close right after the common answer, or after the network answer.
    bool close_after_common = false;
    bool close_after_config = false;
    // No answer to keepalives.
    bool silent = false;
    // Nothing more is read from the tunnel, from any thread at any time: what
    // the client writes backs up once the socket buffers are full.
    std::atomic<bool> stop_reading{false};
    // The payload of the answer to an information request.
    std::string info_answer = R"({"qvtoken":0})";
    // A speed-tunnel offer after a client-id packet. With offer_port 0 the
    // gateway serves it on a UDP socket of its own (on the TLS connection's
    // address) and offers that port; another port is offered as it is, and
    // nothing serves it. The key holding "DTLS SPEED TUNNEL" with a core id
    // makes it a DTLS speed tunnel.
    bool offer_after_clientid = false;
    uint32_t offer_port = 0;
    uint8_t offer_core_id = 0;
    std::string offer_key;
    // The answer to an open request, and whether it comes from another port.
    std::string udp_open_reply = "200 OK";
    bool udp_reply_other_port = false;
    // DTLS: the certificate shown is the TLS one, or another gateway's; the
    // cipher list (empty: the library's).
    bool dtls_other_cert = false;
    std::string dtls_ciphers;
    // The speed tunnel falls silent: nothing is answered or sent on it any more.
    std::atomic<bool> udp_silent{false};
    // Data to and from a tun device of the gateway's (opened by open_device).
    bool use_device = false;

    // Opens the device and gives it `addr_net`/`mask_net`, the MTU, up.
    // False with errno when the device or its settings fail.
    bool open_device(uint32_t addr_net, uint32_t mask_net, int mtu, std::string* name);

    // ---- Controls, from any thread ----
    // Bytes to write to every running tunnel as one TLS record each.
    void send(const std::string& record);
    // A packet for the speed tunnel of every running tunnel, sent as the
    // gateway sends (scrambled when asked, no header), once it is open.
    void send_speed(const std::string& packet);
    // Closes every running tunnel's connection.
    void drop();
    l3_tunnel_seen seen() const;
    l3_tunnel_counters counters;
    bool wait_for(const std::function<bool(const l3_tunnel_seen&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

    // ---- Used by the tunnel server ----
    struct tunnel_slot;
    tunnel_slot* join();
    void leave(tunnel_slot* slot);
    void record(const std::function<void(l3_tunnel_seen&)>& change);
    int device_fd() const { return device_fd_; }

private:
    // Changes every running tunnel's slot under its lock and wakes its loop.
    void to_every_tunnel(const std::function<void(tunnel_slot&)>& change);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    l3_tunnel_seen seen_;
    std::vector<tunnel_slot*> running_;  // guarded by mutex_
    int device_fd_ = -1;
};

}  // namespace test_gateway
