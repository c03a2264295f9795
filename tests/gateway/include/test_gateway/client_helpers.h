// Small helpers of the client-side suites: session records aimed at a test
// gateway, certificates from PEM files, a private hosts file.
#pragma once

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "vpn_types.h"

namespace test_gateway {

// A zeroed session record (it is large: on the heap) aimed at addr:port.
inline std::unique_ptr<vpn_session> session_for(uint16_t port, const char* addr = "127.0.0.1") {
    auto sess = std::make_unique<vpn_session>();
    memset(sess.get(), 0, sizeof *sess);
    if (strchr(addr, ':') != nullptr) {
        sess->server_addr6.sin6_family = AF_INET6;
        sess->server_addr6.sin6_port = htons(port);
        inet_pton(AF_INET6, addr, &sess->server_addr6.sin6_addr);
    } else {
        sess->server_addr.sin_family = AF_INET;
        sess->server_addr.sin_port = htons(port);
        inet_pton(AF_INET, addr, &sess->server_addr.sin_addr);
    }
    sess->port = port;
    snprintf(sess->host, sizeof sess->host, "%s", addr);
    return sess;
}

inline X509* read_cert(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return cert;
}

inline EVP_PKEY* read_key(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return key;
}

// Puts `content` in place of /etc/hosts for this process, in a mount namespace
// of its own, while it lives (a later test of a whole-binary run sees the real
// file again); false (the caller skips) without root or namespaces.
class private_hosts_file {
  public:
    private_hosts_file(const std::string& content, const std::string& scratch_dir) {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0)
            return;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        std::string path = scratch_dir + "/hosts";
        FILE* f = fopen(path.c_str(), "w");
        if (f == nullptr)
            return;
        fputs(content.c_str(), f);
        fclose(f);
        mounted_ = mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    }
    ~private_hosts_file() {
        if (mounted_)
            umount2("/etc/hosts", MNT_DETACH);
    }
    private_hosts_file(const private_hosts_file&) = delete;
    private_hosts_file& operator=(const private_hosts_file&) = delete;
    explicit operator bool() const { return mounted_; }

  private:
    bool mounted_ = false;
};

}  // namespace test_gateway
