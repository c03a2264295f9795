// nginx from a configuration of the test's own: one process, no daemon,
// everything under the test's folder.
#include "nginx_server.h"

#include <unistd.h>

#include <filesystem>

#include "test_util.h"

namespace get_config_test {

namespace {

constexpr char kNginx[] = "/usr/sbin/nginx";

std::string config(const std::string& dir, uint16_t port, const std::string& cert,
                   const std::string& key) {
    std::string tmp = dir + "/tmp";
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir +
           "/nginx.pid;\nerror_log " + dir +
           "/error.log;\nevents { worker_connections 64; }\n"
           "http {\n  access_log off;\n  client_body_temp_path " +
           tmp + ";\n  proxy_temp_path " + tmp + ";\n  fastcgi_temp_path " + tmp +
           ";\n  uwsgi_temp_path " + tmp + ";\n  scgi_temp_path " + tmp +
           ";\n  keepalive_timeout 30;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
           " ssl;\n    ssl_certificate " + cert + ";\n    ssl_certificate_key " + key +
           ";\n    root " + dir + "/www;\n    location = /moved { return 302 /big.bin; }\n  }\n}\n";
}

}  // namespace

bool nginx_server::start(const std::string& cert, const std::string& key, std::string* why) {
    if (access(kNginx, X_OK) != 0) {
        *why = "nginx is not installed (Debian package nginx-light)";
        return false;
    }
    std::filesystem::create_directories(dir_ + "/www");
    std::filesystem::create_directories(dir_ + "/tmp");
    // A port free a moment ago may be taken by then: a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = tervox_test::free_port(false);
        std::string conf = dir_ + "/nginx.conf";
        tervox_test::write_file(conf, config(dir_, port_, cert, key));
        if (!nginx_.start({kNginx, "-c", conf, "-p", dir_, "-e", dir_ + "/error.log"},
                          dir_ + "/nginx.out")) {
            *why = "nginx could not be started";
            return false;
        }
        if (proxy_test::wait_for_port(port_, 10000, [this] { return nginx_.running(); }))
            return true;
        nginx_.stop();
    }
    *why = "nginx did not come up: " + tervox_test::read_file(dir_ + "/error.log");
    return false;
}

}  // namespace get_config_test
