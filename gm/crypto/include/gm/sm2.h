// SM2 on EC keys. On OpenSSL 3 every key on the SM2 curve (sm2p256v1, OpenSSL's
// own SM2 curve) carries the SM2 key type, whatever it was made from; the calls
// here treat EC- and SM2-type keys on that curve alike.
//
// OpenSSL 3 hashes SM2 signatures with an empty user id unless told otherwise:
// every SM2 signature made or checked here uses SM2_DEFAULT_USER_ID.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <stddef.h>

namespace gm {

// The default user id of the SM2 standards: "1234567812345678", no terminator.
inline constexpr unsigned char SM2_DEFAULT_USER_ID[] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                                        '1', '2', '3', '4', '5', '6', '7', '8'};
inline constexpr size_t SM2_DEFAULT_USER_ID_LEN = sizeof(SM2_DEFAULT_USER_ID);

// True for an EC or SM2 key whose group is sm2p256v1.
bool EVP_PKEY_is_sm2p256v1(const EVP_PKEY* pkey);

// A key's raw numbers, for our own SM2: the private number as 32 bytes
// big-endian (0 when the key has none or it does not fit) and the public point
// uncompressed, checked to lie on the curve (0 otherwise). 1 or 0.
int sm2_private_bytes(const EVP_PKEY* pkey, unsigned char out[32]);
int sm2_public_bytes(const EVP_PKEY* pkey, unsigned char out[65]);

// Z = H(ENTL || id || a || b || xG || yG || xA || yA) for a key on sm2p256v1,
// written to `out` (the digest's size); 1 or 0.
int sm2_compute_z_digest(unsigned char* out, const EVP_MD* digest, const unsigned char* id,
                         size_t id_len, const EVP_PKEY* pkey);

// EVP_DigestInit_ex, then, for SM3 and a key on sm2p256v1, the key's Z value
// (with SM2_DEFAULT_USER_ID) fed first; later updates hash SM3(Z || data).
// 1 or 0.
int EVP_DigestInit_ext(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl, EVP_PKEY* pkey);

// The library's digest-sign and digest-verify starts with the default user id
// set for SM2 keys (replacing any id set on the key context before).
int EVP_DigestSignInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e,
                       EVP_PKEY* pkey);
int EVP_DigestVerifyInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e,
                         EVP_PKEY* pkey);

// The EC key operations. The bytes to sign or verify are already a digest (the
// Z value entered through EVP_DigestInit_ext). Keys on sm2p256v1 use SM2, other
// EC keys ECDSA. Signatures are DER SEQUENCEs of two shortest-form INTEGERs.
// Size query: `sig` null sets *siglen to the largest signature; a buffer below
// that size gives 0.
int pkey_ec_sign(EVP_PKEY* pkey, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                 size_t tbslen);
// 1 for a good signature, 0 for a bad one, below 0 on other failures.
int pkey_ec_verify(EVP_PKEY* pkey, const unsigned char* sig, size_t siglen,
                   const unsigned char* tbs, size_t tbslen);

// SM2 encryption with `digest` (SM3 when null). The ciphertext carries C1's
// coordinates at the curve's full width (CBIGNUM32). Size query: `out` null sets
// *outlen to the largest ciphertext. Keys not on sm2p256v1 are refused. 1 or 0.
int pkey_ec_encrypt(EVP_PKEY* pkey, const EVP_MD* digest, unsigned char* out, size_t* outlen,
                    const unsigned char* in, size_t inlen);
// SM2 decryption; accepts full-width and shortest-form coordinates. 1 or 0.
int pkey_ec_decrypt(EVP_PKEY* pkey, const EVP_MD* digest, unsigned char* out, size_t* outlen,
                    const unsigned char* in, size_t inlen);

// X509_verify, with certificates that an SM2 key signed with SM2-with-SM3
// checked by our own SM2 (default user id); others go to X509_verify. 1 for a
// good signature, 0 for a bad one, -1 when it cannot be checked.
// Signatures that verified are remembered (by issuer key, digest and signature,
// a few dozen of them), so the chain a gateway sends on every connection is
// checked once; X509_verify_sm2_forget empties that memory.
int X509_verify_sm2(X509* cert, EVP_PKEY* issuer_key);
void X509_verify_sm2_forget();

// The signature step of X509_verify_cert as OpenSSL does it (same order, errors
// and callback calls), with X509_verify_sm2 for each signature. Installed on a
// context with X509_STORE_CTX_use_sm2_verify, after X509_STORE_CTX_init; a
// store's own verify function is left in place.
int X509_STORE_CTX_verify_sm2(X509_STORE_CTX* ctx);
void X509_STORE_CTX_use_sm2_verify(X509_STORE_CTX* ctx);

// Sets the default user id as the certificate's SM2 distinguishing id, which
// OpenSSL uses when it checks a signature made on that certificate. 1 or 0.
int X509_set_sm2_default_id(X509* cert);

// d2i_X509 for a certificate a peer sent. One signed with SM2-with-SM3 whose key
// is an uncompressed point under id-ecPublicKey on sm2p256v1 has that key read
// straight into our point form and checked on the curve, without OpenSSL's
// decoder set-up (most of the time a certificate takes to parse); its key
// answers for its type, group, point and sizes as OpenSSL's SM2 keys do and
// exports to other providers. Every other certificate is read by d2i_X509, so
// it parses, and fails, as before. Advances *in like d2i_X509.
X509* d2i_X509_peer(const unsigned char** in, long len);

}  // namespace gm
