// The GM TLS engine: record version 0x0101, the four SM suites, client and
// server, over libcrypto.
//
// It keeps the TLS library's calling conventions and names, in namespace
// gmtls so that nothing clashes with libssl, which the same process uses for
// standard TLS. Stock constants (SSL_OP_*, SSL_MODE_*, SSL_VERIFY_*,
// SSL_ERROR_*, SSL_FILETYPE_*, SSL_CTRL_*) are libssl's own, and the control
// macros of <openssl/ssl.h> (SSL_CTX_set_mode, SSL_CTX_set1_curves_list,
// SSL_CTX_get0_verify_cert_store, ...) work on these types through
// gmtls::SSL_CTX_ctrl and gmtls::SSL_ctrl.
//
// Results follow the TLS library: 1 success, 0 or a negative value failure,
// one entry per failure on the error queue (library SSL).
//
// Threads: the engine starts none and takes no lock. Calls on one connection
// must not overlap; the connection interface serialises them under its lock.
// Between calls, a reader and writers may take turns freely: a record that a
// write left half sent stays queued ahead of anything a read has to send.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

namespace gmtls {

struct SSL_METHOD;
struct SSL_CTX;
struct SSL;
struct SSL_SESSION;
struct SSL_CIPHER;

inline constexpr int HANDSHAKE_TYPE_SM2 = 1;

// Certificate slots; 9 and 10 hold the SM2 encryption and signing pairs.
inline constexpr int SSL_PKEY_RSA = 0;
inline constexpr int SSL_PKEY_RSA_PSS_SIGN = 1;
inline constexpr int SSL_PKEY_DSA_SIGN = 2;
inline constexpr int SSL_PKEY_ECC = 3;
inline constexpr int SSL_PKEY_GOST01 = 4;
inline constexpr int SSL_PKEY_GOST12_256 = 5;
inline constexpr int SSL_PKEY_GOST12_512 = 6;
inline constexpr int SSL_PKEY_ED25519 = 7;
inline constexpr int SSL_PKEY_ED448 = 8;
inline constexpr int SSL_PKEY_SM2_ENC = 9;
inline constexpr int SSL_PKEY_SM2_SIGN = 10;
inline constexpr int SSL_PKEY_NUM = 11;

// The GM record and hello version.
inline constexpr int GMTLS_VERSION = 0x0101;

// ---- methods ----
const SSL_METHOD* TLS_method();
const SSL_METHOD* TLS_client_method();
const SSL_METHOD* TLS_server_method();
// Fixed to version 0x0101, client only.
const SSL_METHOD* CNTLS_client_method();
const SSL_METHOD* cntls_client_method();

// ---- contexts ----
SSL_CTX* SSL_CTX_new(const SSL_METHOD* method);
void SSL_CTX_free(SSL_CTX* ctx);
int SSL_CTX_up_ref(SSL_CTX* ctx);
uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op);
uint64_t SSL_CTX_clear_options(SSL_CTX* ctx, uint64_t op);
uint64_t SSL_CTX_get_options(const SSL_CTX* ctx);
long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg);
int SSL_CTX_set_cipher_list(SSL_CTX* ctx, const char* str);
int SSL_CTX_set_handshake_type(SSL_CTX* ctx, int type);
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback);
void SSL_CTX_set_verify_depth(SSL_CTX* ctx, int depth);
int SSL_CTX_load_verify_locations(SSL_CTX* ctx, const char* ca_file, const char* ca_path);
X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* ctx);
X509_VERIFY_PARAM* SSL_CTX_get0_param(SSL_CTX* ctx);
void SSL_CTX_set_security_level(SSL_CTX* ctx, int level);
int SSL_CTX_get_security_level(const SSL_CTX* ctx);
void SSL_CTX_set_default_passwd_cb(SSL_CTX* ctx, pem_password_cb* cb);
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* u);
// Asked when a server wants a certificate the client does not have; 1 with
// both set supplies one, 0 goes on without.
void SSL_CTX_set_client_cert_cb(SSL_CTX* ctx, int (*cb)(SSL* ssl, X509** x509, EVP_PKEY** pkey));

// ---- certificates and keys (stock loaders) ----
int SSL_CTX_use_certificate(SSL_CTX* ctx, X509* x);
int SSL_CTX_use_certificate_file(SSL_CTX* ctx, const char* file, int type);
int SSL_CTX_use_certificate_ASN1(SSL_CTX* ctx, int len, const unsigned char* d);
int SSL_CTX_use_certificate_chain_file(SSL_CTX* ctx, const char* file);
int SSL_CTX_use_PrivateKey(SSL_CTX* ctx, EVP_PKEY* pkey);
int SSL_CTX_use_PrivateKey_file(SSL_CTX* ctx, const char* file, int type);
int SSL_CTX_use_PrivateKey_ASN1(int pk, SSL_CTX* ctx, const unsigned char* d, long len);
int SSL_CTX_check_private_key(const SSL_CTX* ctx);
int SSL_use_certificate(SSL* s, X509* x);
int SSL_use_PrivateKey(SSL* s, EVP_PKEY* pkey);

// ---- the GM pairs ----
int SSL_CTX_use_certificate_ext(SSL_CTX* ctx, X509* enc, X509* sign);
int SSL_CTX_use_PrivateKey_ext(SSL_CTX* ctx, EVP_PKEY* enc, EVP_PKEY* sign);
int SSL_CTX_use_certificate_file_ext(SSL_CTX* ctx, const char* enc_file, const char* sign_file,
                                     int type);
int SSL_CTX_use_PrivateKey_file_ext(SSL_CTX* ctx, const char* enc_file, const char* sign_file,
                                    int type);
int SSL_CTX_use_KeyPair_enc(SSL_CTX* ctx, X509* cert, EVP_PKEY* key);
int SSL_CTX_use_KeyPair_sgn(SSL_CTX* ctx, X509* cert, EVP_PKEY* key);
int SSL_CTX_check_private_key_ext(const SSL_CTX* ctx);
int SSL_check_private_key_ext(const SSL* s);
// Both null, or the key belongs to the certificate.
int X509_check_private_key(const X509* x, const EVP_PKEY* k);

// ---- connections ----
SSL* SSL_new(SSL_CTX* ctx);
void SSL_free(SSL* s);
int SSL_set_fd(SSL* s, int fd);
// Takes one reference of each (one in all when they are the same BIO).
void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio);
BIO* SSL_get_rbio(const SSL* s);
BIO* SSL_get_wbio(const SSL* s);
void SSL_set_connect_state(SSL* s);
void SSL_set_accept_state(SSL* s);
int SSL_set_handshake_type(SSL* s, int type);
uint64_t SSL_set_options(SSL* s, uint64_t op);
uint64_t SSL_clear_options(SSL* s, uint64_t op);
uint64_t SSL_get_options(const SSL* s);
long SSL_ctrl(SSL* s, int cmd, long larg, void* parg);
void SSL_set_verify(SSL* s, int mode, SSL_verify_cb callback);
X509_VERIFY_PARAM* SSL_get0_param(SSL* s);
int SSL_set1_host(SSL* s, const char* hostname);

int SSL_do_handshake(SSL* s);
int SSL_connect(SSL* s);
int SSL_accept(SSL* s);
int SSL_is_init_finished(const SSL* s);
int SSL_read(SSL* s, void* buf, int num);
int SSL_read_ex(SSL* s, void* buf, size_t num, size_t* readbytes);
int SSL_write(SSL* s, const void* buf, int num);
int SSL_write_ex(SSL* s, const void* buf, size_t num, size_t* written);
int SSL_pending(const SSL* s);
int SSL_has_pending(const SSL* s);
// 1 when a read can go on without the transport: application data in hand, or
// a whole record read ahead with it. Unlike SSL_has_pending, the start of a
// record still arriving does not count, so a caller that polls the socket
// otherwise neither spins on it nor misses records no socket wait announces.
int SSL_has_whole_record(const SSL* s);
int SSL_shutdown(SSL* s);
int SSL_get_shutdown(const SSL* s);
int SSL_get_error(const SSL* s, int ret_code);

int SSL_version(const SSL* s);
const char* SSL_get_version(const SSL* s);
const SSL_CIPHER* SSL_get_current_cipher(const SSL* s);
const char* SSL_CIPHER_get_name(const SSL_CIPHER* c);
const char* SSL_CIPHER_standard_name(const SSL_CIPHER* c);
uint32_t SSL_CIPHER_get_id(const SSL_CIPHER* c);
int SSL_CIPHER_get_kx_nid(const SSL_CIPHER* c);
long SSL_get_verify_result(const SSL* s);
SSL_SESSION* SSL_get_session(const SSL* s);

// The peer's encryption certificate (GM) or only certificate, and its chain.
X509* SSL_get0_peer_certificate(const SSL* s);
X509* SSL_get1_peer_certificate(const SSL* s);
STACK_OF(X509) * SSL_get_peer_cert_chain(const SSL* s);
// The peer's GM signing certificate.
X509* SSL_get_peer_certificate_ext(const SSL* s);
X509* SSL_get0_peer_certificate_ext(const SSL* s);

// ---- collaborative signing and the external signer ----
void SSL_set_xtsign_user(SSL* s, const void* data, size_t len);
void SSL_set_xtsign_imei(SSL* s, const void* data, size_t len);
using infosec_sign_fn = int (*)(int type, const unsigned char* dgst, int dlen, unsigned char* sig,
                                unsigned int* siglen, EC_KEY* eckey);
// The connection borrows the two paths and the function.
void SSL_set_infosec_xt(SSL* s, infosec_sign_fn fn, const char* enc_cert_file,
                        const char* sign_cert_file);
int get_sm3hash_xtsign(const unsigned char* data, int len, EVP_PKEY* key, unsigned char* out);
int get_sm3hash_cert_verify(const unsigned char* data, int len, EVP_PKEY* key, unsigned char* out);

// The signer hook: an outside key signs CertificateVerify. `digest` is the
// SM3 digest of the handshake messages (d); the hook writes a DER SM2
// signature of SM3(Z || d) and its length (`*sig_len` holds the capacity on
// entry). `key` is the signing pair's key, which may hold no private part.
// Returns 1 on success. A connection's hook is used before its context's.
using sign_hook_fn = int (*)(SSL* s, void* arg, EVP_PKEY* key, const unsigned char* digest,
                             size_t digest_len, unsigned char* sig, size_t* sig_len);
void SSL_CTX_set_sign_hook(SSL_CTX* ctx, sign_hook_fn fn, void* arg);
void SSL_set_sign_hook(SSL* s, sign_hook_fn fn, void* arg);

}  // namespace gmtls
