// nginx (Debian's nginx-light) on loopback with TLS, serving a folder of
// files: the real web server behind the test gateway's relay front.
#pragma once

#include <cstdint>
#include <string>

#include "proxy_test_util.h"

namespace get_config_test {

class nginx_server {
  public:
    // `dir` holds the configuration, logs and the served folder "www".
    explicit nginx_server(std::string dir) : dir_(std::move(dir)) {}
    ~nginx_server() { stop(); }

    // False with the reason when nginx is missing or does not come up.
    bool start(const std::string& cert, const std::string& key, std::string* why);
    void stop() { nginx_.stop(); }
    uint16_t port() const { return port_; }
    std::string www() const { return dir_ + "/www"; }

  private:
    std::string dir_;
    uint16_t port_ = 0;
    proxy_test::child_process nginx_;
};

}  // namespace get_config_test
