// Peer certificates parsed once: the same bytes give the same certificate, and
// what the decoder would not take whole is never kept.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <vector>

#include "cert_cache.h"
#include "gm_test_util.h"

using namespace gmtest;

namespace {

std::vector<uint8_t> der_of(X509* x) {
    unsigned char* out = nullptr;
    int len = i2d_X509(x, &out);
    std::vector<uint8_t> der(out, out + len);
    OPENSSL_free(out);
    return der;
}

TEST(CertCache, SameBytesSameCertificateUntilCleared) {
    const std::vector<uint8_t> sign = der_of(load_cert("srv_sign").get());
    const std::vector<uint8_t> enc = der_of(load_cert("srv_enc").get());
    size_t used = 0;
    X509Ptr a = gmtls::cert_cache_parse(sign.data(), sign.size(), &used);
    ASSERT_TRUE(a);
    EXPECT_EQ(used, sign.size());
    X509Ptr b = gmtls::cert_cache_parse(sign.data(), sign.size(), &used);
    EXPECT_EQ(a.get(), b.get());
    X509Ptr other = gmtls::cert_cache_parse(enc.data(), enc.size(), &used);
    EXPECT_NE(other.get(), a.get());
    // What goes in is finished: the default SM2 id is already set.
    EXPECT_NE(X509_get0_distinguishing_id(a.get()), nullptr);
    gmtls::cert_cache_clear();
    X509Ptr fresh = gmtls::cert_cache_parse(sign.data(), sign.size(), &used);
    EXPECT_NE(fresh.get(), a.get());
    EXPECT_EQ(X509_cmp(fresh.get(), a.get()), 0);
}

TEST(CertCache, PartlyDecodedBytesAreNotKept) {
    std::vector<uint8_t> der = der_of(load_cert("srv_sign").get());
    der.push_back(0);  // one byte after the certificate
    size_t used = 0;
    X509Ptr a = gmtls::cert_cache_parse(der.data(), der.size(), &used);
    ASSERT_TRUE(a);
    EXPECT_EQ(used, der.size() - 1);
    X509Ptr b = gmtls::cert_cache_parse(der.data(), der.size(), &used);
    EXPECT_NE(a.get(), b.get());
    std::vector<uint8_t> garbage(100, 0x30);
    EXPECT_FALSE(gmtls::cert_cache_parse(garbage.data(), garbage.size(), &used));
}

}  // namespace
