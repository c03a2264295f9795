// The SM2 signature verifier on what a peer sends (a ServerKeyExchange or
// CertificateVerify signature, a certificate's signature), against OpenSSL's
// SM2 verification as the oracle: the same verdict for every input. The input
// is the 32-byte digest followed by the DER signature, under one fixed key.
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "gm/sm2.h"
#include "gm/sm2_core.h"

namespace {

// The published example's private number: the seed signatures are made with it.
constexpr uint8_t kPrivate[32] = {0x39, 0x45, 0x20, 0x8F, 0x7B, 0x21, 0x44, 0xB1, 0x3F, 0x36, 0xE3,
                                  0x8A, 0xC6, 0xD3, 0x9F, 0x95, 0x88, 0x93, 0x93, 0x69, 0x28, 0x60,
                                  0xB5, 0x1A, 0x42, 0xFB, 0x81, 0xEF, 0x4D, 0xF7, 0xC5, 0xB8};

EVP_PKEY* fuzz_key() {
    static EVP_PKEY* const key = [] {
        uint8_t pub[65];
        if (!gm::sm2::public_from_private(kPrivate, pub))
            abort();
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("SM2"), 0),
            OSSL_PARAM_construct_octet_string("pub", pub, sizeof pub),
            OSSL_PARAM_construct_end(),
        };
        EVP_PKEY* out = nullptr;
        if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
            EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params) != 1)
            abort();
        EVP_PKEY_CTX_free(ctx);
        return out;
    }();
    return key;
}

int oracle(EVP_PKEY* key, const uint8_t* sig, size_t sig_len, const uint8_t e[32]) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    int rc = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                     EVP_PKEY_verify(ctx, sig, sig_len, e, 32) == 1
                 ? 1
                 : 0;
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 32)
        return 0;
    EVP_PKEY* key = fuzz_key();
    const uint8_t* sig = data + 32;
    const size_t sig_len = size - 32;
    const int ours = gm::pkey_ec_verify(key, sig, sig_len, data, 32);
    if ((ours == 1) != (oracle(key, sig, sig_len, data) == 1))
        abort();
    return 0;
}
