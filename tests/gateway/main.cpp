// The test gateway as a program, for tests that want it in a process of its
// own. It prints "tcp_port=N spa_port=M" once it serves, then one line
// "knock from=ADDR:PORT spa_session=HEX" for each knock, with the SPA-Session
// value the knock's session derives, and runs until its standard input closes.
//
//   tervox_test_gateway [--bind ADDR] [--port N] [--pki DIR] [--plain]
//                       [--client-cert none|optional|required] [--forward PORT]
//                       [--spa-port N] [--spa-mode ack|error|garbage|silence|other_port]
//                       [--spa-error CODE] [--spa-secret TEXT] [--spa-password TEXT]
//                       [--reply BODY]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "spa_constants.h"
#include "test_gateway/gateway.h"

using namespace test_gateway;

int main(int argc, char** argv) {
    scenario sc;
    std::string pki_dir;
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
    }
    gateway gw(sc);
    if (!gw.start()) {
        fprintf(stderr, "cannot start the test gateway\n");
        return 1;
    }
    printf("tcp_port=%u spa_port=%u\n", gw.tcp_port(), gw.spa_port());
    fflush(stdout);
    std::atomic<bool> done{false};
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
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    done = true;
    knocks.join();
    gw.stop();
    return 0;
}
