// Certificate signatures made by SM2 keys, checked by our own SM2, and the
// signature step of chain verification built on that check.
//
// OpenSSL's X509_verify_cert checks each certificate's signature in one step of
// its own (the context's verify function), after building the chain. Ours does
// what that step does, in the same order and with the same errors and callback
// calls, with X509_verify_sm2 in place of X509_verify.
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "asn1/der_reader.h"
#include "gm/sm2.h"
#include "gm/sm2_core.h"

namespace gm {
namespace {

// The tbsCertificate of `cert` as it was encoded: the first element of the
// certificate's SEQUENCE.
bool tbs_of(X509* cert, std::vector<uint8_t>& der, der::element& tbs) {
    int len = i2d_X509(cert, nullptr);
    if (len <= 0)
        return false;
    der.resize(size_t(len));
    unsigned char* p = der.data();
    der::element outer;
    return i2d_X509(cert, &p) == len && der::parse_element(der.data(), der.size(), outer) &&
           outer.constructed && !outer.indefinite &&
           der::parse_element(outer.content(), outer.content_len, tbs);
}

// Certificate signatures that verified, kept by everything that went into the
// check (issuer key, digest, signature): checking is a pure function of those,
// so one that verified once verifies again. A gateway's chain comes with every
// connection; only signatures that verified are kept.
struct verified_signature {
    unsigned char key[sm2::kPointLen];
    unsigned char e[sm2::kDigestLen];
    unsigned char r[sm2::kScalarLen];
    unsigned char s[sm2::kScalarLen];
};

class signature_memo {
public:
    bool has(const verified_signature& v) {
        bool found = false;
        if (lock_ != nullptr && CRYPTO_THREAD_read_lock(lock_)) {
            for (size_t i = 0; i < count_ && !found; ++i)
                found = memcmp(&entries_[i], &v, sizeof v) == 0;
            CRYPTO_THREAD_unlock(lock_);
        }
        return found;
    }
    void add(const verified_signature& v) {
        if (lock_ == nullptr || !CRYPTO_THREAD_write_lock(lock_))
            return;
        entries_[next_] = v;
        next_ = (next_ + 1) % kCapacity;
        if (count_ < kCapacity)
            ++count_;
        CRYPTO_THREAD_unlock(lock_);
    }
    void clear() {
        if (lock_ == nullptr || !CRYPTO_THREAD_write_lock(lock_))
            return;
        count_ = next_ = 0;
        CRYPTO_THREAD_unlock(lock_);
    }

private:
    static constexpr size_t kCapacity = 64;
    CRYPTO_RWLOCK* lock_ = CRYPTO_THREAD_lock_new();
    verified_signature entries_[kCapacity] = {};
    size_t count_ = 0, next_ = 0;
};

signature_memo& memo() {
    static signature_memo* const m = new signature_memo;  // lives as long as the process
    return *m;
}

int signature_failure() {
    // Where OpenSSL's own check reports a signature that does not verify.
    ERR_raise(ERR_LIB_ASN1, ERR_R_EVP_LIB);
    return 0;
}

int (*default_verify())(X509_STORE_CTX*) {
    static int (*fn)(X509_STORE_CTX*) = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        if (ctx != nullptr && X509_STORE_CTX_init(ctx, nullptr, nullptr, nullptr) == 1)
            fn = X509_STORE_CTX_get_verify(ctx);
        X509_STORE_CTX_free(ctx);
    });
    return fn;
}

// Reports `err` for `x` at `depth` and asks the callback whether to go on.
int report(X509_STORE_CTX* ctx, X509* x, int depth, int err) {
    X509_STORE_CTX_set_error_depth(ctx, depth);
    X509_STORE_CTX_set_current_cert(ctx, x);
    if (err != X509_V_OK)
        X509_STORE_CTX_set_error(ctx, err);
    return X509_STORE_CTX_get_verify_cb(ctx)(0, ctx);
}

int check_time(X509_STORE_CTX* ctx, X509* x, int depth) {
    const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    const unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
    time_t when = 0;
    time_t* at = nullptr;
    if ((flags & X509_V_FLAG_USE_CHECK_TIME) != 0) {
        when = X509_VERIFY_PARAM_get_time(param);
        at = &when;
    } else if ((flags & X509_V_FLAG_NO_CHECK_TIME) != 0) {
        return 1;
    }
    int i = X509_cmp_time(X509_get0_notBefore(x), at);
    if (i == 0 && !report(ctx, x, depth, X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD))
        return 0;
    if (i > 0 && !report(ctx, x, depth, X509_V_ERR_CERT_NOT_YET_VALID))
        return 0;
    i = X509_cmp_time(X509_get0_notAfter(x), at);
    if (i == 0 && !report(ctx, x, depth, X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD))
        return 0;
    if (i < 0 && !report(ctx, x, depth, X509_V_ERR_CERT_HAS_EXPIRED))
        return 0;
    return 1;
}

// Whether the issuer's key usage lets it sign the subject (a proxy certificate
// needs digitalSignature, any other keyCertSign).
int signing_allowed(X509* issuer, X509* subject) {
    const uint32_t usage = X509_get_key_usage(issuer);  // all bits without the extension
    if ((X509_get_extension_flags(subject) & EXFLAG_PROXY) != 0)
        return (usage & KU_DIGITAL_SIGNATURE) != 0 ? X509_V_OK
                                                   : X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE;
    return (usage & KU_KEY_CERT_SIGN) != 0 ? X509_V_OK : X509_V_ERR_KEYUSAGE_NO_CERTSIGN;
}

}  // namespace

int X509_verify_sm2(X509* cert, EVP_PKEY* issuer_key) {
    if (cert == nullptr || issuer_key == nullptr)
        return -1;
    if (X509_get_signature_nid(cert) != NID_SM2_with_SM3 || !EVP_PKEY_is_sm2p256v1(issuer_key))
        return X509_verify(cert, issuer_key);
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* outer_alg = nullptr;
    X509_get0_signature(&signature, &outer_alg, cert);
    if (X509_ALGOR_cmp(outer_alg, X509_get0_tbs_sigalg(cert)) != 0)
        return 0;
    if (signature == nullptr || (signature->flags & 0x7) != 0) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_INVALID_BIT_STRING_BITS_LEFT);
        return -1;
    }
    verified_signature v;
    unsigned char z[sm2::kDigestLen];
    std::vector<uint8_t> der;
    der::element tbs;
    if (!sm2_public_bytes(issuer_key, v.key) || !tbs_of(cert, der, tbs)) {
        ERR_raise(ERR_LIB_X509, ERR_R_X509_LIB);
        return -1;
    }
    sm2::z_value(SM2_DEFAULT_USER_ID, SM2_DEFAULT_USER_ID_LEN, v.key, z);
    sm2::message_digest(z, tbs.start, tbs.total_len, v.e);
    if (!sm2::signature_from_der(signature->data, size_t(signature->length), v.r, v.s))
        return signature_failure();
    if (memo().has(v))
        return 1;
    if (!sm2::verify_digest(v.key, sizeof v.key, v.e, v.r, v.s))
        return signature_failure();
    memo().add(v);
    return 1;
}

int X509_STORE_CTX_verify_sm2(X509_STORE_CTX* ctx) {
    // OpenSSL's own step also knows DANE's bare trust-anchor keys, which only
    // libssl sets up; the contexts this is installed on never have them.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    int n = sk_X509_num(chain) - 1;
    if (n < 0)
        return 0;
    const unsigned long flags = X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(ctx));
    X509* xi = sk_X509_value(chain, n);
    X509* xs = nullptr;
    bool check_signature = true;
    if (X509_STORE_CTX_get_check_issued(ctx)(ctx, xi, xi)) {
        // The usual case: the last certificate issued itself.
        xs = xi;
    } else if ((flags & X509_V_FLAG_PARTIAL_CHAIN) != 0) {
        xs = xi;
        check_signature = false;
    } else if (n <= 0) {
        if (!report(ctx, xi, 0, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE))
            return 0;
        xs = xi;
        check_signature = false;
    } else {
        --n;
        X509_STORE_CTX_set_error_depth(ctx, n);
        xs = sk_X509_value(chain, n);
    }
    // Errors stay sticky: only the callback may clear one.
    while (n >= 0) {
        const bool self_signed_checked = (flags & X509_V_FLAG_CHECK_SS_SIGNATURE) != 0 &&
                                         (X509_get_extension_flags(xi) & EXFLAG_SS) != 0;
        if (check_signature && (xs != xi || self_signed_checked)) {
            // An unusable issuer key is reported at the issuer's depth.
            const int issuer_depth = n + (xs == xi ? 0 : 1);
            // A self-issued end-entity certificate at the top owes no key usage.
            const int allowed = xs == xi && (X509_get_extension_flags(xi) & EXFLAG_CA) == 0
                                    ? X509_V_OK
                                    : signing_allowed(xi, xs);
            if (allowed != X509_V_OK && !report(ctx, xi, issuer_depth, allowed))
                return 0;
            EVP_PKEY* key = X509_get0_pubkey(xi);
            if (key == nullptr) {
                if (!report(ctx, xi, issuer_depth, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY))
                    return 0;
            } else if (X509_verify_sm2(xs, key) <= 0 &&
                       !report(ctx, xs, n, X509_V_ERR_CERT_SIGNATURE_FAILURE)) {
                return 0;
            }
        }
        check_signature = true;
        if (!check_time(ctx, xs, n))
            return 0;
        // Success at this depth; an earlier error is kept.
        X509_STORE_CTX_set_current_cert(ctx, xs);
        X509_STORE_CTX_set_error_depth(ctx, n);
        if (!X509_STORE_CTX_get_verify_cb(ctx)(1, ctx))
            return 0;
        if (--n >= 0) {
            xi = xs;
            xs = sk_X509_value(chain, n);
        }
    }
    return 1;
}

void X509_verify_sm2_forget() {
    memo().clear();
}

void X509_STORE_CTX_use_sm2_verify(X509_STORE_CTX* ctx) {
    // A store's own verify function stays in place.
    if (X509_STORE_CTX_get_verify(ctx) == default_verify())
        X509_STORE_CTX_set_verify(ctx, X509_STORE_CTX_verify_sm2);
}

}  // namespace gm
