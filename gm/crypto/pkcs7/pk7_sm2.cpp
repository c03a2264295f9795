// SM2 signers and recipients in PKCS#7, and the data steps around OpenSSL's.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <vector>

#include "gm/objects.h"
#include "gm/ossl_ptr.h"
#include "gm/pkcs7.h"
#include "gm/sm2.h"
#include "gm/sm2_asn1.h"
#include "pkcs7/pk7_local.h"

namespace gm {
namespace {

// Keys whose PKCS#7 steps are this file's: EC keys, SM2 type or not.
bool is_ec_key(EVP_PKEY* pkey) { return EVP_PKEY_is_a(pkey, "EC") || EVP_PKEY_is_sm2p256v1(pkey); }

int set_issuer_and_serial(PKCS7_ISSUER_AND_SERIAL* ias, X509* x509) {
    if (!X509_NAME_set(&ias->issuer, X509_get_issuer_name(x509)))
        return 0;
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(x509));
    if (serial == nullptr)
        return 0;
    ASN1_INTEGER_free(ias->serial);
    ias->serial = serial;
    return 1;
}

// The signing request of the EC key method: the digest-encryption label.
// SM3 on an SM2 key: sm2sign with a NULL parameter; otherwise the signature
// object that pairs the digest with the EC key type, without a parameter.
int label_ec_signer(PKCS7_SIGNER_INFO* si, EVP_PKEY* pkey) {
    const ASN1_OBJECT* digest_obj = nullptr;
    X509_ALGOR_get0(&digest_obj, nullptr, nullptr, si->digest_alg);
    int digest_nid = digest_obj != nullptr ? OBJ_obj2nid(digest_obj) : NID_undef;
    if (digest_nid == NID_undef)
        return -1;
    if (digest_nid == NID_sm3 && EVP_PKEY_is_sm2p256v1(pkey)) {
        return X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(nid(obj::sm2sign)), V_ASN1_NULL,
                               nullptr)
                   ? 1
                   : -1;
    }
    int signature_nid = NID_undef;
    if (!OBJ_find_sigid_by_algs(&signature_nid, digest_nid, EVP_PKEY_EC))
        return -1;
    return X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(signature_nid), V_ASN1_UNDEF, nullptr)
               ? 1
               : -1;
}

// The digest filter of the chain that hashes `digest_nid` (or, for signers that
// name their signature algorithm there, the digest of that algorithm).
EVP_MD_CTX* find_digest(BIO* bio, int digest_nid) {
    for (BIO* b = bio; b != nullptr; b = BIO_next(b)) {
        b = BIO_find_type(b, BIO_TYPE_MD);
        if (b == nullptr)
            break;
        EVP_MD_CTX* mdc = nullptr;
        BIO_get_md_ctx(b, &mdc);
        if (mdc == nullptr) {
            ERR_raise(ERR_LIB_PKCS7, ERR_R_INTERNAL_ERROR);
            return nullptr;
        }
        if (EVP_MD_CTX_get_type(mdc) == digest_nid ||
            EVP_MD_get_pkey_type(EVP_MD_CTX_get0_md(mdc)) == digest_nid)
            return mdc;
    }
    ERR_raise(ERR_LIB_PKCS7, PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST);
    return nullptr;
}

const EVP_MD* digest_by_nid(int digest_nid) { return EVP_get_digestbyname(OBJ_nid2sn(digest_nid)); }

// Finishes `mdc` and signs the digest with the signer's key.
int sign_digest_state(PKCS7_SIGNER_INFO* si, EVP_MD_CTX* mdc) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    size_t sig_len = 0;
    if (!EVP_DigestFinal_ex(mdc, digest, &digest_len) ||
        !pkey_ec_sign(si->pkey, nullptr, &sig_len, digest, digest_len))
        return 0;
    OpensslBytesPtr sig(static_cast<unsigned char*>(OPENSSL_malloc(sig_len)));
    if (!sig || !pkey_ec_sign(si->pkey, sig.get(), &sig_len, digest, digest_len))
        return 0;
    ASN1_STRING_set0(si->enc_digest, sig.release(), int(sig_len));
    return 1;
}

struct captured_content {
    std::vector<unsigned char> bytes;
    bool plaintext = false;  // the memory source held the content itself
};

// What the chain's memory source holds, asked through the filters.
captured_content capture_content(BIO* bio) {
    captured_content content;
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    if (len <= 0 || data == nullptr) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
        return content;
    }
    content.bytes.assign(data, data + len);
    // Behind a cipher filter the source holds ciphertext.
    content.plaintext = BIO_find_type(bio, BIO_TYPE_CIPHER) == nullptr;
    return content;
}

int sign_sm2_signer(PKCS7_SIGNER_INFO* si, BIO* bio, const captured_content& content) {
    int digest_nid = OBJ_obj2nid(si->digest_alg->algorithm);
    const EVP_MD* md = digest_by_nid(digest_nid);
    EVP_MD_CTX* mdc = find_digest(bio, digest_nid);
    EvpMdCtxPtr state(EVP_MD_CTX_new());
    if (md == nullptr || mdc == nullptr || !state || !EVP_MD_CTX_copy_ex(state.get(), mdc))
        return 0;
    if (sk_X509_ATTRIBUTE_num(si->auth_attr) > 0) {
        unsigned char content_digest[EVP_MAX_MD_SIZE];
        unsigned int content_digest_len = 0;
        if ((PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime) == nullptr &&
             !PKCS7_add0_attrib_signing_time(si, nullptr)) ||
            !EVP_DigestFinal_ex(state.get(), content_digest, &content_digest_len) ||
            !PKCS7_add1_attrib_digest(si, content_digest, int(content_digest_len)))
            return 0;
        unsigned char* attrs = nullptr;
        int attrs_len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attrs,
                                      ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
        OpensslBytesPtr owned(attrs);
        if (attrs_len <= 0 || !EVP_DigestInit_ext(state.get(), md, nullptr, si->pkey) ||
            !EVP_DigestUpdate(state.get(), attrs, size_t(attrs_len)))
            return 0;
    } else if (digest_nid == NID_sm3) {
        // SM3(Z || content): the digest filter saw the content without Z.
        if (!content.plaintext) {
            ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
            return 0;
        }
        if (!EVP_MD_CTX_reset(state.get()) ||
            !EVP_DigestInit_ext(state.get(), md, nullptr, si->pkey) ||
            !EVP_DigestUpdate(state.get(), content.bytes.data(), content.bytes.size()))
            return 0;
    }
    return sign_digest_state(si, state.get());
}

// EVP_VerifyFinal, with SM2 keys checked by our own SM2.
int verify_final(EVP_MD_CTX* state, const unsigned char* sig, size_t sig_len, EVP_PKEY* pkey) {
    if (!EVP_PKEY_is_sm2p256v1(pkey))
        return EVP_VerifyFinal(state, sig, unsigned(sig_len), pkey);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (!EVP_DigestFinal_ex(state, digest, &digest_len))
        return 0;
    return pkey_ec_verify(pkey, sig, sig_len, digest, digest_len);
}

// Reads what the chain gives, up to the length its memory source reports.
std::vector<unsigned char> read_content(BIO* bio) {
    long reported = BIO_get_mem_data(bio, nullptr);
    if (reported <= 0) {
        ERR_raise(ERR_LIB_PKCS7, ERR_R_INTERNAL_ERROR);
        return {};
    }
    std::vector<unsigned char> content(size_t(reported) + 1, 0);
    size_t got = 0;
    while (got < size_t(reported)) {
        int n = BIO_read(bio, content.data() + got, int(size_t(reported) - got));
        if (n <= 0)
            break;
        got += size_t(n);
    }
    // Through a cipher filter the plaintext is shorter than the ciphertext held.
    if (got != size_t(reported))
        ERR_raise(ERR_LIB_PKCS7, ERR_R_INTERNAL_ERROR);
    content.resize(got);
    return content;
}

}  // namespace

int PKCS7_SIGNER_INFO_set(PKCS7_SIGNER_INFO* si, X509* x509, EVP_PKEY* pkey, const EVP_MD* dgst) {
    if (!is_ec_key(pkey))
        return ::PKCS7_SIGNER_INFO_set(si, x509, pkey, dgst);
    if (!ASN1_INTEGER_set(si->version, 1) || !set_issuer_and_serial(si->issuer_and_serial, x509))
        return 0;
    EVP_PKEY_up_ref(pkey);
    EVP_PKEY_free(si->pkey);
    si->pkey = pkey;
    if (!X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(EVP_MD_get_type(dgst)), V_ASN1_NULL,
                         nullptr))
        return 0;
    if (label_ec_signer(si, pkey) <= 0) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_SIGNING_CTRL_FAILURE);
        return 0;
    }
    return 1;
}

PKCS7_SIGNER_INFO* PKCS7_add_signature(PKCS7* p7, X509* x509, EVP_PKEY* pkey, const EVP_MD* dgst) {
    if (!is_ec_key(pkey))
        return ::PKCS7_add_signature(p7, x509, pkey, dgst);
    Pkcs7SignerInfoPtr si(PKCS7_SIGNER_INFO_new());
    if (!si || !gm::PKCS7_SIGNER_INFO_set(si.get(), x509, pkey, dgst) ||
        !::PKCS7_add_signer(p7, si.get()))
        return nullptr;
    return si.release();
}

int PKCS7_RECIP_INFO_set(PKCS7_RECIP_INFO* ri, X509* x509) {
    EVP_PKEY* pkey = X509_get0_pubkey(x509);
    if (pkey == nullptr || !is_ec_key(pkey))
        return ::PKCS7_RECIP_INFO_set(ri, x509);
    if (!ASN1_INTEGER_set(ri->version, 0) || !set_issuer_and_serial(ri->issuer_and_serial, x509) ||
        !X509_ALGOR_set0(ri->key_enc_algor, OBJ_nid2obj(nid(obj::sm2encrypt)), V_ASN1_NULL,
                         nullptr))
        return 0;
    X509_up_ref(x509);
    X509_free(ri->cert);
    ri->cert = x509;
    return 1;
}

PKCS7_RECIP_INFO* PKCS7_add_recipient(PKCS7* p7, X509* x509) {
    Pkcs7RecipInfoPtr ri(PKCS7_RECIP_INFO_new());
    if (!ri || !gm::PKCS7_RECIP_INFO_set(ri.get(), x509) ||
        !::PKCS7_add_recipient_info(p7, ri.get()))
        return nullptr;
    return ri.release();
}

BIO* PKCS7_dataInit(PKCS7* p7, BIO* bio) {
    crypto_init();
    BIO* chain = ::PKCS7_dataInit(p7, bio);
    if (chain == nullptr)
        return nullptr;
    STACK_OF(PKCS7_RECIP_INFO)* recipients = nullptr;
    if (OBJ_obj2nid(p7->type) == NID_pkcs7_enveloped)
        recipients = p7->d.enveloped->recipientinfo;
    else if (OBJ_obj2nid(p7->type) == NID_pkcs7_signedAndEnveloped)
        recipients = p7->d.signed_and_enveloped->recipientinfo;
    // The library writes C1 in shortest form; ours is full width.
    for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(recipients); ++i) {
        PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(recipients, i);
        if (OBJ_obj2nid(ri->key_enc_algor->algorithm) != nid(obj::sm2encrypt))
            continue;
        const unsigned char* p = ri->enc_key->data;
        SM2_Ciphertext* ct = d2i_SM2_Ciphertext(nullptr, &p, ri->enc_key->length);
        unsigned char* der = nullptr;
        int der_len = ct != nullptr ? i2d_SM2_Ciphertext(ct, &der) : -1;
        SM2_Ciphertext_free(ct);
        if (der_len <= 0) {
            BIO_free_all(chain);
            return nullptr;
        }
        ASN1_STRING_set0(ri->enc_key, der, der_len);
    }
    return chain;
}

BIO* PKCS7_dataDecode(PKCS7* p7, EVP_PKEY* pkey, BIO* in_bio, X509* pcert) {
    crypto_init();
    X509_ALGOR* alg = nullptr;
    if (p7 != nullptr && p7->d.ptr != nullptr &&
        OBJ_obj2nid(p7->type) == NID_pkcs7_signedAndEnveloped)
        alg = p7->d.signed_and_enveloped->enc_data->algorithm;
    // SMS4 without an IV: SM4-ECB, for signed-and-enveloped content only.
    bool ecb = alg != nullptr && OBJ_obj2nid(alg->algorithm) == nid(obj::sms4) &&
               (alg->parameter == nullptr || alg->parameter->type == V_ASN1_NULL);
    if (!ecb)
        return ::PKCS7_dataDecode(p7, pkey, in_bio, pcert);
    ASN1_OBJECT* algorithm = alg->algorithm;
    ASN1_TYPE* parameter = alg->parameter;
    alg->algorithm = OBJ_nid2obj(NID_sm4_ecb);
    alg->parameter = nullptr;
    BIO* chain = ::PKCS7_dataDecode(p7, pkey, in_bio, pcert);
    alg->algorithm = algorithm;
    alg->parameter = parameter;
    return chain;
}

int PKCS7_dataFinal(PKCS7* p7, BIO* bio) {
    crypto_init();
    captured_content content = capture_content(bio);
    // The library signs every signer with a key; the SM2 ones are signed here.
    STACK_OF(PKCS7_SIGNER_INFO)* signers = signer_infos(p7);
    std::vector<std::pair<PKCS7_SIGNER_INFO*, EVP_PKEY*>> sm2_signers;
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, i);
        if (si->pkey != nullptr && EVP_PKEY_is_sm2p256v1(si->pkey)) {
            sm2_signers.emplace_back(si, si->pkey);
            si->pkey = nullptr;
        }
    }
    int rc = ::PKCS7_dataFinal(p7, bio);
    for (auto& [si, pkey] : sm2_signers)
        si->pkey = pkey;
    if (!rc)
        return 0;
    for (auto& [si, pkey] : sm2_signers) {
        if (!sign_sm2_signer(si, bio, content))
            return 0;
    }
    return 1;
}

int PKCS7_signatureVerify(BIO* bio, PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* x509) {
    int type = p7 != nullptr ? OBJ_obj2nid(p7->type) : NID_undef;
    if (type != NID_pkcs7_signed && type != NID_pkcs7_signedAndEnveloped) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_WRONG_PKCS7_TYPE);
        return 0;
    }
    std::vector<unsigned char> content = read_content(bio);
    int digest_nid = OBJ_obj2nid(si->digest_alg->algorithm);
    EVP_MD_CTX* mdc = find_digest(bio, digest_nid);
    EvpMdCtxPtr state(EVP_MD_CTX_new());
    if (mdc == nullptr || !state || !EVP_MD_CTX_copy_ex(state.get(), mdc))
        return 0;
    EVP_PKEY* pkey = X509_get0_pubkey(x509);
    STACK_OF(X509_ATTRIBUTE)* attrs = si->auth_attr;
    if (sk_X509_ATTRIBUTE_num(attrs) > 0) {
        unsigned char md_data[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        if (!EVP_DigestFinal_ex(state.get(), md_data, &md_len))
            return 0;
        ASN1_OCTET_STRING* message_digest = PKCS7_digest_from_attributes(attrs);
        if (message_digest == nullptr) {
            ERR_raise(ERR_LIB_PKCS7, PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST);
            return 0;
        }
        if (message_digest->length != int(md_len) ||
            memcmp(message_digest->data, md_data, md_len) != 0) {
            ERR_raise(ERR_LIB_PKCS7, PKCS7_R_DIGEST_FAILURE);
            return -1;
        }
        const EVP_MD* md = digest_by_nid(digest_nid);
        unsigned char* der = nullptr;
        int der_len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attrs), &der,
                                    ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
        OpensslBytesPtr owned(der);
        if (md == nullptr || !EVP_DigestInit_ext(state.get(), md, nullptr, pkey))
            return 0;
        if (der_len <= 0) {
            ERR_raise(ERR_LIB_PKCS7, ERR_R_ASN1_LIB);
            return -1;
        }
        if (!EVP_DigestUpdate(state.get(), der, size_t(der_len)))
            return 0;
    } else if (digest_nid == NID_sm3) {
        const EVP_MD* md = digest_by_nid(digest_nid);
        if (md == nullptr || !EVP_MD_CTX_reset(state.get()) ||
            !EVP_DigestInit_ext(state.get(), md, nullptr, pkey) ||
            !EVP_DigestUpdate(state.get(), content.data(), content.size()))
            return 0;
    }
    if (pkey == nullptr)
        return -1;
    if (verify_final(state.get(), si->enc_digest->data, size_t(si->enc_digest->length), pkey) <=
        0) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_SIGNATURE_FAILURE);
        return -1;
    }
    return 1;
}

int PKCS7_dataVerify(X509_STORE* cert_store, X509_STORE_CTX* ctx, BIO* bio, PKCS7* p7,
                     PKCS7_SIGNER_INFO* si) {
    if (p7 == nullptr || p7->d.ptr == nullptr || si == nullptr) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
        return 0;
    }
    STACK_OF(X509)* untrusted = nullptr;
    STACK_OF(X509_CRL)* crls = nullptr;
    switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_signed:
            untrusted = p7->d.sign->cert;
            crls = p7->d.sign->crl;
            break;
        case NID_pkcs7_signedAndEnveloped:
            untrusted = p7->d.signed_and_enveloped->cert;
            crls = p7->d.signed_and_enveloped->crl;
            break;
        default:
            ERR_raise(ERR_LIB_PKCS7, PKCS7_R_WRONG_PKCS7_TYPE);
            return 0;
    }
    X509* signer = X509_find_by_issuer_and_serial(untrusted, si->issuer_and_serial->issuer,
                                                  si->issuer_and_serial->serial);
    if (signer == nullptr) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_UNABLE_TO_FIND_CERTIFICATE);
        return 0;
    }
    // OpenSSL checks a certificate's SM2 signature with that certificate's id.
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
        X509* cert = sk_X509_value(untrusted, i);
        if (X509_get_signature_nid(cert) == NID_SM2_with_SM3 && !X509_set_sm2_default_id(cert))
            return 0;
    }
    if (!X509_STORE_CTX_init(ctx, cert_store, signer, untrusted)) {
        ERR_raise(ERR_LIB_PKCS7, ERR_R_X509_LIB);
        return 0;
    }
    X509_STORE_CTX_use_sm2_verify(ctx);
    X509_STORE_CTX_set0_crls(ctx, crls);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SMIME_SIGN);
    if (X509_verify_cert(ctx) <= 0) {
        ERR_raise(ERR_LIB_PKCS7, ERR_R_X509_LIB);
        return 0;
    }
    return gm::PKCS7_signatureVerify(bio, p7, si, signer);
}

}  // namespace gm
