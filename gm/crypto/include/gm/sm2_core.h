// SM2 (GB/T 32918) on sm2p256v1 over raw bytes, with arithmetic of our own:
// signatures, encryption, the key-agreement point and key generation. Every
// SM2 operation of the process runs here, whether it comes through an EVP key
// (gm/sm2.h, the PKCS#7 and USB-key paths) or from the GM TLS engine.
//
// Private keys, nonces and shared points are handled in constant time (no
// branch or memory index depends on them). Public points are checked as
// OpenSSL's point decoder checks them: coordinates below p, on the curve, not
// the point at infinity (the curve has prime order, so that is also the order
// check). Nonces come from OpenSSL's private CSPRNG.
//
// Raw forms: scalars are 32 bytes big-endian; points 65 bytes 04 || x || y, or
// 33 bytes 02/03 || x where a compressed form is accepted.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace gm::sm2 {

inline constexpr size_t kScalarLen = 32;
inline constexpr size_t kPointLen = 65;
inline constexpr size_t kCompressedPointLen = 33;
inline constexpr size_t kDigestLen = 32;
inline constexpr size_t kMaxDerSignatureLen = 72;

// Decodes a point (65 bytes uncompressed or 33 compressed) and writes it
// uncompressed; false for anything that is not a point of the curve other than
// infinity.
bool point_from_bytes(const uint8_t* in, size_t len, uint8_t out[kPointLen]);
// 02/03 || x of a valid uncompressed point; false when `in` is not one.
bool point_compress(const uint8_t in[kPointLen], uint8_t out[kCompressedPointLen]);

// [d]G for 1 <= d < n.
bool public_from_private(const uint8_t d[kScalarLen], uint8_t pub[kPointLen]);
// A fresh key pair, d in [1, n - 2] (the range an SM2 signer may use).
bool generate_key(uint8_t d[kScalarLen], uint8_t pub[kPointLen]);

// Z = SM3(ENTL || id || a || b || xG || yG || xA || yA) of a 65-byte public key
// (taken as given, not checked). False for an id of 8192 bytes or more.
bool z_value(const uint8_t* id, size_t id_len, const uint8_t pub[kPointLen],
             uint8_t z[kDigestLen]);
// e = SM3(Z || msg).
void message_digest(const uint8_t z[kDigestLen], const uint8_t* msg, size_t msg_len,
                    uint8_t e[kDigestLen]);

// The signature (r, s) of a ready digest e, with a fresh nonce. False for a
// private key outside [1, n - 2] or a failed random source.
bool sign_digest(const uint8_t d[kScalarLen], const uint8_t e[kDigestLen], uint8_t r[kScalarLen],
                 uint8_t s[kScalarLen]);
// The same with the nonce given (published examples, the constant-time check);
// false also when k is outside [1, n - 1] or gives no signature.
bool sign_digest_with_nonce(const uint8_t d[kScalarLen], const uint8_t e[kDigestLen],
                            const uint8_t k[kScalarLen], uint8_t r[kScalarLen],
                            uint8_t s[kScalarLen]);
// Whether (r, s) signs e under the public key (which is decoded and checked).
bool verify_digest(const uint8_t* pub, size_t pub_len, const uint8_t e[kDigestLen],
                   const uint8_t r[kScalarLen], const uint8_t s[kScalarLen]);

// A signature as DER: SEQUENCE of two INTEGERs in their shortest form. Reading
// takes exactly that form and nothing else (OpenSSL re-encodes what it read and
// compares), values of 32 bytes at most.
bool signature_from_der(const uint8_t* der, size_t der_len, uint8_t r[kScalarLen],
                        uint8_t s[kScalarLen]);
size_t signature_to_der(const uint8_t r[kScalarLen], const uint8_t s[kScalarLen],
                        uint8_t out[kMaxDerSignatureLen]);

// Encryption to a public key: C1 = [k]G, C3 = SM3(x2 || M || y2) and
// C2 = M xor KDF(x2 || y2), (x2, y2) = [k]P. `c2` has room for msg_len bytes;
// an empty message is refused.
bool encrypt(const uint8_t* pub, size_t pub_len, const uint8_t* msg, size_t msg_len,
             uint8_t c1[kPointLen], uint8_t c3[kDigestLen], uint8_t* c2);
bool encrypt_with_nonce(const uint8_t* pub, size_t pub_len, const uint8_t* msg, size_t msg_len,
                        const uint8_t k[kScalarLen], uint8_t c1[kPointLen],
                        uint8_t c3[kDigestLen], uint8_t* c2);
// The points behind encryption, for callers that hash with another digest:
// C1 = [k]G and (x2 || y2) = [k]P for a nonce k in [1, n - 1]; and for
// decryption (x2 || y2) = [d]C1. False for a point that does not decode or a
// scalar out of range.
bool encryption_points(const uint8_t* pub, size_t pub_len, const uint8_t k[kScalarLen],
                       uint8_t c1[kPointLen], uint8_t x2y2[64]);
bool decryption_point(const uint8_t d[kScalarLen], const uint8_t c1[kPointLen], uint8_t x2y2[64]);
// A nonce in [1, n - 1] from the CSPRNG.
bool random_scalar(uint8_t k[kScalarLen]);

// Decryption with 1 <= d < n; C1 is checked like any public point. `msg` has
// room for c2_len bytes and is cleared on failure.
bool decrypt(const uint8_t d[kScalarLen], const uint8_t c1[kPointLen], const uint8_t c3[kDigestLen],
             const uint8_t* c2, size_t c2_len, uint8_t* msg);

// The key-agreement point V = [h(d + x̄1 r)](P_B + [x̄2]R_B) of GB/T 32918.3,
// written as xV || yV; x̄1 and x̄2 come from the x of the own ephemeral public
// key R_A and of the peer's R_B. d and r are taken modulo n. False when a point
// does not decode or V is at infinity.
bool agreement_point(const uint8_t d[kScalarLen], const uint8_t r[kScalarLen],
                     const uint8_t* own_ephemeral, size_t own_ephemeral_len,
                     const uint8_t* peer_static, size_t peer_static_len,
                     const uint8_t* peer_ephemeral, size_t peer_ephemeral_len, uint8_t v[64]);

// The KDF of GB/T 32918 with SM3: SM3(in || ct) for ct = 1, 2, ... big-endian.
void kdf(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len);

}  // namespace gm::sm2
