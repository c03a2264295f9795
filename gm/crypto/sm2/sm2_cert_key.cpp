// Peer certificates whose SM2 key is read straight into our point form.
//
// OpenSSL 3.0 decodes a certificate's key while it parses the certificate, and
// for every key it sets up its whole chain of decoders first: 200 us of the
// 220 a certificate takes, more than an SM2 signature check. Here the
// certificate is parsed in a library context of its own, whose only provider
// knows one key form, the uncompressed sm2p256v1 point under id-ecPublicKey
// (the form GM certificates carry): its decoder checks the point on the curve
// and hands it over as a key of that provider, which answers the questions
// asked of a certificate key (type, group, point, sizes) and exports to any
// other provider that works with it. The certificate itself is OpenSSL's X509
// as before, for the chain and name checks. Every other certificate, and any
// whose key that decoder does not take, is parsed as d2i_X509 parses it, so it
// reads and fails exactly as before.
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/core_object.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <string.h>

#include <mutex>

#include "gm/sm2.h"
#include "gm/sm2_core.h"

namespace gm {
namespace {

constexpr char kProviderName[] = "gm-sm2-certs";
// OpenSSL's names for SM2 keys, so that the key type reads as OpenSSL's own does.
constexpr char kKeyNames[] = "SM2:1.2.156.10197.1.301";
constexpr char kGroupName[] = "SM2";

// SEQUENCE { SEQUENCE { id-ecPublicKey, sm2p256v1 }, BIT STRING (no unused bits) },
// then the 65 bytes of the point.
constexpr unsigned char kSpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x81, 0x1c,
                                         0xcf, 0x55, 0x01, 0x82, 0x2d, 0x03, 0x42, 0x00};
constexpr size_t kSpkiLen = sizeof kSpkiPrefix + sm2::kPointLen;

// The curve's sizes as OpenSSL gives them for an SM2 key.
constexpr int kBits = 256;
constexpr int kSecurityBits = 128;
constexpr int kMaxSignatureSize = 72;

struct key_data {
    unsigned char point[sm2::kPointLen];  // 04 || x || y, on the curve
};

OSSL_FUNC_BIO_read_ex_fn* g_core_read = nullptr;
OSSL_FUNC_BIO_write_ex_fn* g_core_write = nullptr;

using fn = void (*)();

// ---- key management ----

void* key_new(void*) {
    return OPENSSL_zalloc(sizeof(key_data));
}

void key_free(void* key) {
    OPENSSL_free(key);
}

void* key_dup(const void* key, int) {
    return OPENSSL_memdup(key, sizeof(key_data));
}

int key_has(const void* key, int selection) {
    // A certificate's key: the point and its curve, never a private part.
    return key != nullptr && (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) == 0;
}

// The decoder's reference is a pointer to the key it made; loading takes it over.
void* key_load(const void* reference, size_t reference_len) {
    if (reference_len != sizeof(key_data*))
        return nullptr;
    key_data** held = static_cast<key_data**>(const_cast<void*>(reference));
    key_data* key = *held;
    *held = nullptr;
    return key;
}

int key_get_params(void* keydata, OSSL_PARAM params[]) {
    const key_data* key = static_cast<const key_data*>(keydata);
    OSSL_PARAM* p;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
        !OSSL_PARAM_set_int(p, kBits))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
        !OSSL_PARAM_set_int(p, kSecurityBits))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
        !OSSL_PARAM_set_int(p, kMaxSignatureSize))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_GROUP_NAME)) != nullptr &&
        !OSSL_PARAM_set_utf8_string(p, kGroupName))
        return 0;
    for (const char* name : {OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY}) {
        if ((p = OSSL_PARAM_locate(params, name)) != nullptr &&
            !OSSL_PARAM_set_octet_string(p, key->point, sizeof key->point))
            return 0;
    }
    return 1;
}

const OSSL_PARAM kGettable[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* key_gettable_params(void*) {
    return kGettable;
}

// What another provider's SM2 key management imports.
int key_export(void* keydata, int selection, OSSL_CALLBACK* callback, void* callback_arg) {
    key_data* key = static_cast<key_data*>(keydata);
    char group[] = "SM2";
    OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group - 1),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, key->point, sizeof key->point),
        OSSL_PARAM_END,
    };
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0)
        params[1] = OSSL_PARAM_construct_end();
    return callback(params, callback_arg);
}

const OSSL_PARAM kExported[] = {
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* key_export_types(int) {
    return kExported;
}

int key_match(const void* a, const void* b, int) {
    return memcmp(a, b, sizeof(key_data)) == 0;
}

// Operations on these keys are fetched from other providers, as for OpenSSL's SM2 keys.
const char* key_operation_name(int) {
    return kGroupName;
}

const OSSL_DISPATCH kKeyFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, fn(key_new)},
    {OSSL_FUNC_KEYMGMT_FREE, fn(key_free)},
    {OSSL_FUNC_KEYMGMT_DUP, fn(key_dup)},
    {OSSL_FUNC_KEYMGMT_HAS, fn(key_has)},
    {OSSL_FUNC_KEYMGMT_LOAD, fn(key_load)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(key_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(key_gettable_params)},
    {OSSL_FUNC_KEYMGMT_EXPORT, fn(key_export)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, fn(key_export_types)},
    {OSSL_FUNC_KEYMGMT_MATCH, fn(key_match)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, fn(key_operation_name)},
    {0, nullptr},
};

// ---- the SubjectPublicKeyInfo decoder and encoder ----

void* coder_new(void* provider_ctx) {
    return provider_ctx;
}

void coder_free(void*) {}

int takes_public_key(void*, int selection) {
    return selection == 0 || (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0;
}

// Anything but the one form is left to the caller, with no error: not ours.
int spki_decode(void*, OSSL_CORE_BIO* in, int, OSSL_CALLBACK* object_callback, void* object_arg,
                OSSL_PASSPHRASE_CALLBACK*, void*) {
    unsigned char spki[kSpkiLen + 1];
    size_t len = 0, got = 0;
    while (len < sizeof spki && g_core_read(in, spki + len, sizeof spki - len, &got) && got > 0)
        len += got;
    if (len != kSpkiLen || memcmp(spki, kSpkiPrefix, sizeof kSpkiPrefix) != 0 ||
        spki[sizeof kSpkiPrefix] != 0x04)
        return 1;
    key_data* key = static_cast<key_data*>(key_new(nullptr));
    if (key == nullptr)
        return 0;
    // Refused off the curve or with a coordinate of p or more, as OpenSSL refuses it.
    if (!sm2::point_from_bytes(spki + sizeof kSpkiPrefix, sm2::kPointLen, key->point)) {
        key_free(key);
        return 1;
    }
    int object_type = OSSL_OBJECT_PKEY;
    char data_type[] = "SM2";
    OSSL_PARAM params[] = {
        OSSL_PARAM_int(OSSL_OBJECT_PARAM_TYPE, &object_type),
        OSSL_PARAM_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE, data_type, sizeof data_type - 1),
        OSSL_PARAM_octet_string(OSSL_OBJECT_PARAM_REFERENCE, &key, sizeof key),
        OSSL_PARAM_END,
    };
    const int ok = object_callback(params, object_arg);
    key_free(key);  // null once the key management loaded it
    return ok;
}

int spki_export_object(void*, const void* reference, size_t reference_len, OSSL_CALLBACK* callback,
                       void* callback_arg) {
    if (reference_len != sizeof(key_data*))
        return 0;
    return key_export(*static_cast<key_data* const*>(reference), OSSL_KEYMGMT_SELECT_ALL, callback,
                      callback_arg);
}

// i2d_PUBKEY and the like: the same bytes the certificate carried.
int spki_encode(void*, OSSL_CORE_BIO* out, const void* keydata, const OSSL_PARAM[], int,
                OSSL_PASSPHRASE_CALLBACK*, void*) {
    const key_data* key = static_cast<const key_data*>(keydata);
    if (key == nullptr)
        return 0;
    unsigned char spki[kSpkiLen];
    memcpy(spki, kSpkiPrefix, sizeof kSpkiPrefix);
    memcpy(spki + sizeof kSpkiPrefix, key->point, sizeof key->point);
    size_t written = 0;
    return g_core_write(out, spki, sizeof spki, &written) && written == sizeof spki;
}

const OSSL_DISPATCH kDecoderFunctions[] = {
    {OSSL_FUNC_DECODER_NEWCTX, fn(coder_new)},
    {OSSL_FUNC_DECODER_FREECTX, fn(coder_free)},
    {OSSL_FUNC_DECODER_DOES_SELECTION, fn(takes_public_key)},
    {OSSL_FUNC_DECODER_DECODE, fn(spki_decode)},
    {OSSL_FUNC_DECODER_EXPORT_OBJECT, fn(spki_export_object)},
    {0, nullptr},
};

const OSSL_DISPATCH kEncoderFunctions[] = {
    {OSSL_FUNC_ENCODER_NEWCTX, fn(coder_new)},
    {OSSL_FUNC_ENCODER_FREECTX, fn(coder_free)},
    {OSSL_FUNC_ENCODER_DOES_SELECTION, fn(takes_public_key)},
    {OSSL_FUNC_ENCODER_ENCODE, fn(spki_encode)},
    {0, nullptr},
};

// ---- the provider ----

const OSSL_ALGORITHM kKeyManagers[] = {
    {kKeyNames, "provider=gm-sm2-certs", kKeyFunctions, "SM2 certificate keys"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kDecoders[] = {
    {kKeyNames, "provider=gm-sm2-certs,input=der,structure=SubjectPublicKeyInfo", kDecoderFunctions,
     "SM2 SubjectPublicKeyInfo"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kEncoders[] = {
    {kKeyNames, "provider=gm-sm2-certs,output=der,structure=SubjectPublicKeyInfo",
     kEncoderFunctions, "SM2 SubjectPublicKeyInfo"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* query_operation(void*, int operation, int* no_cache) {
    *no_cache = 0;
    switch (operation) {
        case OSSL_OP_KEYMGMT:
            return kKeyManagers;
        case OSSL_OP_DECODER:
            return kDecoders;
        case OSSL_OP_ENCODER:
            return kEncoders;
        default:
            return nullptr;
    }
}

void teardown(void*) {}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(query_operation)},
    {OSSL_FUNC_PROVIDER_TEARDOWN, fn(teardown)},
    {0, nullptr},
};

int provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
                  void** provider_ctx) {
    for (; in->function_id != 0; ++in) {
        if (in->function_id == OSSL_FUNC_BIO_READ_EX)
            g_core_read = OSSL_FUNC_BIO_read_ex(in);
        else if (in->function_id == OSSL_FUNC_BIO_WRITE_EX)
            g_core_write = OSSL_FUNC_BIO_write_ex(in);
    }
    if (g_core_read == nullptr || g_core_write == nullptr)
        return 0;
    *out = kProviderFunctions;
    *provider_ctx = const_cast<char*>(kProviderName);
    return 1;
}

// Made once and kept for the process, as the certificates parsed in it are.
OSSL_LIB_CTX* certificate_context() {
    static OSSL_LIB_CTX* context = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made != nullptr && OSSL_PROVIDER_add_builtin(made, kProviderName, provider_init) &&
            OSSL_PROVIDER_load(made, kProviderName) != nullptr) {
            context = made;
            return;
        }
        OSSL_LIB_CTX_free(made);
        ERR_clear_error();
    });
    return context;
}

// Whether our provider holds the certificate's key: the key was in the one form,
// on the curve. Without it the key would read as a key of no type at all.
bool key_taken(X509* cert) {
    ERR_set_mark();
    EVP_PKEY* key = X509_get0_pubkey(cert);
    ERR_pop_to_mark();
    const OSSL_PROVIDER* provider = key != nullptr ? EVP_PKEY_get0_provider(key) : nullptr;
    return provider != nullptr && strcmp(OSSL_PROVIDER_get0_name(provider), kProviderName) == 0;
}

}  // namespace

X509* d2i_X509_peer(const unsigned char** in, long len) {
    OSSL_LIB_CTX* context = certificate_context();
    if (context != nullptr) {
        const unsigned char* p = *in;
        ERR_set_mark();
        X509* cert = reinterpret_cast<X509*>(
            ASN1_item_d2i_ex(nullptr, &p, len, ASN1_ITEM_rptr(X509), context, nullptr));
        // OpenSSL verifies other signature algorithms itself, with the
        // certificate's own library context, which has none.
        if (cert != nullptr && X509_get_signature_nid(cert) == NID_SM2_with_SM3 &&
            key_taken(cert)) {
            ERR_clear_last_mark();
            *in = p;
            return cert;
        }
        X509_free(cert);
        ERR_pop_to_mark();
    }
    return d2i_X509(nullptr, in, len);
}

}  // namespace gm
