// The gateway's GM TLS side over the gm_ssl engine: its signing and
// encryption pairs and whether it asks for the client's.
#include "gateway_parts.h"
#include "gm/ossl_ptr.h"
#include "gm_ssl/ssl.h"
#include "test_gateway/client_helpers.h"

namespace test_gateway {
namespace {

class gm_stream : public tls_stream {
public:
    gm_stream(gmtls::SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
    ~gm_stream() override { gmtls::SSL_free(ssl_); }
    int read(void* buf, int len) override { return gmtls::SSL_read(ssl_, buf, len); }
    int write(const void* buf, int len) override { return gmtls::SSL_write(ssl_, buf, len); }
    int fd() const override { return fd_; }
    int pending() override { return gmtls::SSL_has_pending(ssl_); }
    io read_some(void* buf, int len, int* got) override {
        int n = gmtls::SSL_read(ssl_, buf, len);
        *got = n > 0 ? n : 0;
        return n > 0 ? io::done : kind_of(n);
    }
    io write_some(const void* buf, int len, int* put) override {
        int n = gmtls::SSL_write(ssl_, buf, len);
        *put = n > 0 ? n : 0;
        return n > 0 ? io::done : kind_of(n);
    }
    void bulk_mode() override {
        gmtls::SSL_ctrl(ssl_, SSL_CTRL_MODE,
                        SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    }

private:
    io kind_of(int ret) {
        switch (gmtls::SSL_get_error(ssl_, ret)) {
            case SSL_ERROR_WANT_READ: return io::want_read;
            case SSL_ERROR_WANT_WRITE: return io::want_write;
            default: return io::ended;
        }
    }
    gmtls::SSL* ssl_;
    int fd_;
};

}  // namespace

void* make_gm_server_ctx(const scenario& sc) {
    gmtls::SSL_CTX* ctx = gmtls::SSL_CTX_new(gmtls::TLS_server_method());
    if (ctx == nullptr) return nullptr;
    const gm_pair_files& pair =
        sc.server_ca == gateway_ca::other ? sc.gm_pki.other_server : sc.gm_pki.server;
    X509Ptr sign(read_cert(pair.sign_cert));
    X509Ptr enc(read_cert(pair.enc_cert));
    EvpPkeyPtr sign_key(read_key(pair.sign_key));
    EvpPkeyPtr enc_key(read_key(pair.enc_key));
    bool ok = sign && enc && sign_key && enc_key &&
              gmtls::SSL_CTX_use_certificate_ext(ctx, enc.get(), sign.get()) == 1 &&
              gmtls::SSL_CTX_use_PrivateKey_ext(ctx, enc_key.get(), sign_key.get()) == 1 &&
              gmtls::SSL_CTX_set_cipher_list(ctx, sc.gm_ciphers.c_str()) == 1;
    if (ok && sc.client_cert != client_cert_mode::none) {
        ok = gmtls::SSL_CTX_load_verify_locations(ctx, sc.gm_pki.ca_cert.c_str(), nullptr) == 1;
        int mode = SSL_VERIFY_PEER;
        if (sc.client_cert == client_cert_mode::required) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        gmtls::SSL_CTX_set_verify(ctx, mode, nullptr);
    }
    if (!ok) {
        gmtls::SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void free_gm_server_ctx(void* ctx) { gmtls::SSL_CTX_free(static_cast<gmtls::SSL_CTX*>(ctx)); }

std::unique_ptr<tls_stream> accept_gm(void* ctx, int fd, handshake_seen* seen) {
    gmtls::SSL* ssl = gmtls::SSL_new(static_cast<gmtls::SSL_CTX*>(ctx));
    if (ssl == nullptr) return nullptr;
    auto stream = std::make_unique<gm_stream>(ssl, fd);
    if (gmtls::SSL_set_fd(ssl, fd) != 1 || gmtls::SSL_accept(ssl) != 1) return nullptr;
    seen->cipher = gmtls::SSL_CIPHER_get_name(gmtls::SSL_get_current_cipher(ssl));
    seen->client_cert = der_of(gmtls::SSL_get0_peer_certificate(ssl));
    seen->client_sign_cert = der_of(gmtls::SSL_get0_peer_certificate_ext(ssl));
    return stream;
}

}  // namespace test_gateway
