// OPENSSL_SUPPRESS_DEPRECATED: the fixed random source replaces the library's
// random method, a legacy interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "gm_test_util.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "gm/sm2.h"
#include "test_util.h"

namespace gm_test {
namespace {

bytes g_fixed_value;
const RAND_METHOD* g_saved_method = nullptr;

int fixed_bytes(unsigned char* buf, int num) {
    for (int i = 0; i < num; ++i)
        buf[i] = g_fixed_value[size_t(i) % g_fixed_value.size()];
    return 1;
}
int fixed_status() { return 1; }

RAND_METHOD g_fixed_method = {nullptr, fixed_bytes, nullptr, nullptr, fixed_bytes, fixed_status};

EvpPkeyPtr keygen(const char* type, const char* group) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0)
        return nullptr;
    if (group != nullptr) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group),
                                             0),
            OSSL_PARAM_construct_end()};
        if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0)
            return nullptr;
    }
    if (EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        return nullptr;
    return EvpPkeyPtr(key);
}

}  // namespace

bytes hex(std::string_view text) {
    bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

std::string to_hex(const uint8_t* data, size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 0xf]);
    }
    return s;
}

bytes random_bytes(size_t n) {
    bytes b(n);
    if (n != 0)
        RAND_bytes(b.data(), int(n));
    return b;
}

bytes evp_crypt(const EVP_CIPHER* cipher, const bytes& key, const bytes& iv, const bytes& in,
                int enc) {
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    bytes out(in.size() + 32);
    int len = 0, fin = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(),
                                iv.empty() ? nullptr : iv.data(), enc),
              1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), int(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin), 1);
    out.resize(size_t(len + fin));
    return out;
}

bytes tls_header(uint64_t sequence, unsigned length) {
    bytes h(13);
    for (int i = 0; i < 8; ++i)
        h[size_t(i)] = uint8_t(sequence >> (56 - 8 * i));
    h[8] = 0x17;
    h[9] = 0x03;
    h[10] = 0x03;
    h[11] = uint8_t(length >> 8);
    h[12] = uint8_t(length);
    return h;
}

bytes oid_der(int number) {
    const ASN1_OBJECT* obj = OBJ_nid2obj(number);
    bytes out = {0x06, uint8_t(OBJ_length(obj))};
    out.insert(out.end(), OBJ_get0_data(obj), OBJ_get0_data(obj) + OBJ_length(obj));
    return out;
}

EvpPkeyPtr new_sm2_key() { return keygen("SM2", nullptr); }
EvpPkeyPtr new_p256_key() { return keygen("EC", "P-256"); }

bytes public_bytes(EVP_PKEY* key) {
    unsigned char out[133];
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out, sizeof out, &len),
              1);
    return bytes(out, out + len);
}

EvpPkeyPtr sm2_key_from_private(const bytes& priv) {
    EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BignumPtr d(BN_bin2bn(priv.data(), int(priv.size()), nullptr));
    EcPointPtr pub(EC_POINT_new(group.get()));
    unsigned char pub_bytes[65];
    if (!EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, nullptr) ||
        EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pub_bytes,
                           sizeof(pub_bytes), nullptr) != sizeof(pub_bytes))
        return nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub_bytes, sizeof(pub_bytes));
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0)
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return EvpPkeyPtr(key);
}

X509Ptr make_cert(EVP_PKEY* subject_key, const char* common_name, X509* issuer,
                  EVP_PKEY* issuer_key, const cert_options& options) {
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), options.serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), subject_key);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    auto add_ext = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (options.ca)
        add_ext(NID_basic_constraints, "critical,CA:TRUE");
    if (options.key_usage != 0) {
        std::string usage;
        const std::pair<unsigned, const char*> names[] = {
            {KU_DIGITAL_SIGNATURE, "digitalSignature"}, {KU_KEY_ENCIPHERMENT, "keyEncipherment"},
            {KU_DATA_ENCIPHERMENT, "dataEncipherment"}, {KU_KEY_AGREEMENT, "keyAgreement"},
            {KU_KEY_CERT_SIGN, "keyCertSign"},           {KU_CRL_SIGN, "cRLSign"}};
        for (const auto& [bit, text] : names) {
            if ((options.key_usage & bit) == 0)
                continue;
            if (!usage.empty())
                usage += ',';
            usage += text;
        }
        add_ext(NID_key_usage, usage.c_str());
    }
    EVP_PKEY* signer = issuer_key != nullptr ? issuer_key : subject_key;
    EvpMdCtxPtr mctx(EVP_MD_CTX_new());
    bool sm2 = gm::EVP_PKEY_is_sm2p256v1(signer);
    if (gm::EVP_DigestSignInit(mctx.get(), nullptr, sm2 ? EVP_sm3() : EVP_sha256(), nullptr,
                               signer) <= 0 ||
        X509_sign_ctx(cert.get(), mctx.get()) <= 0) {
        ADD_FAILURE() << "cannot sign the test certificate";
        return nullptr;
    }
    return cert;
}

std::string temp_path(const std::string& name) { return tervox_test::root() + "/" + name; }

void write_pem(const std::string& path, X509* cert) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    fclose(f);
}

void write_pem(const std::string& path, EVP_PKEY* key) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

void write_bytes(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int run(const std::string& command) {
    int status = std::system((command + " > /dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

X509Ptr cert_from_der(const bytes& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

fixed_random::fixed_random(bytes value) {
    g_fixed_value = std::move(value);
    g_saved_method = RAND_get_rand_method();
    RAND_set_rand_method(&g_fixed_method);
}

fixed_random::~fixed_random() { RAND_set_rand_method(g_saved_method); }

}  // namespace gm_test
