// Certificate signatures checked by our SM2, against OpenSSL's X509_verify and
// X509_verify_cert as the oracle: the same verdicts, and along a chain the same
// errors at the same depths, reported to the callback in the same order.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gm/ossl_ptr.h"
#include "gm/sm2.h"
#include "gm_test_util.h"

namespace {

using gm_test::bytes;

// Re-signs a certificate after a change, as its issuer.
void resign(X509* cert, EVP_PKEY* issuer_key) {
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    ASSERT_EQ(gm::EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, issuer_key), 1);
    ASSERT_GT(X509_sign_ctx(cert, md.get()), 0);
}

// A copy read back from DER with one byte of its signature value flipped.
X509Ptr with_bad_signature(X509* cert) {
    bytes der = gm_test::der_of(cert);
    der[der.size() - 5] ^= 0x01;
    return gm_test::cert_from_der(der);
}

// Copies read back from DER, as a verifier receives them, with the default id
// OpenSSL needs for SM2 certificate signatures.
X509Ptr received(X509* cert) {
    X509Ptr copy = gm_test::cert_from_der(gm_test::der_of(cert));
    gm::X509_set_sm2_default_id(copy.get());
    return copy;
}

struct pki {
    EvpPkeyPtr root_key = gm_test::new_sm2_key();
    EvpPkeyPtr mid_key = gm_test::new_sm2_key();
    EvpPkeyPtr leaf_key = gm_test::new_sm2_key();
    X509Ptr root, mid, leaf;
    pki() {
        gm_test::cert_options ca;
        ca.ca = true;
        ca.key_usage = KU_KEY_CERT_SIGN | KU_CRL_SIGN;
        root = gm_test::make_cert(root_key.get(), "root", nullptr, nullptr, ca);
        ca.serial = 2;
        mid = gm_test::make_cert(mid_key.get(), "mid", root.get(), root_key.get(), ca);
        gm_test::cert_options leaf_options;
        leaf_options.serial = 3;
        leaf_options.key_usage = KU_DIGITAL_SIGNATURE;
        leaf = gm_test::make_cert(leaf_key.get(), "leaf", mid.get(), mid_key.get(), leaf_options);
    }
};

TEST(Sm2X509Verify, SignaturesAgreeWithOpenSsl) {
    pki p;
    EvpPkeyPtr other = gm_test::new_sm2_key();
    X509Ptr leaf = received(p.leaf.get());
    X509Ptr bad = with_bad_signature(p.leaf.get());
    gm::X509_set_sm2_default_id(bad.get());
    // Another subject name under the same signature: "leaf" becomes "leag" in
    // the signed bytes.
    bytes der = gm_test::der_of(p.leaf.get());
    const std::string name = "leaf";
    auto at = std::search(der.begin(), der.end(), name.begin(), name.end());
    ASSERT_NE(at, der.end());
    at[3] = 'g';
    X509Ptr renamed = gm_test::cert_from_der(der);
    ASSERT_TRUE(renamed);
    gm::X509_set_sm2_default_id(renamed.get());
    struct verdict_case {
        const char* name;
        X509* cert;
        EVP_PKEY* key;
        int expected;
    };
    const std::vector<verdict_case> cases = {
        {"good", leaf.get(), p.mid_key.get(), 1},
        {"other key", leaf.get(), other.get(), 0},
        {"flipped signature", bad.get(), p.mid_key.get(), 0},
        {"changed subject", renamed.get(), p.mid_key.get(), 0},
    };
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gm::X509_verify_sm2(c.cert, c.key) == 1, c.expected == 1);
        EXPECT_EQ(X509_verify(c.cert, c.key) == 1, c.expected == 1);
    }
    // Checked again, a signature that verified still does, and one that did not
    // still does not (what verified is remembered by everything that went in).
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(gm::X509_verify_sm2(leaf.get(), p.mid_key.get()), 1);
        EXPECT_NE(gm::X509_verify_sm2(bad.get(), p.mid_key.get()), 1);
        EXPECT_NE(gm::X509_verify_sm2(renamed.get(), p.mid_key.get()), 1);
        EXPECT_NE(gm::X509_verify_sm2(leaf.get(), other.get()), 1);
        gm::X509_verify_sm2_forget();
    }
    // A P-256 issuer goes to OpenSSL's own check.
    EvpPkeyPtr p256 = gm_test::new_p256_key();
    X509Ptr ecdsa = gm_test::make_cert(p256.get(), "ecdsa", nullptr, nullptr);
    EXPECT_EQ(gm::X509_verify_sm2(ecdsa.get(), p256.get()), 1);
    EXPECT_NE(gm::X509_verify_sm2(ecdsa.get(), other.get()), 1);
}

// One run of X509_verify_cert: the result, the final error and every callback
// call (ok, error, depth) along the way. The callback goes on after errors, so
// the whole walk is seen.
struct run_record {
    int result = 0;
    int error = 0;
    std::vector<std::string> calls;
};

// The run the callback writes to; one verification at a time.
run_record* g_record = nullptr;

int record_callback(int ok, X509_STORE_CTX* ctx) {
    g_record->calls.push_back(std::to_string(ok) + "/" +
                            std::to_string(X509_STORE_CTX_get_error(ctx)) + "@" +
                            std::to_string(X509_STORE_CTX_get_error_depth(ctx)));
    return 1;
}

run_record verify_chain(X509* root, X509* leaf, STACK_OF(X509) * untrusted, bool ours,
                        unsigned long flags = 0, bool go_on = true) {
    X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), root);
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    run_record record;
    EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted), 1);
    if (ours)
        gm::X509_STORE_CTX_use_sm2_verify(ctx.get());
    if (flags != 0)
        X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), flags);
    g_record = &record;
    if (go_on)
        X509_STORE_CTX_set_verify_cb(ctx.get(), record_callback);
    record.result = X509_verify_cert(ctx.get());
    record.error = X509_STORE_CTX_get_error(ctx.get());
    g_record = nullptr;
    return record;
}

TEST(Sm2X509Verify, ChainWalkAgreesWithOpenSsl) {
    pki p;
    // Variants of the chain: each changes one certificate.
    X509Ptr expired = received(p.leaf.get());
    X509_gmtime_adj(X509_getm_notAfter(expired.get()), -60);
    resign(expired.get(), p.mid_key.get());
    X509Ptr not_yet = received(p.leaf.get());
    X509_gmtime_adj(X509_getm_notBefore(not_yet.get()), 3600);
    resign(not_yet.get(), p.mid_key.get());
    X509Ptr bad_leaf = with_bad_signature(p.leaf.get());
    gm::X509_set_sm2_default_id(bad_leaf.get());
    X509Ptr bad_mid = with_bad_signature(p.mid.get());
    gm::X509_set_sm2_default_id(bad_mid.get());
    // An intermediate without keyCertSign.
    gm_test::cert_options weak;
    weak.ca = true;
    weak.key_usage = KU_DIGITAL_SIGNATURE;
    weak.serial = 4;
    X509Ptr weak_mid = gm_test::make_cert(p.mid_key.get(), "mid", p.root.get(), p.root_key.get(),
                                          weak);
    X509Ptr root = received(p.root.get()), mid = received(p.mid.get()),
            leaf = received(p.leaf.get()), weak_copy = received(weak_mid.get());

    struct chain_case {
        const char* name;
        X509* leaf;
        X509* mid;
        unsigned long flags;
        int first_error;  // where a strict callback stops
    };
    const std::vector<chain_case> cases = {
        {"good", leaf.get(), mid.get(), 0, X509_V_OK},
        {"expired leaf", expired.get(), mid.get(), 0, X509_V_ERR_CERT_HAS_EXPIRED},
        {"leaf not yet valid", not_yet.get(), mid.get(), 0, X509_V_ERR_CERT_NOT_YET_VALID},
        {"bad leaf signature", bad_leaf.get(), mid.get(), 0, X509_V_ERR_CERT_SIGNATURE_FAILURE},
        {"bad intermediate signature", leaf.get(), bad_mid.get(), 0,
         X509_V_ERR_CERT_SIGNATURE_FAILURE},
        {"intermediate without keyCertSign", leaf.get(), weak_copy.get(), 0,
         X509_V_ERR_INVALID_CA},
        {"self-signed root checked", leaf.get(), mid.get(), X509_V_FLAG_CHECK_SS_SIGNATURE, X509_V_OK},
        {"no time check", expired.get(), mid.get(), X509_V_FLAG_NO_CHECK_TIME, X509_V_OK},
        {"partial chain", leaf.get(), mid.get(), X509_V_FLAG_PARTIAL_CHAIN, X509_V_OK},
        {"no intermediate", leaf.get(), nullptr, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"no intermediate, partial chain", leaf.get(), nullptr, X509_V_FLAG_PARTIAL_CHAIN,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const chain_case& c : cases) {
        SCOPED_TRACE(c.name);
        X509StackPtr untrusted(sk_X509_new_null());
        if (c.mid != nullptr) {
            X509_up_ref(c.mid);
            sk_X509_push(untrusted.get(), c.mid);
        }
        for (bool go_on : {true, false}) {
            run_record theirs = verify_chain(root.get(), c.leaf, untrusted.get(), false, c.flags, go_on);
            run_record ours = verify_chain(root.get(), c.leaf, untrusted.get(), true, c.flags, go_on);
            EXPECT_EQ(ours.result, theirs.result) << go_on;
            EXPECT_EQ(ours.error, theirs.error) << go_on;
            EXPECT_EQ(ours.calls, theirs.calls) << go_on;
            if (!go_on) {
                EXPECT_EQ(ours.error, c.first_error);
            }
        }
    }
}

}  // namespace
