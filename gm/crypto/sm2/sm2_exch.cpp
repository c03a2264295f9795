// SM2 key agreement and the raw-key conversions.
// OPENSSL_SUPPRESS_DEPRECATED: the conversions work on EC_KEY objects.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>

#include "gm/ossl_ptr.h"
#include "gm/sm2.h"
#include "gm/sm2_core.h"
#include "gm/sm2_kap.h"
#include "gm/sm3.h"

namespace gm {
namespace {

// Computes the SM2 shared key for both ends of an agreement and converts keys between raw bytes
// and EC_KEY objects. The agreement entry points reduce their arguments to plain byte strings and
// meet in compute_key, which gets the shared point from sm2::agreement_point, appends the two
// identity hashes from get_z and runs the whole through kdf_sm3. The conversions use OpenSSL's
// group and point objects, with sm2:: arithmetic for deriving a public key and for changing point
// forms. Failure is reported by return value, and the value differs between functions.
constexpr int kPrivLen = 32;
constexpr int kPubLen = 65;
constexpr int kCompressedLen = 33;
constexpr int kZLen = 32;

// Clears a buffer of secrets on every way out.
template <size_t N>
struct secret_bytes {
    unsigned char data[N];
    ~secret_bytes() { OPENSSL_cleanse(data, N); }
};

// The caller owns the returned point, and null covers every failure. EC_POINT_oct2point refuses
// bytes that are not a point on the group's curve, so a non-null result needs no further curve
// check.
EcPointPtr decode_point(const EC_GROUP* group, const unsigned char* bytes, int len,
                        BN_CTX* bn_ctx) {
    if (bytes == nullptr || len <= 0)
        return nullptr;
    EcPointPtr point(EC_POINT_new(group));
    if (!point || !EC_POINT_oct2point(group, point.get(), bytes, size_t(len), bn_ctx))
        return nullptr;
    return point;
}

// A private number given at any length as 32 bytes; longer values must have
// only zeros above the low 32 bytes.
bool scalar_from(const unsigned char* in, int len, unsigned char out[kPrivLen]) {
    if (in == nullptr || len <= 0)
        return false;
    size_t n = size_t(len);
    // Only surplus leading zeros are dropped: 33 bytes starting 00 become the low 32, while 33
    // bytes starting 01 are still too long and fail.
    while (n > size_t(kPrivLen) && *in == 0) {
        ++in;
        --n;
    }
    if (n > size_t(kPrivLen))
        return false;
    memset(out, 0, kPrivLen);
    // Right-aligned because the number is big-endian: a 31-byte input lands at out + 1, behind one
    // zero byte.
    memcpy(out + kPrivLen - n, in, n);
    return true;
}

}  // namespace

// Asking for no output succeeds without touching out, and this is tested before inlen, so it holds
// even for a negative inlen. Otherwise output comes in 32-byte SM3 blocks with the last one cut:
// outlen 48 takes one whole block and 16 bytes of the next.
int kdf_sm3(const unsigned char* in, int inlen, unsigned char* out, int outlen) {
    if (outlen < 1)
        return 1;
    if (inlen < 0)
        return 0;
    sm2::kdf(in, size_t(inlen), out, size_t(outlen));
    return 1;
}

int get_z(const unsigned char* id, int idlen, const unsigned char* pub, int publen,
          unsigned char out[32]) {
    // A compressed point of 33 bytes fails here, since the hash needs both coordinates and nothing
    // in this function recovers y.
    if (idlen < 0 || pub == nullptr || publen < 64)
        return 0;
    // 04 || x || y, or else the first 64 bytes whatever they are.
    const unsigned char* xy = (publen == kPubLen && pub[0] == 0x04) ? pub + 1 : pub;
    // The identity's length in bits, high byte first; idlen >> 5 is (idlen * 8) >> 8. For idlen
    // 300 that is 2400 bits, 0x0960: 300 >> 5 gives 09 and the low byte of 2400 is 60.
    const unsigned char entl[2] = {uint8_t(idlen >> 5), uint8_t(idlen * 8)};
    sm3_ctx c;
    sm3_init(&c);
    sm3_update(&c, entl, sizeof(entl));
    sm3_update(&c, id, size_t(idlen));
    sm3_update(&c, sm2a, 32);
    sm3_update(&c, sm2b, 32);
    sm3_update(&c, sm2Gx, 32);
    sm3_update(&c, sm2Gy, 32);
    sm3_update(&c, xy, 64);
    sm3_final(&c, out);
    return 1;
}

namespace {

// openssl_sm2_compute_key on sm2p256v1.
int compute_key(const unsigned char* id, int id_len, const unsigned char* eph_priv,
                int eph_priv_len, const unsigned char* eph_pub, int eph_pub_len,
                const unsigned char* static_priv, int static_priv_len,
                const unsigned char* static_pub, int static_pub_len, const unsigned char* peer_id,
                int peer_id_len, const unsigned char* peer_eph_pub, int peer_eph_pub_len,
                const unsigned char* peer_static_pub, int peer_static_pub_len, unsigned char* out,
                int out_len, int server) {
    if (out == nullptr || out_len <= 0 || eph_pub == nullptr || eph_pub_len <= 0 ||
        peer_eph_pub == nullptr || peer_eph_pub_len <= 0 || peer_static_pub == nullptr ||
        peer_static_pub_len <= 0)
        return 0;
    // r is the ephemeral private number and d the long-term one. Both are wiped on each return
    // below.
    secret_bytes<kPrivLen> r, d;
    if (!scalar_from(eph_priv, eph_priv_len, r.data) ||
        !scalar_from(static_priv, static_priv_len, d.data))
        return 0;
    // xV || yV || Z_server || Z_client: both ends feed the same bytes.
    secret_bytes<2 * 32 + 2 * kZLen> kdf_input;
    // The long-term number goes first and the ephemeral second. They are not interchangeable,
    // because only the ephemeral one is multiplied by a value taken from eph_pub's x, so eph_pub
    // must belong to eph_priv. This call fills the first 64 bytes of kdf_input.
    if (!sm2::agreement_point(d.data, r.data, eph_pub, size_t(eph_pub_len), peer_static_pub,
                              size_t(peer_static_pub_len), peer_eph_pub, size_t(peer_eph_pub_len),
                              kdf_input.data))
        return 0;
    // The slots follow the role, not who is calling. The server puts its own hash at offset 64 and
    // the peer's at 96; the client puts its own at 96 and the peer's at 64. Without the swap the
    // two ends would derive different keys.
    unsigned char* z_own = kdf_input.data + 64 + (server ? 0 : kZLen);
    unsigned char* z_peer = kdf_input.data + 64 + (server ? kZLen : 0);
    // The key derivation must come last, as it reads all 128 bytes. It is also the only step that
    // writes out, so a failure before it leaves out untouched.
    if (!get_z(id, id_len, static_pub, static_pub_len, z_own) ||
        !get_z(peer_id, peer_id_len, peer_static_pub, peer_static_pub_len, z_peer) ||
        !kdf_sm3(kdf_input.data, sizeof(kdf_input.data), out, out_len))
        return 0;
    return out_len;
}

}  // namespace

// Returns out_len on success and 0 on failure. Ephemeral points may be compressed, but both static
// keys must carry x and y for get_z.
int openssl_sm2_compute_key(const EC_GROUP* group, const unsigned char* id, int id_len,
                            const unsigned char* eph_priv, int eph_priv_len,
                            const unsigned char* eph_pub, int eph_pub_len,
                            const unsigned char* static_priv, int static_priv_len,
                            const unsigned char* static_pub, int static_pub_len,
                            const unsigned char* peer_id, int peer_id_len,
                            const unsigned char* peer_eph_pub, int peer_eph_pub_len,
                            const unsigned char* peer_static_pub, int peer_static_pub_len,
                            unsigned char* out, int out_len, int server) {
    // The arithmetic is sm2p256v1's; another group gets no key.
    if (group == nullptr || EC_GROUP_get_curve_name(group) != NID_sm2)
        return 0;
    return compute_key(id, id_len, eph_priv, eph_priv_len, eph_pub, eph_pub_len, static_priv,
                       static_priv_len, static_pub, static_pub_len, peer_id, peer_id_len,
                       peer_eph_pub, peer_eph_pub_len, peer_static_pub, peer_static_pub_len, out,
                       out_len, server);
}

// Takes the scalar and the point from the same key object, which gives SM2_compute_key_raw the
// matching pair it relies on.
int SM2_compute_key(const sm2_kap_connection& s, EVP_PKEY* own_ephemeral,
                    const unsigned char* peer_point, size_t peer_point_len,
                    unsigned char out[SM2_KAP_TLS_KEY_LENGTH]) {
    if (own_ephemeral == nullptr || !EVP_PKEY_is_sm2p256v1(own_ephemeral))
        return 0;
    secret_bytes<kPrivLen> r;
    unsigned char RA[kPubLen];
    if (!sm2_private_bytes(own_ephemeral, r.data) || !sm2_public_bytes(own_ephemeral, RA))
        return 0;
    return SM2_compute_key_raw(s, r.data, RA, peer_point, peer_point_len, out);
}

int SM2_compute_key_raw(const sm2_kap_connection& s, const unsigned char own_private[32],
                        const unsigned char own_public[65], const unsigned char* peer_point,
                        size_t peer_point_len, unsigned char out[SM2_KAP_TLS_KEY_LENGTH]) {
    // The peer's ephemeral point must have the full 65-byte length, although the point decoder
    // underneath also reads the 33-byte form.
    if (s.cert == nullptr || s.privatekey == nullptr || s.peer == nullptr ||
        peer_point == nullptr || peer_point_len != size_t(kPubLen))
        return 0;
    secret_bytes<kPrivLen> d;
    // PA enters only the identity hash, while PB enters both the hash and the point arithmetic.
    // X509_get0_pubkey lends the certificate's key, so nothing is freed here.
    unsigned char PA[kPubLen], PB[kPubLen];
    if (!sm2_private_bytes(s.privatekey, d.data) ||
        !sm2_public_bytes(X509_get0_pubkey(s.cert), PA) ||
        !sm2_public_bytes(X509_get0_pubkey(s.peer), PB))
        return 0;
    // The points were read as points of sm2p256v1: no group to build and check.
    return compute_key(SM2_DEFAULT_USER_ID, SM2_DEFAULT_USER_ID_LEN, own_private, kPrivLen,
                       own_public, kPubLen, d.data, kPrivLen, PA, kPubLen, SM2_DEFAULT_USER_ID,
                       SM2_DEFAULT_USER_ID_LEN, peer_point, kPubLen, PB, kPubLen, out,
                       SM2_KAP_TLS_KEY_LENGTH, s.server);
}

int set_prvkey_to_ec_key(EC_KEY* key, const unsigned char priv[32]) {
    EcGroupPtr group(::EC_GROUP_new_by_curve_name(NID_sm2));
    BignumPtr d(BN_bin2bn(priv, kPrivLen, nullptr));
    unsigned char pub_bytes[kPubLen];
    // Refuses zero and values of the group order or more. The error is queued so that the print
    // below has a reason to show.
    if (!sm2::public_from_private(priv, pub_bytes))
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
    EcPointPtr pub = group ? decode_point(group.get(), pub_bytes, kPubLen, nullptr) : nullptr;
    if (!group || !d || !pub) {
        ERR_print_errors_fp(stderr);
        return 0;
    }
    EC_KEY_set_asn1_flag(key, OPENSSL_EC_NAMED_CURVE);
    // The group goes in first because OpenSSL needs it to store the other two. Each setter copies
    // its argument, so the local owners still free theirs. A failure partway can leave the key
    // partly changed.
    if (!EC_KEY_set_group(key, group.get()) || !EC_KEY_set_public_key(key, pub.get()) ||
        !EC_KEY_set_private_key(key, d.get())) {
        ERR_print_errors_fp(stderr);
        return 0;
    }
    return 1;
}

int set_pubkey_to_ec_key(EC_KEY* key, const unsigned char pub[65]) {
    EcGroupPtr group(::EC_GROUP_new_by_curve_name(NID_sm2));
    EcPointPtr point = group ? decode_point(group.get(), pub, kPubLen, nullptr) : nullptr;
    if (!point) {
        ERR_print_errors_fp(stderr);
        return 0;
    }
    EC_KEY_set_asn1_flag(key, OPENSSL_EC_NAMED_CURVE);
    if (!EC_KEY_set_group(key, group.get()) || !EC_KEY_set_public_key(key, point.get())) {
        ERR_print_errors_fp(stderr);
        return 0;
    }
    return 1;
}

// Failure is -1, not 0, so compare the result with 32 rather than testing it as true or false.
// Short numbers are padded on the left: 5 comes out as 31 zero bytes and 05.
int get_prvkey_from_ec_key(const EC_KEY* key, unsigned char out[32]) {
    const BIGNUM* priv = EC_KEY_get0_private_key(key);
    if (priv == nullptr || BN_bn2binpad(priv, out, kPrivLen) != kPrivLen)
        return -1;
    return kPrivLen;
}

int get_pubkey_from_ec_key(const EC_KEY* key, unsigned char out[65]) {
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const EC_POINT* point = EC_KEY_get0_public_key(key);
    if (group == nullptr || point == nullptr)
        return 0;
    return get_pubkey_from_point(group, point, out);
}

int get_pubkey_from_point(const EC_GROUP* group, const EC_POINT* point, unsigned char out[65]) {
    size_t len = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out, kPubLen,
                                    nullptr);
    // The length check also rejects what does not fit the form: infinity encodes as a single byte,
    // and a 384-bit curve needs 97 bytes and fails in the call. It does not tell one 256-bit curve
    // from another.
    return len == size_t(kPubLen) ? kPubLen : 0;
}

namespace {

// Printing empties OpenSSL's error queue, so callers learn of the refusal only from the 0.
int refuse_point() {
    ERR_raise(ERR_LIB_EC, EC_R_INVALID_ENCODING);
    ERR_print_errors_fp(stderr);
    return 0;
}

}  // namespace

// y is recovered from x and the parity in the first byte. out is written only once the point has
// decoded.
int tfm_pubkey02_to_pubkey04(const unsigned char in[33], unsigned char out[65]) {
    return sm2::point_from_bytes(in, kCompressedLen, out) ? 1 : refuse_point();
}

// The prefix carries the parity of y: a last byte of 07 is odd and gives 03, 08 gives 02.
int tfm_pubkey04_to_pubkey02(const unsigned char in[65], unsigned char out[33]) {
    return sm2::point_compress(in, out) ? 1 : refuse_point();
}

void print_bn(const BIGNUM* bn) {
    unsigned char scratch[2048];
    // BN_bn2bin takes no buffer size, so the length has to be checked before the call.
    if (bn != nullptr && BN_num_bytes(bn) <= int(sizeof(scratch)))
        BN_bn2bin(bn, scratch);
    OPENSSL_cleanse(scratch, sizeof(scratch));
}

void print_point(const EC_GROUP* group, const EC_POINT* point) {
    // Room for the form byte and two coordinates of 2048 bytes each; EC_POINT_point2oct is told
    // the size and fails rather than write past it.
    unsigned char scratch[4097];
    if (group != nullptr && point != nullptr)
        EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, scratch, sizeof(scratch),
                           nullptr);
    OPENSSL_cleanse(scratch, sizeof(scratch));
}

}  // namespace gm
