// Certificate records and slots, the stock and GM loaders, key checks,
// certificate stores and the GM Certificate message.
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <new>

#include "gm/ossl_ptr.h"
#include "gm/sm2.h"
#include "gm_crypto_ops.h"
#include "hs_msg.h"
#include "ssl_local.h"

namespace gmtls {
namespace {

constexpr uint32_t kAuthDss = 0x2;
constexpr uint32_t kAuthGost01 = 0x20;
constexpr uint32_t kAuthGost12 = 0x80;

// Key type and authentication of each slot. Lookups by key type take the
// first row that matches, so an SM2 key always yields the encryption slot.
const SSL_CERT_LOOKUP kCertLookup[SSL_PKEY_NUM] = {
    {EVP_PKEY_RSA, SSL_aRSA},
    {EVP_PKEY_RSA_PSS, SSL_aRSA},
    {EVP_PKEY_DSA, kAuthDss},
    {EVP_PKEY_EC, SSL_aECDSA},
    {NID_id_GostR3410_2001, kAuthGost01},
    {NID_id_GostR3410_2012_256, kAuthGost12},
    {NID_id_GostR3410_2012_512, kAuthGost12},
    {EVP_PKEY_ED25519, SSL_aECDSA},
    {EVP_PKEY_ED448, SSL_aECDSA},
    {EVP_PKEY_SM2, SSL_aECDSA},
    {EVP_PKEY_SM2, SSL_aECDSA},
};

void put_x509_error(const char* func, int reason) {
    ERR_new();
    ERR_set_debug(OPENSSL_FILE, OPENSSL_LINE, func);
    ERR_set_error(ERR_LIB_X509, reason, nullptr);
}

int pkey_type(const EVP_PKEY* pk) {
    if (EVP_PKEY_is_a(pk, "SM2"))
        return EVP_PKEY_SM2;
    if (EVP_PKEY_is_a(pk, "EC"))
        return EVP_PKEY_EC;
    if (EVP_PKEY_is_a(pk, "RSA"))
        return EVP_PKEY_RSA;
    if (EVP_PKEY_is_a(pk, "RSA-PSS"))
        return EVP_PKEY_RSA_PSS;
    if (EVP_PKEY_is_a(pk, "DSA"))
        return EVP_PKEY_DSA;
    if (EVP_PKEY_is_a(pk, "ED25519"))
        return EVP_PKEY_ED25519;
    if (EVP_PKEY_is_a(pk, "ED448"))
        return EVP_PKEY_ED448;
    return EVP_PKEY_get_id(pk);
}

// Issuers found in a store get the default SM2 id before their own signature is checked.
int get_issuer_with_sm2_id(X509** issuer, X509_STORE_CTX* ctx, X509* x) {
    int r = X509_STORE_CTX_get1_issuer(issuer, ctx, x);
    if (r > 0 && *issuer != nullptr) {
        X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
        // Store certificates are shared between connections.
        X509_STORE_lock(store);
        gmc::set_default_sm2_id(*issuer);
        X509_STORE_unlock(store);
    }
    return r;
}

void slot_clear(CERT_PKEY* p) {
    X509_free(p->x509);
    EVP_PKEY_free(p->privatekey);
    sk_X509_pop_free(p->chain, X509_free);
    OPENSSL_free(p->serverinfo);
    *p = CERT_PKEY{};
}

void slot_set_cert(CERT_PKEY* p, X509* x) {
    if (x != nullptr)
        X509_up_ref(x);
    X509_free(p->x509);
    p->x509 = x;
}

void slot_set_key(CERT_PKEY* p, EVP_PKEY* k) {
    if (k != nullptr)
        EVP_PKEY_up_ref(k);
    EVP_PKEY_free(p->privatekey);
    p->privatekey = k;
}

int ssl_set_cert(CERT* c, X509* x) {
    EVP_PKEY* pkey = X509_get0_pubkey(x);
    if (pkey == nullptr) {
        GM_ERR("ssl_set_cert", SSL_R_X509_LIB);
        return 0;
    }
    size_t i = 0;
    if (ssl_cert_lookup_by_pkey(pkey, &i) == nullptr) {
        GM_ERR("ssl_set_cert", SSL_R_UNKNOWN_CERTIFICATE_TYPE);
        return 0;
    }
    // A key that does not belong to the new certificate is dropped.
    if (c->pkeys[i].privatekey != nullptr &&
        !gmtls::X509_check_private_key(x, c->pkeys[i].privatekey)) {
        slot_set_key(&c->pkeys[i], nullptr);
        ERR_clear_error();
    }
    slot_set_cert(&c->pkeys[i], x);
    c->key = &c->pkeys[i];
    return 1;
}

int ssl_set_pkey(CERT* c, EVP_PKEY* pkey) {
    size_t i = 0;
    if (gmc::is_sm2_key(pkey)) {
        if (c->pkeys[SSL_PKEY_SM2_SIGN].privatekey == nullptr) {
            i = SSL_PKEY_SM2_SIGN;
        } else if (c->pkeys[SSL_PKEY_SM2_ENC].privatekey == nullptr) {
            i = SSL_PKEY_SM2_ENC;
        } else {
            GM_ERR("ssl_set_pkey", SSL_R_UNKNOWN_PKEY_TYPE);
            return 0;
        }
    } else if (ssl_cert_lookup_by_pkey(pkey, &i) == nullptr) {
        GM_ERR("ssl_set_pkey", SSL_R_UNKNOWN_PKEY_TYPE);
        return 0;
    }
    if (c->pkeys[i].x509 != nullptr && !gmtls::X509_check_private_key(c->pkeys[i].x509, pkey)) {
        slot_set_cert(&c->pkeys[i], nullptr);
        return 0;
    }
    slot_set_key(&c->pkeys[i], pkey);
    c->key = &c->pkeys[i];
    return 1;
}

// Reads one certificate or key from a file for the file loaders; errors carry `func`.
template <typename T>
T* read_one(SSL_CTX* ctx, const char* file, int type, const char* func,
            T* (*pem)(BIO*, T**, pem_password_cb*, void*), T* (*der)(BIO*, T**)) {
    BioPtr in(BIO_new(BIO_s_file()));
    if (!in) {
        GM_ERR(func, ERR_R_BUF_LIB);
        return nullptr;
    }
    if (BIO_read_filename(in.get(), file) <= 0) {
        GM_ERR(func, ERR_R_SYS_LIB);
        return nullptr;
    }
    T* obj = nullptr;
    if (type == SSL_FILETYPE_PEM) {
        obj = pem(in.get(), nullptr, ctx->default_passwd_callback,
                  ctx->default_passwd_callback_userdata);
        if (obj == nullptr)
            GM_ERR(func, ERR_R_PEM_LIB);
    } else if (type == SSL_FILETYPE_ASN1) {
        obj = der(in.get(), nullptr);
        if (obj == nullptr)
            GM_ERR(func, ERR_R_ASN1_LIB);
    } else {
        GM_ERR(func, SSL_R_BAD_SSL_FILETYPE);
    }
    return obj;
}

X509* read_cert_file(SSL_CTX* ctx, const char* file, int type, const char* func) {
    return read_one<X509>(ctx, file, type, func, PEM_read_bio_X509, d2i_X509_bio);
}

EVP_PKEY* read_key_file(SSL_CTX* ctx, const char* file, int type, const char* func) {
    return read_one<EVP_PKEY>(ctx, file, type, func, PEM_read_bio_PrivateKey, d2i_PrivateKey_bio);
}

bool sm2_pubkey_of(const X509* x) {
    return gmc::is_sm2_key(X509_get0_pubkey(x));
}

int ctx_security_check(SSL_CTX* ctx, X509* x, const char* func) {
    int rv = ssl_security_cert(ctx, nullptr, x, true);
    if (rv != 1) {
        GM_ERR(func, rv);
        return 0;
    }
    return 1;
}

bool der_of(X509* x, std::vector<std::vector<uint8_t>>* out) {
    int n = i2d_X509(x, nullptr);
    if (n <= 0)
        return false;
    std::vector<uint8_t> der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    if (i2d_X509(x, &p) != n)
        return false;
    out->push_back(std::move(der));
    return true;
}

bool build_cert_message(const std::vector<std::vector<uint8_t>>& ders, std::vector<uint8_t>* body) {
    std::vector<byte_span> spans;
    for (const auto& d : ders)
        spans.push_back({d.data(), d.size()});
    return build_certificate(spans, body);
}

// The Certificate message with an external signer: the two certificate files,
// read afresh, replace the pairs' certificates; no chain is written.
int output_with_signer(SSL* s, std::vector<uint8_t>* body, CERT_PKEY* enc, CERT_PKEY* sign) {
    std::vector<std::vector<uint8_t>> ders;
    const char* enc_file = s->infosec_enc_cert_file;
    const char* sign_file = s->infosec_sign_cert_file;
    if (sign_file == nullptr) {
        if (sign == nullptr || sign->x509 == nullptr || !der_of(sign->x509, &ders))
            return 0;
        if (enc != nullptr && enc->x509 != nullptr && !der_of(enc->x509, &ders))
            return 0;
        return build_cert_message(ders, body) ? 1 : 0;
    }
    if (sign == nullptr)
        return 0;
    X509* enc_cert = nullptr;
    if (enc_file != nullptr && enc_file[0] != '\0')
        enc_cert = parse_cert_file(enc_file);
    else if (sign_file[0] != '\0')
        enc_cert = parse_cert_file(sign_file);
    X509* sign_cert = sign_file[0] != '\0' ? parse_cert_file(sign_file) : nullptr;
    if (enc != nullptr) {
        X509_free(enc->x509);
        enc->x509 = enc_cert;
    } else {
        X509_free(enc_cert);
    }
    X509_free(sign->x509);
    sign->x509 = sign_cert;
    if (sign->x509 == nullptr || !der_of(sign->x509, &ders))
        return 0;
    if (enc != nullptr && enc->x509 != nullptr && !der_of(enc->x509, &ders))
        return 0;
    return build_cert_message(ders, body) ? 1 : 0;
}

}  // namespace

// ---- certificate records ----

CERT* ssl_cert_new() {
    CERT* c = new (std::nothrow) CERT{};
    if (c == nullptr)
        return nullptr;
    c->key = &c->pkeys[SSL_PKEY_RSA];
    c->key_sign = nullptr;
    return c;
}

CERT* ssl_cert_dup(const CERT* from) {
    CERT* c = ssl_cert_new();
    if (c == nullptr)
        return nullptr;
    for (int i = 0; i < SSL_PKEY_NUM; ++i) {
        const CERT_PKEY& src = from->pkeys[i];
        CERT_PKEY& dst = c->pkeys[i];
        slot_set_cert(&dst, src.x509);
        slot_set_key(&dst, src.privatekey);
        if (src.chain != nullptr && (dst.chain = X509_chain_up_ref(src.chain)) == nullptr) {
            ssl_cert_free(c);
            return nullptr;
        }
    }
    c->key = &c->pkeys[from->key - from->pkeys];
    c->key_sign = from->key_sign == nullptr ? nullptr : &c->pkeys[from->key_sign - from->pkeys];
    ssl_cert_set_cert_store(c, from->chain_store, 1, 1);
    ssl_cert_set_cert_store(c, from->verify_store, 0, 1);
    return c;
}

void ssl_cert_free(CERT* c) {
    if (c == nullptr)
        return;
    for (auto& p : c->pkeys)
        slot_clear(&p);
    X509_STORE_free(c->chain_store);
    X509_STORE_free(c->verify_store);
    delete c;
}

const SSL_CERT_LOOKUP* ssl_cert_lookup_by_idx(size_t idx) {
    return idx < SSL_PKEY_NUM ? &kCertLookup[idx] : nullptr;
}

const SSL_CERT_LOOKUP* ssl_cert_lookup_by_pkey(const EVP_PKEY* pk, size_t* pidx) {
    if (pk == nullptr)
        return nullptr;
    int nid = pkey_type(pk);
    for (size_t i = 0; i < SSL_PKEY_NUM; ++i) {
        if (kCertLookup[i].nid == nid) {
            if (pidx != nullptr)
                *pidx = i;
            return &kCertLookup[i];
        }
    }
    return nullptr;
}

bool ssl_has_cert(const CERT* c, int idx) {
    if (idx < 0 || idx >= SSL_PKEY_NUM)
        return false;
    return c->pkeys[idx].x509 != nullptr && c->pkeys[idx].privatekey != nullptr;
}

int ssl_cert_get_cert_store(CERT* c, X509_STORE** out, int chain) {
    *out = chain ? c->chain_store : c->verify_store;
    return 1;
}

void ssl_store_prepare(X509_STORE* store) {
    if (store != nullptr && X509_STORE_get_get_issuer(store) != get_issuer_with_sm2_id)
        X509_STORE_set_get_issuer(store, get_issuer_with_sm2_id);
}

void ssl_cert_set_cert_store(CERT* c, X509_STORE* store, int chain, int ref) {
    X509_STORE** slot = chain ? &c->chain_store : &c->verify_store;
    if (store != *slot)
        ssl_store_prepare(store);
    X509_STORE_free(*slot);
    *slot = store;
    if (ref && store != nullptr)
        X509_STORE_up_ref(store);
}

int ssl_security_cert(const SSL_CTX* ctx, const SSL* s, X509* x, bool is_ee) {
    static const int kMinBits[] = {0, 80, 112, 128, 192, 256};
    int level = s != nullptr ? s->ctx->security_level : ctx->security_level;
    if (level <= 0)
        return 1;
    if (level > 5)
        level = 5;
    EVP_PKEY* pk = X509_get0_pubkey(x);
    int bits = pk == nullptr ? -1 : EVP_PKEY_get_security_bits(pk);
    if (bits < kMinBits[level])
        return is_ee ? SSL_R_EE_KEY_TOO_SMALL : SSL_R_CA_KEY_TOO_SMALL;
    return 1;
}

int X509_check_private_key(const X509* x, const EVP_PKEY* k) {
    if (x == nullptr && k == nullptr)
        return 1;
    if (x == nullptr || k == nullptr) {
        put_x509_error("X509_check_private_key", X509_R_KEY_TYPE_MISMATCH);
        return 0;
    }
    // SM2 keys come as either key type; the points decide.
    const EVP_PKEY* pub = X509_get0_pubkey(x);
    if (gmc::is_sm2_key(pub) && gmc::is_sm2_key(k)) {
        uint8_t a[gmc::kSm2PointLen], b[gmc::kSm2PointLen];
        if (gmc::sm2_public_point(pub, a) && gmc::sm2_public_point(k, b) &&
            memcmp(a, b, sizeof a) == 0)
            return 1;
        put_x509_error("X509_check_private_key", X509_R_KEY_VALUES_MISMATCH);
        return 0;
    }
    return ::X509_check_private_key(x, k);
}

// ---- stock loaders ----

int SSL_CTX_use_certificate(SSL_CTX* ctx, X509* x) {
    if (x == nullptr) {
        GM_ERR("SSL_CTX_use_certificate", ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (!ctx_security_check(ctx, x, "SSL_CTX_use_certificate"))
        return 0;
    ctx->handshake_type = 0;
    return ssl_set_cert(ctx->cert, x);
}

int SSL_CTX_use_certificate_file(SSL_CTX* ctx, const char* file, int type) {
    X509Ptr x(read_cert_file(ctx, file, type, "SSL_CTX_use_certificate_file"));
    if (!x)
        return 0;
    ctx->handshake_type = 0;
    return SSL_CTX_use_certificate(ctx, x.get());
}

int SSL_CTX_use_certificate_ASN1(SSL_CTX* ctx, int len, const unsigned char* d) {
    X509Ptr x(d2i_X509(nullptr, &d, len));
    if (!x) {
        GM_ERR("SSL_CTX_use_certificate_ASN1", ERR_R_ASN1_LIB);
        return 0;
    }
    return SSL_CTX_use_certificate(ctx, x.get());
}

int SSL_CTX_use_certificate_chain_file(SSL_CTX* ctx, const char* file) {
    BioPtr in(BIO_new(BIO_s_file()));
    if (!in) {
        GM_ERR("use_certificate_chain_file", ERR_R_BUF_LIB);
        return 0;
    }
    if (BIO_read_filename(in.get(), file) <= 0) {
        GM_ERR("use_certificate_chain_file", ERR_R_SYS_LIB);
        return 0;
    }
    X509Ptr x(PEM_read_bio_X509_AUX(in.get(), nullptr, ctx->default_passwd_callback,
                                    ctx->default_passwd_callback_userdata));
    if (!x) {
        GM_ERR("use_certificate_chain_file", ERR_R_PEM_LIB);
        return 0;
    }
    if (!ctx_security_check(ctx, x.get(), "use_certificate_chain_file"))
        return 0;
    ctx->handshake_type = 0;
    if (SSL_CTX_use_certificate(ctx, x.get()) != 1 || ERR_peek_error() != 0)
        return 0;
    CERT_PKEY* cur = ctx->cert->key;
    sk_X509_pop_free(cur->chain, X509_free);
    cur->chain = nullptr;
    for (;;) {
        X509* ca = PEM_read_bio_X509(in.get(), nullptr, ctx->default_passwd_callback,
                                     ctx->default_passwd_callback_userdata);
        if (ca == nullptr)
            break;
        if (cur->chain == nullptr)
            cur->chain = sk_X509_new_null();
        if (cur->chain == nullptr || !sk_X509_push(cur->chain, ca)) {
            X509_free(ca);
            return 0;
        }
    }
    unsigned long err = ERR_peek_last_error();
    if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return 1;
    }
    return err == 0 ? 1 : 0;
}

int SSL_CTX_use_PrivateKey(SSL_CTX* ctx, EVP_PKEY* pkey) {
    if (pkey == nullptr) {
        GM_ERR("SSL_CTX_use_PrivateKey", ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    ctx->handshake_type = 0;
    return ssl_set_pkey(ctx->cert, pkey);
}

int SSL_CTX_use_PrivateKey_file(SSL_CTX* ctx, const char* file, int type) {
    EvpPkeyPtr k(read_key_file(ctx, file, type, "SSL_CTX_use_PrivateKey_file"));
    if (!k)
        return 0;
    ctx->handshake_type = 0;
    return SSL_CTX_use_PrivateKey(ctx, k.get());
}

int SSL_CTX_use_PrivateKey_ASN1(int pk, SSL_CTX* ctx, const unsigned char* d, long len) {
    EvpPkeyPtr k(d2i_PrivateKey(pk, nullptr, &d, len));
    if (!k) {
        GM_ERR("SSL_CTX_use_PrivateKey_ASN1", ERR_R_ASN1_LIB);
        return 0;
    }
    ctx->handshake_type = 0;
    return SSL_CTX_use_PrivateKey(ctx, k.get());
}

int SSL_CTX_check_private_key(const SSL_CTX* ctx) {
    const CERT_PKEY* k = ctx->cert->key;
    if (k->x509 == nullptr) {
        GM_ERR("SSL_CTX_check_private_key", SSL_R_NO_CERTIFICATE_ASSIGNED);
        return 0;
    }
    if (k->privatekey == nullptr) {
        GM_ERR("SSL_CTX_check_private_key", SSL_R_NO_PRIVATE_KEY_ASSIGNED);
        return 0;
    }
    return gmtls::X509_check_private_key(k->x509, k->privatekey);
}

int SSL_use_certificate(SSL* s, X509* x) {
    if (s == nullptr || x == nullptr) {
        GM_ERR("SSL_use_certificate", ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    int rv = ssl_security_cert(nullptr, s, x, true);
    if (rv != 1) {
        GM_ERR("SSL_use_certificate", rv);
        return 0;
    }
    return ssl_set_cert(s->cert, x);
}

int SSL_use_PrivateKey(SSL* s, EVP_PKEY* pkey) {
    if (s == nullptr || pkey == nullptr) {
        GM_ERR("SSL_use_PrivateKey", ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return ssl_set_pkey(s->cert, pkey);
}

// ---- the GM loaders ----

int SSL_CTX_use_certificate_ext(SSL_CTX* ctx, X509* enc, X509* sign) {
    if (sign == nullptr) {
        GM_ERR("SSL_CTX_use_certificate", ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (enc != nullptr && !ctx_security_check(ctx, enc, "SSL_CTX_use_certificate"))
        return 0;
    if (!ctx_security_check(ctx, sign, "SSL_CTX_use_certificate"))
        return 0;
    ctx->handshake_type = HANDSHAKE_TYPE_SM2;
    if ((enc != nullptr && !sm2_pubkey_of(enc)) || !sm2_pubkey_of(sign)) {
        GM_ERR("ssl_set_cert", SSL_R_X509_LIB);
        return 0;
    }
    CERT* c = ctx->cert;
    slot_set_cert(&c->pkeys[SSL_PKEY_SM2_ENC], enc);
    c->key = &c->pkeys[SSL_PKEY_SM2_ENC];
    slot_set_cert(&c->pkeys[SSL_PKEY_SM2_SIGN], sign);
    c->key_sign = &c->pkeys[SSL_PKEY_SM2_SIGN];
    return 1;
}

int SSL_CTX_use_PrivateKey_ext(SSL_CTX* ctx, EVP_PKEY* enc, EVP_PKEY* sign) {
    if (sign == nullptr) {
        GM_ERR("SSL_CTX_use_PrivateKey", ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    ctx->handshake_type = HANDSHAKE_TYPE_SM2;
    if ((enc != nullptr && !gmc::is_sm2_key(enc)) || !gmc::is_sm2_key(sign)) {
        GM_ERR("ssl_set_cert", SSL_R_X509_LIB);
        return 0;
    }
    CERT* c = ctx->cert;
    slot_set_key(&c->pkeys[SSL_PKEY_SM2_ENC], enc);
    c->key = &c->pkeys[SSL_PKEY_SM2_ENC];
    slot_set_key(&c->pkeys[SSL_PKEY_SM2_SIGN], sign);
    c->key_sign = &c->pkeys[SSL_PKEY_SM2_SIGN];
    return 1;
}

namespace {
// The two files of a GM file loader, encryption first; an empty path reads nothing.
template <typename Ptr, typename Read>
bool read_pair(const char* enc_file, const char* sign_file, Read read, Ptr* enc, Ptr* sign) {
    for (auto [file, out] : {std::pair{enc_file, enc}, std::pair{sign_file, sign}}) {
        if (file == nullptr || file[0] == '\0')
            continue;
        out->reset(read(file));
        if (!*out)
            return false;
    }
    return true;
}
}  // namespace

int SSL_CTX_use_certificate_file_ext(SSL_CTX* ctx, const char* enc_file, const char* sign_file,
                                     int type) {
    X509Ptr enc, sign;
    auto read = [&](const char* f) {
        return read_cert_file(ctx, f, type, "SSL_CTX_use_certificate_file");
    };
    if (!read_pair(enc_file, sign_file, read, &enc, &sign))
        return 0;
    ctx->handshake_type = HANDSHAKE_TYPE_SM2;
    return SSL_CTX_use_certificate_ext(ctx, enc.get(), sign.get());
}

int SSL_CTX_use_PrivateKey_file_ext(SSL_CTX* ctx, const char* enc_file, const char* sign_file,
                                    int type) {
    EvpPkeyPtr enc, sign;
    auto read = [&](const char* f) {
        return read_key_file(ctx, f, type, "SSL_CTX_use_PrivateKey_file");
    };
    if (!read_pair(enc_file, sign_file, read, &enc, &sign))
        return 0;
    ctx->handshake_type = HANDSHAKE_TYPE_SM2;
    return SSL_CTX_use_PrivateKey_ext(ctx, enc.get(), sign.get());
}

namespace {
int use_key_pair(SSL_CTX* ctx, X509* cert, EVP_PKEY* key, int slot) {
    if (cert == nullptr || key == nullptr) {
        GM_ERR("SSL_CTX_use_certificate", ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (!gmc::is_sm2_key(key)) {
        GM_ERR("ssl_set_cert", SSL_R_X509_LIB);
        return 0;
    }
    CERT* c = ctx->cert;
    slot_set_cert(&c->pkeys[slot], cert);
    slot_set_key(&c->pkeys[slot], key);
    if (slot == SSL_PKEY_SM2_ENC)
        c->key = &c->pkeys[slot];
    else
        c->key_sign = &c->pkeys[slot];
    return 1;
}
}  // namespace

int SSL_CTX_use_KeyPair_enc(SSL_CTX* ctx, X509* cert, EVP_PKEY* key) {
    return use_key_pair(ctx, cert, key, SSL_PKEY_SM2_ENC);
}

int SSL_CTX_use_KeyPair_sgn(SSL_CTX* ctx, X509* cert, EVP_PKEY* key) {
    return use_key_pair(ctx, cert, key, SSL_PKEY_SM2_SIGN);
}

int SSL_CTX_check_private_key_ext(const SSL_CTX* ctx) {
    const CERT* c = ctx->cert;
    if (c == nullptr)
        return 1;
    int rv = gmtls::X509_check_private_key(c->key->x509, c->key->privatekey);
    if (rv != 1)
        return rv;
    if (c->key_sign != nullptr)
        return gmtls::X509_check_private_key(c->key_sign->x509, c->key_sign->privatekey);
    return 1;
}

int SSL_check_private_key_ext(const SSL* s) {
    if (s == nullptr) {
        GM_ERR("SSL_check_private_key", ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const CERT* c = s->cert;
    if (c->key->x509 == nullptr) {
        GM_ERR("SSL_check_private_key", SSL_R_NO_CERTIFICATE_ASSIGNED);
        return 0;
    }
    if (c->key->privatekey == nullptr) {
        GM_ERR("SSL_check_private_key", SSL_R_NO_PRIVATE_KEY_ASSIGNED);
        return 0;
    }
    if (gmtls::X509_check_private_key(c->key->x509, c->key->privatekey) != 1)
        return 0;
    if (c->key_sign != nullptr)
        return gmtls::X509_check_private_key(c->key_sign->x509, c->key_sign->privatekey) == 1 ? 1
                                                                                              : 0;
    return 1;
}

// ---- verification and the Certificate message ----

int ssl_verify_cert(SSL* s, X509* leaf, STACK_OF(X509) * untrusted, bool enc_cert,
                    long* verify_result) {
    X509_STORE* store =
        s->cert->verify_store != nullptr ? s->cert->verify_store : s->ctx->cert_store;
    gmc::set_default_sm2_id(leaf);
    for (int i = 0; untrusted != nullptr && i < sk_X509_num(untrusted); ++i)
        gmc::set_default_sm2_id(sk_X509_value(untrusted, i));
    X509StoreCtxPtr vctx(X509_STORE_CTX_new());
    if (!vctx || X509_STORE_CTX_init(vctx.get(), store, leaf, untrusted) != 1) {
        *verify_result = X509_V_ERR_OUT_OF_MEM;
        return 0;
    }
    gm::X509_STORE_CTX_use_sm2_verify(vctx.get());
    X509_STORE_CTX_set_default(vctx.get(), s->server == 1 ? "ssl_client" : "ssl_server");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
    X509_VERIFY_PARAM_set1(param, s->param);
    X509_VERIFY_PARAM_set_auth_level(param, s->ctx->security_level);
    if (s->server == 1 && enc_cert) {
        // A client's encryption certificate carries no client authentication
        // (its signing certificate does), so only its chain of trust is checked.
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
    }
    if (s->verify_callback != nullptr)
        X509_STORE_CTX_set_verify_cb(vctx.get(), s->verify_callback);
    int ok = X509_verify_cert(vctx.get());
    *verify_result = X509_STORE_CTX_get_error(vctx.get());
    if (ok > 0 && *verify_result == X509_V_OK)
        return 1;
    if (*verify_result == X509_V_OK)
        *verify_result = X509_V_ERR_UNSPECIFIED;
    return 0;
}

int ssl3_output_cert_chain_ext(SSL* s, std::vector<uint8_t>* body, CERT_PKEY* enc,
                               CERT_PKEY* sign) {
    if (s->infosec_sign != nullptr)
        return output_with_signer(s, body, enc, sign);
    std::vector<std::vector<uint8_t>> ders;
    if (sign == nullptr || sign->x509 == nullptr)
        return build_cert_message(ders, body) ? 1 : 0;

    STACK_OF(X509)* chain = nullptr;
    X509StackPtr built;
    bool chain_has_leaf = false;
    if (enc != nullptr && enc->x509 != nullptr) {
        if (enc->chain != nullptr) {
            chain = enc->chain;
        } else if (s->ctx->extra_certs != nullptr && sk_X509_num(s->ctx->extra_certs) > 0) {
            chain = s->ctx->extra_certs;
        } else if ((s->mode & SSL_MODE_NO_AUTO_CHAIN) == 0) {
            X509_STORE* store =
                s->cert->chain_store != nullptr ? s->cert->chain_store : s->ctx->cert_store;
            X509StoreCtxPtr vctx(store != nullptr ? X509_STORE_CTX_new() : nullptr);
            if (vctx && X509_STORE_CTX_init(vctx.get(), store, enc->x509, nullptr) == 1) {
                // Only the chain it builds matters here, not whether it verifies,
                // so no signature is checked.
                X509_STORE_CTX_set_verify(vctx.get(), [](X509_STORE_CTX*) { return 1; });
                X509_verify_cert(vctx.get());
                ERR_clear_error();
                built.reset(X509_STORE_CTX_get1_chain(vctx.get()));
                chain = built.get();
                chain_has_leaf = chain != nullptr;
            }
        }
        int rv = ssl_security_cert(nullptr, s, enc->x509, true);
        for (int i = chain_has_leaf ? 1 : 0; rv == 1 && chain != nullptr && i < sk_X509_num(chain);
             ++i)
            rv = ssl_security_cert(nullptr, s, sk_X509_value(chain, i), false);
        if (rv != 1) {
            SSLfatal(s, SSL_AD_INTERNAL_ERROR, "ssl_add_cert_chain", rv);
            return 0;
        }
    }
    if (!der_of(sign->x509, &ders))
        return 0;
    if (enc != nullptr && enc->x509 != nullptr) {
        if (!chain_has_leaf && !der_of(enc->x509, &ders))
            return 0;
        for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i)
            if (!der_of(sk_X509_value(chain, i), &ders))
                return 0;
    }
    return build_cert_message(ders, body) ? 1 : 0;
}

X509* parse_cert_file(const char* path) {
    if (path == nullptr || path[0] == '\0')
        return nullptr;
    BioPtr in(BIO_new_file(path, "r"));
    X509* x = in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr;
    if (x == nullptr)
        ERR_clear_error();
    return x;
}

}  // namespace gmtls
