// The test gateway as a program, for tests that want it in a process of its
// own. It prints "tcp_port=N spa_port=M" once it serves, then one line
// "knock from=ADDR:PORT spa_session=HEX" for each knock, with the SPA-Session
// value the knock's session derives, and runs until its standard input closes.
//
//   tervox_test_gateway [--bind ADDR] [--port N] [--pki DIR] [--plain]
//                       [--client-cert none|optional|required] [--forward PORT]
//                       [--spa-port N] [--spa-mode ack|error|garbage|silence|other_port]
//                       [--spa-error CODE] [--spa-secret TEXT] [--spa-password TEXT]
//                       [--reply BODY] [--tunnel] [--page PATH FILE]
//                       [--l3tunnel --tun-addr A/P --client-ip A/P --include NET/P ...
//                        --mtu N --keepalive S --legacy --silent
//                        --speed udp|dtls --speed-core N --speed-encrypt
//                        --dtls-other-cert --dtls-ciphers LIST] [--ciphersuites LIST] [--gm]
//
// With --l3tunnel it serves "vpntunnel" with a layer-3 tunnel: its own tun
// device at --tun-addr (printed as "tun=NAME"), the client's address and
// the networks it routes into the tunnel; JSON configuration unless --legacy.
// A line "drop" on standard input closes the tunnel: the first drop the first
// tunnel, the next one the second, each as soon as it runs.
//
// With --speed it offers a speed tunnel after the client's id packet: plain
// UDP (scrambled when the client asks, or always with --speed-encrypt; the
// 4-byte header with a core id, --speed-core, default 0) or DTLS (core id 7
// unless given; the TLS certificate, or another with --dtls-other-cert). It
// prints "speed=KIND opened=N" each time one opens. A line "udp-silence"
// makes every speed tunnel fall silent; "stats" prints "stats tls_in=A
// tls_out=B udp_in=C udp_out=D", the packets each way on each path.
//
// --tunnel serves "vpntunnel" with the frame server (frames counted, not kept);
// beside --l3tunnel it serves the layer-4 tunnels and the tunnel service.
// --gm also serves GM TLS (ECC-SM4-SM3 and ECDHE-SM4-SM3) on the same port.
// --page answers GET requests whose target starts with PATH with the bytes of
// FILE (200, read once at the start).
#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "spa_constants.h"
#include "test_gateway/frame_server.h"
#include "test_gateway/gateway.h"
#include "test_gateway/l3_tunnel.h"
#include "test_gateway/netdev.h"

using namespace test_gateway;

namespace {

struct prefix {
    uint32_t addr_net = 0;
    uint32_t mask_net = 0;
};

prefix parse_prefix(const std::string& text) {
    size_t slash = text.find('/');
    int bits = slash == std::string::npos ? 32 : std::atoi(text.c_str() + slash + 1);
    prefix p;
    p.addr_net = ipv4_net(text.substr(0, slash).c_str());
    p.mask_net = bits <= 0 ? 0 : htonl(bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1));
    return p;
}

std::string json_number(uint32_t addr_net) {
    char buf[24];
    snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(addr_net));  // the bytes read little-endian
    return buf;
}

struct tunnel_options {
    bool enabled = false;
    prefix tun_addr;
    prefix client;
    std::vector<prefix> include;
    int mtu = 1400;
    int keepalive = 30;
    bool legacy = false;
    bool silent = false;
    std::string speed;  // "", "udp" or "dtls"
    int speed_core = -1;
    bool speed_encrypt = false;
    bool dtls_other_cert = false;
    std::string dtls_ciphers;
};

constexpr char kDtlsKeyText[] = "DTLS SPEED TUNNEL";
constexpr uint8_t kDtlsCoreId = 7;

// The key of the offer: 1,500 bytes of a pattern, the DTLS text in it for DTLS.
std::string speed_key(bool dtls) {
    std::string key(1500, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 131 + 17);
    if (dtls) key.replace(100, sizeof kDtlsKeyText - 1, kDtlsKeyText);
    return key;
}

// The configuration answers for the options, in the form asked for.
void configure_tunnel(l3_tunnel_setup& setup, const tunnel_options& o) {
    setup.silent = o.silent;
    bool dtls = o.speed == "dtls";
    if (!o.speed.empty()) {
        setup.offer_after_clientid = true;
        setup.offer_core_id = static_cast<uint8_t>(o.speed_core >= 0 ? o.speed_core : dtls ? kDtlsCoreId : 0);
        setup.offer_key = speed_key(dtls);
        setup.dtls_other_cert = o.dtls_other_cert;
        setup.dtls_ciphers = o.dtls_ciphers;
    }
    std::string speed_fields = o.speed.empty() ? "" : std::string(",\"allow_speed_tunnel\":1,\"speed_tunnel_encryption\":") +
                                                           (o.speed_encrypt ? "1" : "0");
    if (o.legacy) {
        setup.open_reply = "HTTP/1.1 200 OK";
        legacy_common_config common;
        common.keepalive_interval = static_cast<uint32_t>(o.keepalive);
        common.allow_speed_tunnel = o.speed.empty() ? 0 : 1;
        common.speed_tunnel_encryption = o.speed_encrypt ? 1 : 0;
        setup.common_payload = legacy_common_bytes(common);
        legacy_network_config net;
        net.virtual_ip_net = o.client.addr_net;
        net.netmask_net = o.client.mask_net;
        for (const prefix& p : o.include) net.include.push_back({p.addr_net, p.mask_net, 0});
        setup.network_payload = legacy_network_bytes(net);
        return;
    }
    setup.common_payload = "{\"netpool_flag\":256,\"keepalive_interval\":" + std::to_string(o.keepalive) +
                           speed_fields + "}";
    std::string items;
    for (const prefix& p : o.include)
        items += (items.empty() ? "" : ",") + std::string("{\"resource_type\":0,\"ip\":") +
                 json_number(p.addr_net) + ",\"mask\":" + json_number(p.mask_net) + "}";
    setup.network_payload = "{\"client_ipv4\":" + json_number(o.client.addr_net) +
                            ",\"client_ipv4_mask\":" + json_number(o.client.mask_net) +
                            ",\"include_network_resource\":{\"ipv4\":[" + items + "]}}";
}

bool read_whole_file(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    scenario sc;
    std::string pki_dir;
    tunnel_options tunnel;
    frame_script counted_only;
    counted_only.max_logged_frames = 0;
    auto frames = std::make_shared<frame_server>(counted_only);
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (opt == "--bind") sc.bind_addr = value();
        else if (opt == "--port") sc.tcp_port = static_cast<uint16_t>(std::atoi(value().c_str()));
        else if (opt == "--pki") pki_dir = value();
        else if (opt == "--plain") sc.tls = false;
        else if (opt == "--forward") sc.forward_port = static_cast<uint16_t>(std::atoi(value().c_str()));
        else if (opt == "--client-cert") {
            std::string v = value();
            sc.client_cert = v == "required" ? client_cert_mode::required
                             : v == "optional" ? client_cert_mode::optional
                                               : client_cert_mode::none;
        } else if (opt == "--spa-port") {
            sc.spa.enabled = true;
            sc.spa.port = static_cast<uint16_t>(std::atoi(value().c_str()));
        } else if (opt == "--spa-mode") {
            std::string v = value();
            sc.spa.enabled = true;
            sc.spa.mode = v == "error" ? spa_mode::error
                          : v == "garbage" ? spa_mode::garbage
                          : v == "silence" ? spa_mode::silence
                          : v == "other_port" ? spa_mode::other_port
                                              : spa_mode::ack;
        } else if (opt == "--spa-error") sc.spa.error_code = static_cast<uint32_t>(std::atoi(value().c_str()));
        else if (opt == "--spa-secret") sc.spa.secret = value();
        else if (opt == "--spa-password") sc.spa.password = value();
        else if (opt == "--reply") sc.default_reply = plain_reply(value());
        else if (opt == "--l3tunnel") tunnel.enabled = true;
        else if (opt == "--tun-addr") tunnel.tun_addr = parse_prefix(value());
        else if (opt == "--client-ip") tunnel.client = parse_prefix(value());
        else if (opt == "--include") tunnel.include.push_back(parse_prefix(value()));
        else if (opt == "--mtu") tunnel.mtu = std::atoi(value().c_str());
        else if (opt == "--keepalive") tunnel.keepalive = std::atoi(value().c_str());
        else if (opt == "--legacy") tunnel.legacy = true;
        else if (opt == "--silent") tunnel.silent = true;
        else if (opt == "--speed") tunnel.speed = value();
        else if (opt == "--speed-core") tunnel.speed_core = std::atoi(value().c_str());
        else if (opt == "--speed-encrypt") tunnel.speed_encrypt = true;
        else if (opt == "--dtls-other-cert") tunnel.dtls_other_cert = true;
        else if (opt == "--dtls-ciphers") tunnel.dtls_ciphers = value();
        else if (opt == "--ciphersuites") sc.tls13_ciphersuites = value();
        else if (opt == "--gm") sc.gm_tls = true;
        else if (opt == "--tunnel") sc.routes.push_back(frames->tunnel_route());
        else if (opt == "--page") {
            std::string path = value();
            std::string file = value();
            std::string body;
            if (!read_whole_file(file, &body)) {
                fprintf(stderr, "cannot read %s\n", file.c_str());
                return 2;
            }
            sc.routes.push_back({"GET", path, plain_reply(body)});
        }
        else {
            fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    if (sc.tls && sc.forward_port == 0) {
        if (pki_dir.empty()) {
            char tmpl[] = "/tmp/tervox-gateway-XXXXXX";
            if (mkdtemp(tmpl) == nullptr) return 1;
            pki_dir = tmpl;
        }
        sc.pki = make_pki(pki_dir);
        if (sc.gm_tls) sc.gm_pki = make_gm_pki(pki_dir + "/gm");
    }
    std::string tun_name;
    if (tunnel.enabled) {
        sc.l3tunnel = std::make_shared<l3_tunnel_setup>();
        configure_tunnel(*sc.l3tunnel, tunnel);
        if (tunnel.tun_addr.addr_net != 0 &&
            !sc.l3tunnel->open_device(tunnel.tun_addr.addr_net, tunnel.tun_addr.mask_net, tunnel.mtu,
                                      &tun_name)) {
            fprintf(stderr, "cannot open the tunnel device: %s\n", strerror(errno));
            return 1;
        }
    }
    gateway gw(sc);
    if (!gw.start()) {
        fprintf(stderr, "cannot start the test gateway\n");
        return 1;
    }
    printf("tcp_port=%u spa_port=%u", gw.tcp_port(), gw.spa_port());
    if (!tun_name.empty()) printf(" tun=%s", tun_name.c_str());
    printf("\n");
    fflush(stdout);
    std::atomic<bool> done{false};
    std::thread speed_watch([&] {
        if (!sc.l3tunnel) return;
        int printed = 0;
        while (!done) {
            sc.l3tunnel->wait_for([&](const l3_tunnel_seen& s) { return s.speed_tunnels_opened > printed; },
                                  std::chrono::milliseconds(100));
            l3_tunnel_seen s = sc.l3tunnel->seen();
            for (; printed < s.speed_tunnels_opened; ++printed)
                printf("speed=%s opened=%d\n", s.speed_tunnel.c_str(), printed + 1);
            fflush(stdout);
        }
    });
    std::thread knocks([&] {
        size_t printed = 0;
        while (!done) {
            gw.wait_for([&](const gateway_log& l) { return l.knocks.size() > printed; },
                        std::chrono::milliseconds(100));
            gateway_log log = gw.log();
            for (; printed < log.knocks.size(); ++printed) {
                const knock_seen& k = log.knocks[printed];
                printf("knock from=%s spa_session=%04x%08x%016llx\n", k.from.c_str(), kSpaVersion2,
                       k.rand_value, static_cast<unsigned long long>(k.derived_session));
            }
            fflush(stdout);
        }
    });
    std::string pending;
    int drops = 0;
    char buf[256];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (line == "udp-silence" && sc.l3tunnel) {
                sc.l3tunnel->udp_silent = true;
            } else if (line == "stats" && sc.l3tunnel) {
                const l3_tunnel_counters& c = sc.l3tunnel->counters;
                printf("stats tls_in=%llu tls_out=%llu udp_in=%llu udp_out=%llu\n",
                       static_cast<unsigned long long>(c.tls_in.load()),
                       static_cast<unsigned long long>(c.tls_out.load()),
                       static_cast<unsigned long long>(c.udp_in.load()),
                       static_cast<unsigned long long>(c.udp_out.load()));
                fflush(stdout);
            } else if (line == "drop" && sc.l3tunnel) {
                // Each drop is for the next tunnel: one that may still be opening.
                int target = ++drops;
                sc.l3tunnel->wait_for([&](const l3_tunnel_seen& s) { return s.tunnels_started >= target; },
                                      std::chrono::seconds(20));
                sc.l3tunnel->drop();
            }
        }
    }
    done = true;
    knocks.join();
    speed_watch.join();
    gw.stop();
    return 0;
}
