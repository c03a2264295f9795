// Real servers behind the stack's TUN bridge, in the test's own network
// namespace: nginx (plain and TLS, with a login form that sets cookies) and
// dnsmasq as the stack's DNS server, each with its files under the test's
// root and stopped by pid.
#pragma once

#include <memory>
#include <string>

#include "proxy_test_util.h"

namespace proxy_env {

class tun_servers {
  public:
    tun_servers();
    ~tun_servers();

    // Enters the namespace, bridges the stack and starts the servers; false
    // with the reason, and *skip when only a facility is missing.
    bool start(std::string* why, bool* skip);

    const std::string& dir() const { return dir_; }
    std::string ca_file() const { return dir_ + "/cert.pem"; }
    // nginx's access log: "<client address> <request line>" per line.
    std::string access_log() const;

  private:
    bool start_nginx(std::string* why);
    bool start_dnsmasq(std::string* why);

    std::string dir_;
    proxy_test::child_process nginx_;
    proxy_test::child_process dnsmasq_;
};

}  // namespace proxy_env
