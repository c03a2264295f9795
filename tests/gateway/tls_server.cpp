// The gateway's standard TLS side over libssl: its certificate, the versions
// it speaks and whether it asks for a client certificate.
#include <openssl/ssl.h>

#include "gateway_parts.h"

namespace test_gateway {
namespace {

class libssl_stream : public tls_stream {
public:
    libssl_stream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
    ~libssl_stream() override { SSL_free(ssl_); }
    int read(void* buf, int len) override { return SSL_read(ssl_, buf, len); }
    int write(const void* buf, int len) override { return SSL_write(ssl_, buf, len); }
    int fd() const override { return SSL_get_fd(ssl_); }
    // Records read ahead count too: no socket wait would announce them.
    int pending() override { return SSL_has_pending(ssl_); }
    io read_some(void* buf, int len, int* got) override {
        int n = SSL_read(ssl_, buf, len);
        *got = n > 0 ? n : 0;
        return n > 0 ? io::done : kind_of(n);
    }
    io write_some(const void* buf, int len, int* put) override {
        int n = SSL_write(ssl_, buf, len);
        *put = n > 0 ? n : 0;
        return n > 0 ? io::done : kind_of(n);
    }
    void bulk_mode() override {
        SSL_set_read_ahead(ssl_, 1);
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }

private:
    io kind_of(int ret) {
        switch (SSL_get_error(ssl_, ret)) {
            case SSL_ERROR_WANT_READ: return io::want_read;
            case SSL_ERROR_WANT_WRITE: return io::want_write;
            default: return io::ended;
        }
    }
    SSL* ssl_;
    int fd_;
};

}  // namespace

std::string der_of(X509* cert) {
    unsigned char* der = nullptr;
    int len = cert != nullptr ? i2d_X509(cert, &der) : -1;
    std::string out = len > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)) : "";
    OPENSSL_free(der);
    return out;
}

SSL_CTX* make_server_ctx(const scenario& sc) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return nullptr;
    // Old versions are part of what a gateway may speak.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, sc.min_version);
    SSL_CTX_set_max_proto_version(ctx, sc.max_version);
    bool other = sc.server_ca == gateway_ca::other;
    const std::string& cert = other ? sc.pki.other_server_cert : sc.pki.server_cert;
    const std::string& key = other ? sc.pki.other_server_key : sc.pki.server_key;
    if (!sc.tls13_ciphersuites.empty() &&
        SSL_CTX_set_ciphersuites(ctx, sc.tls13_ciphersuites.c_str()) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (sc.client_cert != client_cert_mode::none) {
        SSL_CTX_load_verify_locations(ctx, sc.pki.ca_cert.c_str(), nullptr);
        int mode = SSL_VERIFY_PEER;
        if (sc.client_cert == client_cert_mode::required) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_CTX_set_verify(ctx, mode, nullptr);
    }
    return ctx;
}

void free_server_ctx(void* ctx) { SSL_CTX_free(static_cast<SSL_CTX*>(ctx)); }

std::unique_ptr<tls_stream> accept_standard(void* ctx, int fd, handshake_seen* seen) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx));
    if (ssl == nullptr) return nullptr;
    auto stream = std::make_unique<libssl_stream>(ssl, fd);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) return nullptr;
    seen->cipher = SSL_get_cipher_name(ssl);
    X509* peer = SSL_get1_peer_certificate(ssl);
    seen->client_cert = der_of(peer);
    X509_free(peer);
    return stream;
}

}  // namespace test_gateway
