// GM algorithms: the GM cryptography library's SM2 (signatures, ciphertexts,
// Z values, key agreement, keys) and SM1, OpenSSL 3's SM3 and SM4 objects.
#include "gm_crypto_ops.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>

#include "gm/objects.h"
#include "gm/sm2.h"
#include "gm/sm2_core.h"
#include "gm/sm2_kap.h"

namespace gmtls::gmc {
namespace {

// The private number of a key; false when it holds none.
struct private_number {
    uint8_t d[gm::sm2::kScalarLen];
    ~private_number() { OPENSSL_cleanse(d, sizeof d); }
};

bool private_of(const EVP_PKEY* key, private_number* out) {
    if (gm::sm2_private_bytes(key, out->d) == 1)
        return true;
    ERR_clear_error();
    return false;
}

// e = SM3(Z || msg) with the default id, Z from the key's public point.
bool sm2_digest(const EVP_PKEY* key, const uint8_t* msg, size_t msg_len,
                uint8_t e[gm::sm2::kDigestLen]) {
    uint8_t pub[kSm2PointLen], z[kSm3Len];
    if (!sm2_public_point(key, pub) ||
        !gm::sm2::z_value(gm::SM2_DEFAULT_USER_ID, gm::SM2_DEFAULT_USER_ID_LEN, pub, z))
        return false;
    gm::sm2::message_digest(z, msg, msg_len, e);
    return true;
}

EvpPkeyPtr key_from_raw(const uint8_t priv[32], const uint8_t pub[kSm2PointLen]) {
    BIGNUM* d = BN_secure_new();
    if (d == nullptr || BN_bin2bn(priv, 32, d) == nullptr) {
        BN_clear_free(d);
        return nullptr;
    }
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (bld != nullptr &&
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, kSm2PointLen) == 1)
        params = OSSL_PARAM_BLD_to_param(bld);
    EvpPkeyCtxPtr pctx(params != nullptr ? EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr)
                                         : nullptr);
    EVP_PKEY* key = nullptr;
    if (pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1)
        EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEYPAIR, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(d);
    return EvpPkeyPtr(key);
}

}  // namespace

bool is_sm2_key(const EVP_PKEY* key) {
    return key != nullptr && gm::EVP_PKEY_is_sm2p256v1(key);
}

bool has_private_key(const EVP_PKEY* key) {
    BIGNUM* bn = nullptr;
    bool has = key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &bn) == 1;
    BN_clear_free(bn);
    ERR_clear_error();
    return has;
}

size_t max_signature_size(const EVP_PKEY* key) {
    int n = key == nullptr ? 0 : EVP_PKEY_get_size(key);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool sm2_sign(EVP_PKEY* key, const uint8_t* msg, size_t msg_len, uint8_t* sig, size_t* sig_len) {
    uint8_t e[gm::sm2::kDigestLen];
    return is_sm2_key(key) && sm2_digest(key, msg, msg_len, e) &&
           sm2_sign_digest(key, e, sizeof e, sig, sig_len);
}

bool sm2_verify(EVP_PKEY* key, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                size_t msg_len) {
    uint8_t e[gm::sm2::kDigestLen];
    return is_sm2_key(key) && sm2_digest(key, msg, msg_len, e) &&
           sm2_verify_digest(key, sig, sig_len, e, sizeof e);
}

bool sm2_sign_digest(EVP_PKEY* key, const uint8_t* e, size_t e_len, uint8_t* sig,
                     size_t* sig_len) {
    private_number d;
    uint8_t r[gm::sm2::kScalarLen], s[gm::sm2::kScalarLen];
    if (!is_sm2_key(key) || e_len != gm::sm2::kDigestLen || *sig_len < gm::sm2::kMaxDerSignatureLen ||
        !private_of(key, &d) || !gm::sm2::sign_digest(d.d, e, r, s))
        return false;
    *sig_len = gm::sm2::signature_to_der(r, s, sig);
    return true;
}

bool sm2_verify_digest(EVP_PKEY* key, const uint8_t* sig, size_t sig_len, const uint8_t* e,
                       size_t e_len) {
    uint8_t pub[kSm2PointLen], r[gm::sm2::kScalarLen], s[gm::sm2::kScalarLen];
    return is_sm2_key(key) && e_len == gm::sm2::kDigestLen && sm2_public_point(key, pub) &&
           gm::sm2::signature_from_der(sig, sig_len, r, s) &&
           gm::sm2::verify_digest(pub, sizeof pub, e, r, s);
}

bool sm2_z(const EVP_PKEY* key, uint8_t z[kSm3Len]) {
    uint8_t pub[kSm2PointLen];
    return sm2_public_point(key, pub) &&
           gm::sm2::z_value(gm::SM2_DEFAULT_USER_ID, gm::SM2_DEFAULT_USER_ID_LEN, pub, z);
}

bool sm2_encrypt(EVP_PKEY* peer, const uint8_t* in, size_t in_len, std::vector<uint8_t>* out) {
    size_t len = 0;
    if (!is_sm2_key(peer) || gm::pkey_ec_encrypt(peer, sm3(), nullptr, &len, in, in_len) != 1)
        return false;
    out->resize(len);
    if (gm::pkey_ec_encrypt(peer, sm3(), out->data(), &len, in, in_len) != 1)
        return false;
    out->resize(len);
    return true;
}

bool sm2_decrypt(EVP_PKEY* key, const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap,
                 size_t* out_len) {
    size_t len = out_cap;
    if (!is_sm2_key(key) || gm::pkey_ec_decrypt(key, sm3(), out, &len, in, in_len) != 1 ||
        len > out_cap) {
        ERR_clear_error();  // a refused ciphertext is the caller's to report
        return false;
    }
    *out_len = len;
    return true;
}

bool set_default_sm2_id(X509* cert) {
    if (cert == nullptr || X509_get_signature_nid(cert) != NID_SM2_with_SM3 ||
        X509_get0_distinguishing_id(cert) != nullptr)
        return true;
    return gm::X509_set_sm2_default_id(cert) == 1;
}

bool sm2_ephemeral_generate(sm2_ephemeral* k) {
    return gm::sm2::generate_key(k->priv, k->pub);
}

void sm2_ephemeral_clear(sm2_ephemeral* k) {
    OPENSSL_cleanse(k, sizeof *k);
}

EvpPkeyPtr sm2_keygen() {
    sm2_ephemeral k;
    EvpPkeyPtr key = sm2_ephemeral_generate(&k) ? key_from_raw(k.priv, k.pub) : nullptr;
    sm2_ephemeral_clear(&k);
    return key;
}

bool sm2_public_point(const EVP_PKEY* key, uint8_t out[kSm2PointLen]) {
    return is_sm2_key(key) && gm::sm2_public_bytes(key, out) == 1;
}

bool sm2_point_on_curve(const uint8_t* point, size_t len) {
    uint8_t decoded[kSm2PointLen];
    return point != nullptr && gm::sm2::point_from_bytes(point, len, decoded);
}

size_t sm2_compute_key(const sm2_agreement& in, uint8_t out[48]) {
    if (in.own_cert == nullptr || in.own_key == nullptr || in.peer_cert == nullptr)
        return 0;
    gm::sm2_kap_connection conn{in.own_cert, in.own_key, in.peer_cert, in.server ? 1 : 0};
    int n = gm::SM2_compute_key(conn, in.own_ephemeral, in.peer_ephemeral, kSm2PointLen, out);
    return n == gm::SM2_KAP_TLS_KEY_LENGTH ? static_cast<size_t>(n) : 0;
}

size_t sm2_compute_key(const sm2_ephemeral& own, const uint8_t* peer_ephemeral, X509* own_cert,
                       EVP_PKEY* own_key, X509* peer_cert, bool server, uint8_t out[48]) {
    if (own_cert == nullptr || own_key == nullptr || peer_cert == nullptr)
        return 0;
    gm::sm2_kap_connection conn{own_cert, own_key, peer_cert, server ? 1 : 0};
    int n = gm::SM2_compute_key_raw(conn, own.priv, own.pub, peer_ephemeral, kSm2PointLen, out);
    return n == gm::SM2_KAP_TLS_KEY_LENGTH ? static_cast<size_t>(n) : 0;
}

void init() {
    gm::crypto_init();
}

const EVP_CIPHER* sm4_cbc() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
    return cipher;
}

const EVP_CIPHER* sm1_cbc() {
    // Found by its short name, which the GM cryptography library registers.
    init();
    return EVP_get_cipherbyname("SMS1");
}

const EVP_MD* sm3() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    return md;
}

}  // namespace gmtls::gmc
