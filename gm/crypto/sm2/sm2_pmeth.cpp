// The EC key operations: SM2 for keys on sm2p256v1 (our own SM2), ECDSA for the
// others (OpenSSL's). SM2 ciphertexts leave here with full-width C1 coordinates.
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <limits.h>
#include <string.h>

#include <vector>

#include "gm/ossl_ptr.h"
#include "gm/sm2.h"
#include "gm/sm2_asn1.h"
#include "gm/sm2_core.h"

namespace gm {
namespace {

constexpr size_t kFieldLen = 32;
// The draws a ciphertext may take before its mask has a non-zero byte.
constexpr int kMaxEncryptTries = 64;

// Heap bytes for key material. The destructor body runs before the vector frees its memory, so the
// wipe still reaches it, and OPENSSL_cleanse isn't dropped by the optimiser as a plain memset
// could be.
struct secret_buffer {
    std::vector<unsigned char> bytes;
    explicit secret_buffer(size_t n) : bytes(n) {}
    ~secret_buffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Holds the private key and also the per-message scalar of encrypt_with_digest; being wiped by the
// destructor, it is cleared on early returns too.
struct private_scalar {
    unsigned char d[sm2::kScalarLen];
    ~private_scalar() { OPENSSL_cleanse(d, sizeof d); }
};

// No digest means SM3, in step with the callers, which take kDigestLen as the size when digest is
// null.
bool is_sm3(const EVP_MD* md) {
    return md == nullptr || EVP_MD_get_type(md) == NID_sm3;
}

// The largest ciphertext for `inlen` bytes, as OpenSSL's SM2 reckons it (33
// bytes for each coordinate).
size_t ciphertext_bound(size_t inlen, size_t md_len) {
    // For 16 bytes and a 32-byte digest: 2 * 35 for the coordinates, 34 for C3 and 18 for C2 make
    // 122, and the SEQUENCE header brings it to 124.
    int body = 2 * ASN1_object_size(0, int(kFieldLen + 1), V_ASN1_INTEGER) +
               ASN1_object_size(0, int(md_len), V_ASN1_OCTET_STRING) +
               ASN1_object_size(0, int(inlen), V_ASN1_OCTET_STRING);
    return size_t(ASN1_object_size(1, body, V_ASN1_SEQUENCE));
}

// A CBIGNUM32 INTEGER of a 32-byte coordinate (at least 32 content bytes).
size_t put_coordinate(unsigned char* out, const unsigned char v[kFieldLen]) {
    // A set top bit would make the INTEGER negative, so a zero byte goes first: 80... is written
    // as 02 21 00 80..., while 7f... is 02 20 7f....
    const size_t pad = (v[0] & 0x80) != 0 ? 1 : 0;
    out[0] = V_ASN1_INTEGER;
    out[1] = uint8_t(kFieldLen + pad);
    // Written without a test: when pad is 0 the copy below starts at this same byte and overwrites
    // it.
    out[2] = 0;
    memcpy(out + 2 + pad, v, kFieldLen);
    return 2 + pad + kFieldLen;
}

// ASN1_put_object moves p past what it wrote, so the difference is the header's length: 2 bytes
// for a length of 16, 3 for 200 (81 c8).
size_t put_header(unsigned char* out, int tag, size_t len) {
    unsigned char* p = out;
    ASN1_put_object(&p, tag == V_ASN1_SEQUENCE ? V_ASN1_CONSTRUCTED : 0, int(len), tag,
                    V_ASN1_UNIVERSAL);
    return size_t(p - out);
}

// SEQUENCE { C1x, C1y, C3, C2 } into out (capacity *outlen).
int write_ciphertext(const unsigned char c1[sm2::kPointLen], const unsigned char* c3,
                     size_t c3_len, const unsigned char* c2, size_t c2_len, unsigned char* out,
                     size_t* outlen) {
    unsigned char x[2 + 1 + kFieldLen], y[2 + 1 + kFieldLen];
    const size_t x_len = put_coordinate(x, c1 + 1), y_len = put_coordinate(y, c1 + 1 + kFieldLen);
    const size_t body = x_len + y_len + size_t(ASN1_object_size(0, int(c3_len), V_ASN1_OCTET_STRING)) +
                        size_t(ASN1_object_size(0, int(c2_len), V_ASN1_OCTET_STRING));
    const size_t total = size_t(ASN1_object_size(1, int(body), V_ASN1_SEQUENCE));
    // This compares the exact size, which can be up to two bytes under ciphertext_bound, depending
    // on the coordinates' top bits: 122 to 124 for 16 bytes with a 32-byte digest. Nothing has
    // been written to out yet.
    if (total > *outlen) {
        ERR_raise(ERR_LIB_EVP, EVP_R_BUFFER_TOO_SMALL);
        return 0;
    }
    unsigned char* p = out;
    p += put_header(p, V_ASN1_SEQUENCE, body);
    memcpy(p, x, x_len);
    p += x_len;
    memcpy(p, y, y_len);
    p += y_len;
    p += put_header(p, V_ASN1_OCTET_STRING, c3_len);
    memcpy(p, c3, c3_len);
    p += c3_len;
    p += put_header(p, V_ASN1_OCTET_STRING, c2_len);
    if (c2_len > 0)
        memcpy(p, c2, c2_len);
    *outlen = total;
    return 1;
}

// The KDF of GB/T 32918 (the X9.63 one) and C3 with a digest other than SM3.
bool kdf_with(const EVP_MD* md, const unsigned char* z, size_t z_len, unsigned char* out,
              size_t out_len) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    const size_t md_len = size_t(EVP_MD_get_size(md));
    unsigned char block[EVP_MAX_MD_SIZE];
    bool ok = ctx != nullptr;
    // Block number ct is the digest of z followed by ct as four big-endian bytes, counting from 1.
    // A zero out_len hashes nothing and succeeds.
    for (uint32_t ct = 1; ok && out_len > 0; ++ct) {
        const unsigned char counter[4] = {uint8_t(ct >> 24), uint8_t(ct >> 16), uint8_t(ct >> 8),
                                          uint8_t(ct)};
        ok = EVP_DigestInit_ex(ctx.get(), md, nullptr) &&
             EVP_DigestUpdate(ctx.get(), z, z_len) &&
             EVP_DigestUpdate(ctx.get(), counter, sizeof counter) &&
             EVP_DigestFinal_ex(ctx.get(), block, nullptr);
        // The last block is cut to fit: 100 bytes from a 64-byte digest take 64, then 36.
        const size_t take = out_len < md_len ? out_len : md_len;
        memcpy(out, block, take);
        out += take;
        out_len -= take;
    }
    OPENSSL_cleanse(block, sizeof block);
    return ok;
}

// C3 is the digest of x2, the plaintext and y2, in that order, so the two halves of x2y2 go in on
// either side of the message. Decryption must call it with the recovered plaintext, not with C2.
bool c3_with(const EVP_MD* md, const unsigned char x2y2[64], const unsigned char* msg,
             size_t msg_len, unsigned char* out) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) &&
           EVP_DigestUpdate(ctx.get(), x2y2, kFieldLen) &&
           EVP_DigestUpdate(ctx.get(), msg, msg_len) &&
           EVP_DigestUpdate(ctx.get(), x2y2 + kFieldLen, kFieldLen) &&
           EVP_DigestFinal_ex(ctx.get(), out, nullptr);
}

// Encryption with another digest: the points from our SM2, the hashing here.
bool encrypt_with_digest(const EVP_MD* md, const unsigned char pub[sm2::kPointLen],
                         const unsigned char* in, size_t inlen, unsigned char c1[sm2::kPointLen],
                         unsigned char* c3, unsigned char* c2) {
    if (inlen == 0)
        return false;
    for (int i = 0; i < kMaxEncryptTries; ++i) {
        // Declared inside the loop, so a further try draws a new scalar and the old one is wiped
        // along with its shared point.
        private_scalar k;
        secret_buffer x2y2(64);
        if (!sm2::random_scalar(k.d) ||
            !sm2::encryption_points(pub, sm2::kPointLen, k.d, c1, x2y2.bytes.data()) ||
            !kdf_with(md, x2y2.bytes.data(), 64, c2, inlen))
            return false;
        // An all-zero mask would leave C2 equal to the plaintext, so another scalar is drawn. For
        // a one-byte message that happens about once in 256 tries, so the retry is a real path.
        unsigned char any = 0;
        for (size_t j = 0; j < inlen; ++j)
            any |= c2[j];
        if (inlen > 0 && any == 0)
            continue;
        // c2 holds the mask up to here and becomes the ciphertext in place.
        for (size_t j = 0; j < inlen; ++j)
            c2[j] ^= in[j];
        return c3_with(md, x2y2.bytes.data(), in, inlen, c3);
    }
    return false;
}

// C1 from the ciphertext's integers: each must fit 32 bytes (a coordinate of
// 2^256 or more is no field element); the point check follows.
bool c1_bytes(const SM2_Ciphertext* ct, unsigned char out[sm2::kPointLen]) {
    // BN_bn2binpad writes the magnitude alone, so without the sign test -5 would pass as 5.
    if (ct->C1x == nullptr || ct->C1y == nullptr || BN_is_negative(ct->C1x) ||
        BN_is_negative(ct->C1y))
        return false;
    out[0] = 0x04;
    // Short values are padded on the left, and one needing more than 32 bytes returns -1, which
    // fails the comparison.
    return BN_bn2binpad(ct->C1x, out + 1, int(kFieldLen)) == int(kFieldLen) &&
           BN_bn2binpad(ct->C1y, out + 1 + kFieldLen, int(kFieldLen)) == int(kFieldLen);
}

// Relies on pkey_ec_sign having checked sig and its room: signature_to_der is given no capacity.
// On success *siglen becomes the actual length.
int sm2_sign(EVP_PKEY* pkey, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
             size_t tbslen) {
    // The bytes to sign are e = SM3(Z || message); OpenSSL takes no other length.
    if (tbs == nullptr || tbslen != sm2::kDigestLen) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_DIGEST);
        return 0;
    }
    private_scalar d;
    unsigned char r[sm2::kScalarLen], s[sm2::kScalarLen];
    if (!sm2_private_bytes(pkey, d.d)) {
        ERR_raise(ERR_LIB_EC, EC_R_MISSING_PRIVATE_KEY);
        return 0;
    }
    if (!sm2::sign_digest(d.d, tbs, r, s)) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
        return 0;
    }
    *siglen = sm2::signature_to_der(r, s, sig);
    return 1;
}

}  // namespace

int pkey_ec_sign(EVP_PKEY* pkey, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                 size_t tbslen) {
    // The largest DER signature. On a 256-bit curve it is 72 bytes: two INTEGERs of up to 2 + 33
    // bytes and a 2-byte SEQUENCE header.
    int max = EVP_PKEY_get_size(pkey);
    if (max <= 0)
        return 0;
    if (sig == nullptr) {
        *siglen = size_t(max);
        return 1;
    }
    // Room for the largest signature is demanded even though the one produced may be shorter, as
    // its length isn't known before signing.
    if (*siglen < size_t(max)) {
        ERR_raise(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
        return 0;
    }
    if (EVP_PKEY_is_sm2p256v1(pkey))
        return sm2_sign(pkey, sig, siglen, tbs, tbslen);
    // No digest is set on this context, so tbs is signed as a finished hash.
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    return ctx && EVP_PKEY_sign_init(ctx.get()) > 0 &&
           EVP_PKEY_sign(ctx.get(), sig, siglen, tbs, tbslen) > 0;
}

// Returns 1 for a valid signature, 0 for a bad one and a negative value when the operation itself
// fails, so callers must test for 1 and not for non-zero. With an SM2 key, an unreadable public
// key gives -1, while a malformed signature or a tbs of the wrong length gives 0.
int pkey_ec_verify(EVP_PKEY* pkey, const unsigned char* sig, size_t siglen,
                   const unsigned char* tbs, size_t tbslen) {
    if (EVP_PKEY_is_sm2p256v1(pkey)) {
        unsigned char pub[sm2::kPointLen];
        if (!sm2_public_bytes(pkey, pub))
            return -1;
        unsigned char r[sm2::kScalarLen], s[sm2::kScalarLen];
        if (tbs == nullptr || tbslen != sm2::kDigestLen ||
            !sm2::signature_from_der(sig, siglen, r, s))
            return 0;
        return sm2::verify_digest(pub, sizeof pub, tbs, r, s) ? 1 : 0;
    }
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0)
        return -1;
    return EVP_PKEY_verify(ctx.get(), sig, siglen, tbs, tbslen);
}

int pkey_ec_encrypt(EVP_PKEY* pkey, const EVP_MD* digest, unsigned char* out, size_t* outlen,
                    const unsigned char* in, size_t inlen) {
    unsigned char pub[sm2::kPointLen];
    if (!EVP_PKEY_is_sm2p256v1(pkey)) {
        ERR_raise(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return 0;
    }
    const int md_size = digest != nullptr ? EVP_MD_get_size(digest) : int(sm2::kDigestLen);
    // ASN1_object_size works in int. The 256 spare bytes cover what surrounds C2: with a 64-byte
    // digest, 70 for the coordinates, 66 for C3 and at most 6 for each of the two long headers,
    // 148 together.
    if (md_size <= 0 || inlen > size_t(INT_MAX) - 256) {
        ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_DIGEST);
        return 0;
    }
    // A size query gets the upper bound; the real call sets *outlen to the exact length, which may
    // be smaller.
    if (out == nullptr) {
        *outlen = ciphertext_bound(inlen, size_t(md_size));
        return 1;
    }
    if (!sm2_public_bytes(pkey, pub)) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_KEY);
        return 0;
    }
    // c2 is separate from out, and write_ciphertext runs after the last read of in, so the
    // plaintext isn't overwritten while still needed.
    unsigned char c1[sm2::kPointLen], c3[EVP_MAX_MD_SIZE];
    std::vector<unsigned char> c2(inlen);
    bool ok = is_sm3(digest)
                  ? sm2::encrypt(pub, sizeof pub, in, inlen, c1, c3, c2.data())
                  : encrypt_with_digest(digest, pub, in, inlen, c1, c3, c2.data());
    if (!ok) {
        ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    return write_ciphertext(c1, c3, size_t(md_size), c2.data(), inlen, out, outlen);
}

int pkey_ec_decrypt(EVP_PKEY* pkey, const EVP_MD* digest, unsigned char* out, size_t* outlen,
                    const unsigned char* in, size_t inlen) {
    if (!EVP_PKEY_is_sm2p256v1(pkey)) {
        ERR_raise(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return 0;
    }
    const int md_size = digest != nullptr ? EVP_MD_get_size(digest) : int(sm2::kDigestLen);
    if (md_size <= 0 || in == nullptr) {
        ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_DIGEST);
        return 0;
    }
    // Bytes after the structure are not read, as OpenSSL's SM2 does not.
    const unsigned char* p = in;
    // The decoder advances p, so it gets a copy and in stays put.
    SM2_Ciphertext* decoded = d2i_SM2_Ciphertext(nullptr, &p, long(inlen));
    if (decoded == nullptr) {
        ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
        return 0;
    }
    // Frees the decoded structure on each return below, the size query included.
    struct ciphertext_owner {
        SM2_Ciphertext* ct;
        ~ciphertext_owner() { SM2_Ciphertext_free(ct); }
    } owner{decoded};
    // Masking keeps the length, so C2 is exactly as long as the plaintext and the size query's
    // answer is exact.
    const size_t c2_len = size_t(decoded->C2->length);
    if (out == nullptr) {
        *outlen = c2_len;
        return 1;
    }
    // Must come before decryption: sm2::decrypt receives C3 without a length, and the comparison
    // further down reads md_size bytes of it.
    if (decoded->C3->length != md_size) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_ENCODING);
        return 0;
    }
    if (*outlen < c2_len) {
        ERR_raise(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
        return 0;
    }
    unsigned char c1[sm2::kPointLen];
    private_scalar d;
    if (!c1_bytes(decoded, c1) || !sm2_private_bytes(pkey, d.d)) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_ENCODING);
        return 0;
    }
    bool ok = false;
    if (is_sm3(digest)) {
        ok = sm2::decrypt(d.d, c1, decoded->C3->data, decoded->C2->data, c2_len, out);
    } else {
        // out serves as working space: first the mask, then the plaintext after the XOR, which
        // c3_with then hashes into u.
        secret_buffer x2y2(64);
        unsigned char u[EVP_MAX_MD_SIZE];
        ok = sm2::decryption_point(d.d, c1, x2y2.bytes.data()) &&
             kdf_with(digest, x2y2.bytes.data(), 64, out, c2_len);
        for (size_t i = 0; ok && i < c2_len; ++i)
            out[i] ^= decoded->C2->data[i];
        // C3 covers the plaintext, so it can be compared only after out is filled. CRYPTO_memcmp
        // takes the same time wherever the first difference lies.
        ok = ok && c3_with(digest, x2y2.bytes.data(), out, c2_len, u) &&
             CRYPTO_memcmp(u, decoded->C3->data, size_t(md_size)) == 0;
        // The plaintext is already in the caller's buffer when the check fails, so it is wiped
        // rather than handed over unverified.
        if (!ok)
            OPENSSL_cleanse(out, c2_len);
    }
    if (!ok) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_DIGEST);
        return 0;
    }
    *outlen = c2_len;
    return 1;
}

}  // namespace gm
