// The GM algorithms the engine needs, behind one small interface: SM2
// signatures, encryption and key agreement with the default user id, the CBC
// ciphers of the suites. Everything else in the engine goes through here.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gm/ossl_ptr.h"

namespace gmtls::gmc {

inline constexpr size_t kSm2PointLen = 65;  // 04 || x || y
inline constexpr size_t kSm3Len = 32;

// An EC key on sm2p256v1, whichever key type it carries.
bool is_sm2_key(const EVP_PKEY* key);

// Whether the key holds its private part.
bool has_private_key(const EVP_PKEY* key);

// Largest DER signature the key can make (72 on sm2p256v1); 0 when unknown.
size_t max_signature_size(const EVP_PKEY* key);

// SM2 signature over SM3(Z || msg), DER encoded; `*sig_len` is the capacity on entry.
bool sm2_sign(EVP_PKEY* key, const uint8_t* msg, size_t msg_len, uint8_t* sig, size_t* sig_len);
bool sm2_verify(EVP_PKEY* key, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                size_t msg_len);
// Signature over a ready 32-byte value e, without hashing again.
bool sm2_sign_digest(EVP_PKEY* key, const uint8_t* e, size_t e_len, uint8_t* sig, size_t* sig_len);
bool sm2_verify_digest(EVP_PKEY* key, const uint8_t* sig, size_t sig_len, const uint8_t* e,
                       size_t e_len);

// Z value of the key with the default user id (SM3 over the id, curve and point).
bool sm2_z(const EVP_PKEY* key, uint8_t z[kSm3Len]);

// SM2 encryption with SM3; the ciphertext's point coordinates are written at
// the full 32-byte width.
bool sm2_encrypt(EVP_PKEY* peer, const uint8_t* in, size_t in_len, std::vector<uint8_t>* out);
// Accepts coordinates in either width; bytes after the DER structure are ignored.
// Fails when the plaintext does not fit `out_cap`.
bool sm2_decrypt(EVP_PKEY* key, const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap,
                 size_t* out_len);

// Gives a certificate signed with SM2 the default user id as its distinguishing
// id, which OpenSSL 3 needs to check that signature (it would use an empty id).
bool set_default_sm2_id(X509* cert);

// Ephemeral keys and points on sm2p256v1. The handshake holds its ephemeral
// pair as raw bytes: an EVP key would cost more to build than the key itself.
struct sm2_ephemeral {
    uint8_t priv[32];
    uint8_t pub[kSm2PointLen];
};
bool sm2_ephemeral_generate(sm2_ephemeral* k);
void sm2_ephemeral_clear(sm2_ephemeral* k);
EvpPkeyPtr sm2_keygen();
bool sm2_public_point(const EVP_PKEY* key, uint8_t out[kSm2PointLen]);
// Whether the bytes are a point of sm2p256v1 other than infinity.
bool sm2_point_on_curve(const uint8_t* point, size_t len);

struct sm2_agreement {
    EVP_PKEY* own_ephemeral;        // r, R_A
    const uint8_t* peer_ephemeral;  // R_B, kSm2PointLen bytes
    X509* own_cert;                 // P_A, the own encryption certificate
    EVP_PKEY* own_key;              // d
    X509* peer_cert;                // P_B, the peer's encryption certificate
    bool server;                    // the server takes the initiator's role
};
// The 48-byte pre-master secret of SM2 key agreement; 48 or 0.
size_t sm2_compute_key(const sm2_agreement& in, uint8_t out[48]);
size_t sm2_compute_key(const sm2_ephemeral& own, const uint8_t* peer_ephemeral, X509* own_cert,
                       EVP_PKEY* own_key, X509* peer_cert, bool server, uint8_t out[48]);

// Registers the GM ciphers and objects, once.
void init();

// The CBC ciphers of the suites; null when the cipher is not available.
const EVP_CIPHER* sm4_cbc();
const EVP_CIPHER* sm1_cbc();
const EVP_MD* sm3();

}  // namespace gmtls::gmc
