// SM2 key agreement (GB/T 32918.3) with SM3 as hash and KDF, without the
// optional confirmation hashes, and the raw forms of SM2 keys.
//
// Raw forms: a private key is 32 bytes big-endian; a public key 65 bytes
// (04 || x || y) uncompressed or 33 (02/03 || x) compressed.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stddef.h>

namespace gm {

// a, b, xG and yG of sm2p256v1, 32 bytes big-endian each.
extern const unsigned char sm2a[32];
extern const unsigned char sm2b[32];
extern const unsigned char sm2Gx[32];
extern const unsigned char sm2Gy[32];

constexpr int SM2_KAP_TLS_KEY_LENGTH = 48;

// What SM2_compute_key takes of a GM TLS connection: the certificate and key of
// its current slot (the SM2 encryption slot), the session's peer certificate
// (the peer's encryption certificate) and its role.
struct sm2_kap_connection {
    X509* cert;
    EVP_PKEY* privatekey;
    X509* peer;
    int server;  // non-zero: the server, which takes the standard's role A
};

// The 48-byte pre-master secret of the ECDHE suites, with SM2_DEFAULT_USER_ID
// for both sides. `peer_point` is the peer's ephemeral point, 65 bytes
// uncompressed. 48 on success, 0 on any failure.
int SM2_compute_key(const sm2_kap_connection& s, EVP_PKEY* own_ephemeral,
                    const unsigned char* peer_point, size_t peer_point_len,
                    unsigned char out[SM2_KAP_TLS_KEY_LENGTH]);

// The same with the own ephemeral key as raw bytes (32-byte private number,
// 65-byte public point), as the GM TLS engine holds it.
int SM2_compute_key_raw(const sm2_kap_connection& s, const unsigned char own_private[32],
                        const unsigned char own_public[65], const unsigned char* peer_point,
                        size_t peer_point_len, unsigned char out[SM2_KAP_TLS_KEY_LENGTH]);

// The general routine over raw keys. The server's Z value enters the KDF first
// in both roles. `out_len` bytes of key; returns `out_len`, or 0 on any failure
// (a peer ephemeral point off the curve included).
int openssl_sm2_compute_key(const EC_GROUP* group, const unsigned char* id, int id_len,
                            const unsigned char* eph_priv, int eph_priv_len,
                            const unsigned char* eph_pub, int eph_pub_len,
                            const unsigned char* static_priv, int static_priv_len,
                            const unsigned char* static_pub, int static_pub_len,
                            const unsigned char* peer_id, int peer_id_len,
                            const unsigned char* peer_eph_pub, int peer_eph_pub_len,
                            const unsigned char* peer_static_pub, int peer_static_pub_len,
                            unsigned char* out, int out_len, int server);

// The KDF of GB/T 32918 with SM3: blocks SM3(in || ct), ct = 1, 2, ... as four
// bytes big-endian. Nothing is written for out_len below 1. 1, or 0 if SM3 fails.
int kdf_sm3(const unsigned char* in, int inlen, unsigned char* out, int outlen);

// Z = SM3(ENTL || id || a || b || xG || yG || 64 bytes of the public key): the
// bytes after the 04 of a 65-byte uncompressed key, else the first 64. 1; 0 for
// a negative id length or a key buffer of fewer than 64 bytes.
int get_z(const unsigned char* id, int idlen, const unsigned char* pub, int publen,
          unsigned char out[32]);

// Conversions between EC key objects and raw keys on sm2p256v1. Failures print
// the error queue to standard error.
int set_prvkey_to_ec_key(EC_KEY* key, const unsigned char priv[32]);  // 1 or 0
int set_pubkey_to_ec_key(EC_KEY* key, const unsigned char pub[65]);   // 1 or 0
int get_prvkey_from_ec_key(const EC_KEY* key, unsigned char out[32]);  // 32 or -1
int get_pubkey_from_ec_key(const EC_KEY* key, unsigned char out[65]);  // 65 or 0
int get_pubkey_from_point(const EC_GROUP* group, const EC_POINT* point,
                          unsigned char out[65]);  // 65 or 0
int tfm_pubkey02_to_pubkey04(const unsigned char in[33], unsigned char out[65]);  // 1 or 0
int tfm_pubkey04_to_pubkey02(const unsigned char in[65], unsigned char out[33]);  // 1 or 0

// Encode into a scratch buffer and show nothing.
void print_bn(const BIGNUM* bn);
void print_point(const EC_GROUP* group, const EC_POINT* point);

}  // namespace gm
