// The test gateway as a program, for tests that want it in a process of its
// own. It prints "tcp_port=N spa_port=M" once it serves and runs until its
// standard input closes.
//
//   tervox_test_gateway [--bind ADDR] [--port N] [--pki DIR] [--plain]
//                       [--client-cert none|optional|required] [--forward PORT]
//                       [--spa-port N] [--spa-mode ack|error|garbage|silence|other_port]
//                       [--spa-error CODE] [--spa-secret TEXT] [--spa-password TEXT]
//                       [--reply BODY] [--tunnel]
//
// --tunnel serves "vpntunnel" with the frame server (frames counted, not kept).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_gateway/frame_server.h"
#include "test_gateway/gateway.h"

using namespace test_gateway;

int main(int argc, char** argv) {
    scenario sc;
    std::string pki_dir;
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
        else if (opt == "--tunnel") sc.routes.push_back(frames->tunnel_route());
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
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    gw.stop();
    return 0;
}
