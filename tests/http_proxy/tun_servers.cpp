#include "tun_servers.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/tunlayer.h"
#include "proxy_test_env.h"
#include "sign_on_site.h"
#include "test_util.h"
#include "tun_bridge.h"
#include "vpn_lwip.h"

namespace proxy_env {
namespace {

constexpr int kStartWaitMs = 15000;

std::string nginx_conf(const std::string& dir) {
    // The test root is private to root: the worker reads it as root too.
    return "user root;\n"
           "worker_processes 1;\n"
           "daemon off;\n"
           "pid " + dir + "/nginx.pid;\n"
           "error_log " + dir + "/error.log;\n"
           "events { worker_connections 256; }\n"
           "http {\n"
           "  log_format brief '$remote_addr $request';\n"
           "  access_log " + dir + "/access.log brief;\n"
           "  client_body_temp_path " + dir + "/tmp/body;\n"
           "  proxy_temp_path " + dir + "/tmp/proxy;\n"
           "  fastcgi_temp_path " + dir + "/tmp/fastcgi;\n"
           "  uwsgi_temp_path " + dir + "/tmp/uwsgi;\n"
           "  scgi_temp_path " + dir + "/tmp/scgi;\n"
           "  default_type text/html;\n"
           "  server {\n"
           "    listen " + std::string(lwip_test::kTunHostAddr) + ":80;\n"
           "    listen " + std::string(lwip_test::kTunDirectAddr) + ":80;\n"
           "    listen " + std::string(lwip_test::kTunHostAddr) + ":443 ssl;\n"
           "    ssl_certificate " + dir + "/cert.pem;\n"
           "    ssl_certificate_key " + dir + "/key.pem;\n"
           "    root " + dir + "/www;\n" + kSignOnLocations +
           "  }\n"
           "}\n";
}

}  // namespace

tun_servers::tun_servers() : dir_(tervox_test::root() + "/servers") {}

tun_servers::~tun_servers() {
    nginx_.stop();
    dnsmasq_.stop();
}

std::string tun_servers::access_log() const { return tervox_test::read_file(dir_ + "/access.log"); }

bool tun_servers::start_nginx(std::string* why) {
    std::filesystem::create_directories(dir_ + "/www");
    std::filesystem::create_directories(dir_ + "/tmp");
    tervox_test::write_file(dir_ + "/www/index.html",
                            "<html><body><p id=\"t\">behind the tunnel</p></body></html>\n");
    tervox_test::write_file(dir_ + "/www/direct.html",
                            "<html><body><p id=\"t\">straight there</p></body></html>\n");
    std::string out;
    if (run_capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_ + "/key.pem", "-out",
                     dir_ + "/cert.pem", "-subj", "/CN=web.test", "-addext",
                     "subjectAltName=DNS:web.test", "-days", "2"},
                    &out) != 0) {
        *why = "openssl could not make the server certificate";
        return false;
    }
    tervox_test::write_file(dir_ + "/nginx.conf", nginx_conf(dir_));
    if (!nginx_.start({"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e",
                       dir_ + "/error.log"},
                      dir_ + "/nginx.out")) {
        *why = "nginx did not start";
        return false;
    }
    auto start = std::chrono::steady_clock::now();
    while (!tcp_open(lwip_test::kTunHostAddr, 80) || !tcp_open(lwip_test::kTunHostAddr, 443)) {
        if (!nginx_.running() || ms_since(start) > kStartWaitMs) {
            *why = "nginx did not listen: " + tervox_test::read_file(dir_ + "/error.log");
            return false;
        }
        usleep(20 * 1000);
    }
    return true;
}

bool tun_servers::start_dnsmasq(std::string* why) {
    std::string web = std::string("--address=/web.test/") + lwip_test::kTunHostAddr;
    std::string direct = std::string("--address=/direct.test/") + lwip_test::kTunDirectAddr;
    if (!dnsmasq_.start({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                         "--conf-file=/dev/null", "--user=root", "--bind-interfaces",
                         std::string("--listen-address=") + lwip_test::kTunHostAddr, web, direct,
                         "--pid-file=" + dir_ + "/dnsmasq.pid"},
                        dir_ + "/dnsmasq.out")) {
        *why = "dnsmasq did not start";
        return false;
    }
    // Asked through the stack, as the proxy will ask.
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        hostent* he = dovev_vpn_gethostbyname("web.test");
        if (he != nullptr) return true;
        if (!dnsmasq_.running() || ms_since(start) > kStartWaitMs) {
            *why = "dnsmasq did not answer: " + tervox_test::read_file(dir_ + "/dnsmasq.out");
            return false;
        }
        usleep(50 * 1000);
    }
}

bool tun_servers::start(std::string* why, bool* skip) {
    *skip = false;
    std::filesystem::create_directories(dir_);
    if (!lwip_test::enter_own_netns(why)) {
        *skip = true;
        return false;
    }
    for (const char* program : {"/usr/sbin/nginx", "/usr/sbin/dnsmasq"}) {
        if (access(program, X_OK) != 0) {
            *why = std::string(program) + " is missing (scripts/setup installs it)";
            return false;
        }
    }
    if (!lwip_test::start_tun_bridge(why)) return false;
    // dnsmasq answers at once; a name it does not know fails quickly.
    tunlayer_dns_set_timing(500, 2);
    return start_nginx(why) && start_dnsmasq(why);
}

}  // namespace proxy_env
