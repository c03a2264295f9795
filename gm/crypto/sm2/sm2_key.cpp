// Which keys are SM2 keys, their raw numbers and their Z value.
// OPENSSL_SUPPRESS_DEPRECATED: keys of an application key method (a USB key) are
// legacy keys, reached only through their EC_KEY.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <string.h>

#include "gm/ossl_ptr.h"
#include "gm/sm2.h"
#include "gm/sm2_core.h"
#include "gm/sm2_kap.h"

namespace gm {
namespace {

// ENTL is two bytes of bits.
constexpr size_t kMaxIdLength = 0xffff / 8;

// A null provider marks a key that is read through its EC_KEY; a provider key is read by parameter
// name instead. sm2_private_bytes and sm2_public_bytes both pick their path with this test.
bool is_legacy(const EVP_PKEY* pkey) { return EVP_PKEY_get0_provider(pkey) == nullptr; }

}  // namespace

bool EVP_PKEY_is_sm2p256v1(const EVP_PKEY* pkey) {
    if (pkey == nullptr)
        return false;
    if (EVP_PKEY_is_a(pkey, "SM2"))
        return true;
    // A key of type "EC" can still lie on the SM2 curve, so its group name decides. A name the
    // object table doesn't know becomes NID_undef and the answer is false.
    if (!EVP_PKEY_is_a(pkey, "EC"))
        return false;
    char group_name[80];
    size_t name_len = 0;
    if (!EVP_PKEY_get_group_name(pkey, group_name, sizeof(group_name), &name_len))
        return false;
    return OBJ_txt2nid(group_name) == NID_sm2;
}

// Writes the private key as 32 big-endian bytes, zero-padded on the left: a key of 1 gives 31 zero
// bytes, then 01. A number too wide makes BN_bn2binpad return -1, hence the comparison with 32.
// The curve isn't tested here; pkey_ec_sign and pkey_ec_decrypt do that first.
int sm2_private_bytes(const EVP_PKEY* pkey, unsigned char out[32]) {
    if (is_legacy(pkey)) {
        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pkey);
        const BIGNUM* priv = ec != nullptr ? EC_KEY_get0_private_key(ec) : nullptr;
        return priv != nullptr && BN_bn2binpad(priv, out, 32) == 32;
    }
    BIGNUM* priv = nullptr;
    if (!EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv))
        return 0;
    // priv went in null, so the call allocated a BIGNUM that must be freed here. The one on the
    // legacy path is borrowed from the EC_KEY and must not be.
    BignumPtr owned(priv);
    return BN_bn2binpad(priv, out, 32) == 32;
}

int sm2_public_bytes(const EVP_PKEY* pkey, unsigned char out[65]) {
    if (!EVP_PKEY_is_sm2p256v1(pkey))
        return 0;
    unsigned char encoded[133];
    size_t encoded_len = 0;
    if (is_legacy(pkey)) {
        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pkey);
        const EC_POINT* pub = ec != nullptr ? EC_KEY_get0_public_key(ec) : nullptr;
        const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
        if (pub == nullptr || group == nullptr)
            return 0;
        encoded_len = EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, encoded,
                                         sizeof(encoded), nullptr);
    } else if (!EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, encoded,
                                                sizeof(encoded), &encoded_len)) {
        return 0;
    }
    // The encoded point may be compressed; it is checked on the way either way.
    return sm2::point_from_bytes(encoded, encoded_len, out) ? 1 : 0;
}

int sm2_compute_z_digest(unsigned char* out, const EVP_MD* digest, const unsigned char* id,
                         size_t id_len, const EVP_PKEY* pkey) {
    // The limit is 65535 / 8 = 8191 and is itself refused, so the longest ID is 8190 bytes, or
    // 65520 bits, which fits the two length bytes.
    if (id_len >= kMaxIdLength) {
        ERR_raise(ERR_LIB_EC, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    unsigned char pub[65];
    if (!sm2_public_bytes(pkey, pub)) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_KEY);
        return 0;
    }
    if (EVP_MD_get_type(digest) == NID_sm3)
        return sm2::z_value(id, id_len, pub, out) ? 1 : 0;
    // The ID's length in bits, high byte first: a 16-byte ID is 128 bits, giving 00 80.
    unsigned char entl[2] = {uint8_t((id_len * 8) >> 8), uint8_t(id_len * 8)};
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // The order of the updates defines Z, so none may move. An empty ID is skipped, which lets id
    // be null then, and pub + 1 leaves out the 0x04 prefix.
    return ctx && EVP_DigestInit_ex(ctx.get(), digest, nullptr) &&
           EVP_DigestUpdate(ctx.get(), entl, sizeof(entl)) &&
           (id_len == 0 || EVP_DigestUpdate(ctx.get(), id, id_len)) &&
           EVP_DigestUpdate(ctx.get(), sm2a, 32) && EVP_DigestUpdate(ctx.get(), sm2b, 32) &&
           EVP_DigestUpdate(ctx.get(), sm2Gx, 32) && EVP_DigestUpdate(ctx.get(), sm2Gy, 32) &&
           EVP_DigestUpdate(ctx.get(), pub + 1, 64) &&
           EVP_DigestFinal_ex(ctx.get(), out, nullptr);
}

int X509_set_sm2_default_id(X509* cert) {
    Asn1OctetStringPtr id(ASN1_OCTET_STRING_new());
    if (!id || !ASN1_OCTET_STRING_set(id.get(), SM2_DEFAULT_USER_ID, SM2_DEFAULT_USER_ID_LEN))
        return 0;
    // The certificate takes ownership of the string, hence release(); on the failure path above,
    // the smart pointer still frees it.
    X509_set0_distinguishing_id(cert, id.release());
    return 1;
}

}  // namespace gm
