// Fixed-width integers for SM2 and the SM2 ciphertext.
//
// CBIGNUM32 is an ASN.1 INTEGER that never writes fewer than 32 content bytes:
// a value of up to 248 bits takes exactly 32 (left-padded with zeros), a longer
// one its shortest form (32 or 33 bytes). Its decoder takes any length. SM2
// ciphertexts carry the coordinates of C1 in it, so they always have the full
// width of the curve.
#pragma once

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/bn.h>

#include <stddef.h>

namespace gm {

DECLARE_ASN1_ITEM(CBIGNUM32)

// The content writer of CBIGNUM32: the content length, -1 when there is no value.
int bn_i2c32(const ASN1_VALUE** pval, unsigned char* cont, int* putype, const ASN1_ITEM* it);

// A signature record of two CBIGNUM32 values, beside the library's ECDSA_SIG.
struct ECDSA_SIG32 {
    BIGNUM* r;
    BIGNUM* s;
};
DECLARE_ASN1_FUNCTIONS(ECDSA_SIG32)

// SEQUENCE { C1x CBIGNUM32, C1y CBIGNUM32, C3 OCTET STRING (the hash),
//            C2 OCTET STRING (the encrypted bytes) }
struct SM2_Ciphertext {
    BIGNUM* C1x;
    BIGNUM* C1y;
    ASN1_OCTET_STRING* C3;
    ASN1_OCTET_STRING* C2;
};
DECLARE_ASN1_FUNCTIONS(SM2_Ciphertext)

// One-shot SM3 (our own, nothing allocated); returns `out` (32 bytes).
unsigned char* sm3(const unsigned char* data, size_t len, unsigned char out[32]);

}  // namespace gm
