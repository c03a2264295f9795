// d2i_X509_peer against d2i_X509 over certificates whose key takes every form a
// peer may send: the one form read straight into our point (and only that one
// takes the short way), and the compressed, hybrid, off-curve, out-of-range,
// short, long, foreign-curve and foreign-type keys, which must read exactly as
// OpenSSL reads them, key or no key, with the same errors.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <string.h>

#include <string>
#include <vector>

#include "gm/sm2.h"
#include "gm_test_util.h"

namespace {

using gm_test::bytes;

// Builds certificates around chosen public-key encodings, parses the same bytes with two readers
// and compares the outcomes. A table row gives the key's algorithm, curve and point bytes;
// cert_with turns it into signed DER, parse records what one reader did with that DER, and
// expect_same holds the two records against each other, then asks each certificate for its key.
// Both readers report through OpenSSL's one error queue, so it is cleared before each measurement.
// Whether the key came by the short way is fixed by the table, not taken from OpenSSL.
struct key_case {
    const char* name;
    int algorithm;    // the SubjectPublicKeyInfo's algorithm
    int curve;        // its parameters; NID_undef for none
    bytes point;      // the bit string's bytes
    bool sm2_signed;  // signed with SM2-with-SM3, else ECDSA with SHA-256
    bool short_way;   // d2i_X509_peer reads the key itself
};

// A certificate carrying `c`'s key, signed as the case says.
bytes cert_with(const key_case& c, EVP_PKEY* sm2_issuer, EVP_PKEY* p256_issuer) {
    EVP_PKEY* issuer = c.sm2_signed ? sm2_issuer : p256_issuer;
    X509Ptr cert = gm_test::make_cert(issuer, "peer", nullptr, issuer);
    // X509_PUBKEY_set0_param takes ownership of this buffer when it succeeds and later frees it
    // with OPENSSL_free, so it must be an OpenSSL allocation and not the vector's own storage.
    unsigned char* bits =
        static_cast<unsigned char*>(OPENSSL_memdup(c.point.data(), c.point.size()));
    // The bytes go into the bit string without being decoded, which is what lets a certificate
    // carry a point that is no key at all. V_ASN1_UNDEF leaves the parameters out; V_ASN1_OBJECT
    // writes the curve's identifier there.
    EXPECT_EQ(X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert.get()), OBJ_nid2obj(c.algorithm),
                                     c.curve == NID_undef ? V_ASN1_UNDEF : V_ASN1_OBJECT,
                                     c.curve == NID_undef ? nullptr : OBJ_nid2obj(c.curve), bits,
                                     int(c.point.size())),
              1);
    // Signing again encodes the changed key.
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    // The checks in this helper are EXPECT and not ASSERT because a fatal assertion returns void,
    // which a function returning bytes cannot do.
    EXPECT_EQ(gm::EVP_DigestSignInit(md.get(), nullptr, c.sm2_signed ? EVP_sm3() : EVP_sha256(),
                                     nullptr, issuer),
              1);
    // X509_sign_ctx returns the signature's length on success, hence the test for more than zero
    // instead of for 1.
    EXPECT_GT(X509_sign_ctx(cert.get(), md.get()), 0);
    return gm_test::der_of(cert.get());
}

struct parsed {
    X509Ptr cert;
    size_t consumed = 0;
    unsigned long error = 0;  // the last error left by the parse
};

// Runs one reader from a clean error queue, so the recorded error can only come from this read.
// That also makes the two calls in a caller's argument list independent of the order in which they
// are evaluated.
parsed parse(X509* (*read)(const unsigned char**, long), const bytes& der) {
    ERR_clear_error();
    parsed out;
    const unsigned char* p = der.data();
    out.cert.reset(read(&p, long(der.size())));
    // The reader moves p past what it took, so the distance from the start is the certificate's
    // length even when more bytes follow it.
    out.consumed = size_t(p - der.data());
    out.error = ERR_peek_last_error();
    return out;
}

// Gives d2i_X509 the two-argument shape parse expects; the null first argument asks for a new
// certificate.
X509* plain_d2i(const unsigned char** in, long len) {
    return d2i_X509(nullptr, in, len);
}

// Tells the two ways of reading apart by the provider that holds the key. A null key, or one with
// no provider, counts as not ours.
bool read_by_our_provider(EVP_PKEY* key) {
    const OSSL_PROVIDER* provider = key != nullptr ? EVP_PKEY_get0_provider(key) : nullptr;
    return provider != nullptr && strcmp(OSSL_PROVIDER_get0_name(provider), "gm-sm2-certs") == 0;
}

// Everything a verifier, the handshake or a caller asks of a certificate and its
// key, the same both ways.
void expect_same(const key_case& c, const parsed& ours, const parsed& theirs) {
    SCOPED_TRACE(c.name);
    // Agreement is all that is asked here: two failures pass as well as two successes. A test that
    // needs a definite outcome must check it separately.
    ASSERT_EQ(ours.cert != nullptr, theirs.cert != nullptr);
    EXPECT_EQ(ours.consumed, theirs.consumed);
    EXPECT_EQ(ours.error, theirs.error);
    if (!theirs.cert)
        return;
    // Encoding both back to DER shows that reading the key differently left the certificate's
    // contents unchanged.
    EXPECT_EQ(gm_test::der_of(ours.cert.get()), gm_test::der_of(theirs.cert.get()));
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha256()}) {
        unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
        unsigned a_len = 0, b_len = 0;
        ASSERT_EQ(X509_digest(ours.cert.get(), md, a, &a_len), 1);
        ASSERT_EQ(X509_digest(theirs.cert.get(), md, b, &b_len), 1);
        EXPECT_EQ(bytes(a, a + a_len), bytes(b, b + b_len)) << EVP_MD_get0_name(md);
    }
    // A certificate can parse while its key does not, and the key's error appears when the key is
    // asked for. The queue is cleared before each request and a_error saved in between, or the
    // second clear would lose it.
    ERR_clear_error();
    EVP_PKEY* a = X509_get0_pubkey(ours.cert.get());
    const unsigned long a_error = ERR_peek_last_error();
    ERR_clear_error();
    EVP_PKEY* b = X509_get0_pubkey(theirs.cert.get());
    EXPECT_EQ(a_error, ERR_peek_last_error());
    ASSERT_EQ(a != nullptr, b != nullptr);
    // This comes before the return for a null key, so rows whose key neither side can read are
    // also checked against short_way.
    EXPECT_EQ(read_by_our_provider(a), c.short_way);
    if (b == nullptr)
        return;
    for (const char* type : {"SM2", "EC", "RSA"})
        EXPECT_EQ(EVP_PKEY_is_a(a, type), EVP_PKEY_is_a(b, type)) << type;
    EXPECT_EQ(gm::EVP_PKEY_is_sm2p256v1(a), gm::EVP_PKEY_is_sm2p256v1(b));
    EXPECT_EQ(EVP_PKEY_get_id(a), EVP_PKEY_get_id(b));
    EXPECT_EQ(EVP_PKEY_get_bits(a), EVP_PKEY_get_bits(b));
    EXPECT_EQ(EVP_PKEY_get_security_bits(a), EVP_PKEY_get_security_bits(b));
    EXPECT_EQ(EVP_PKEY_get_size(a), EVP_PKEY_get_size(b));
    EXPECT_EQ(EVP_PKEY_missing_parameters(a), EVP_PKEY_missing_parameters(b));
    // EVP_PKEY_eq has negative results for keys it cannot compare, so exactly 1 is required. The
    // two keys may belong to different providers here.
    EXPECT_EQ(EVP_PKEY_eq(a, b), 1);
    // Both buffers start empty, so the string comparison stays meaningful when the calls fail
    // alike and write no name.
    char a_group[80] = "", b_group[80] = "";
    size_t group_len = 0;
    EXPECT_EQ(EVP_PKEY_get_group_name(a, a_group, sizeof a_group, &group_len),
              EVP_PKEY_get_group_name(b, b_group, sizeof b_group, &group_len));
    EXPECT_STREQ(a_group, b_group);
    EXPECT_EQ(gm_test::der(i2d_PUBKEY, a), gm_test::der(i2d_PUBKEY, b));
    // Zeroed for the same reason: if neither call writes a point, memcmp still compares defined
    // bytes.
    unsigned char a_point[65] = {}, b_point[65] = {};
    EXPECT_EQ(gm::sm2_public_bytes(a, a_point), gm::sm2_public_bytes(b, b_point));
    EXPECT_EQ(memcmp(a_point, b_point, sizeof a_point), 0);
    EvpPkeyPtr copy(EVP_PKEY_dup(a));
    EXPECT_TRUE(copy);
}

TEST(Sm2PeerCertificateKeys, ReadAsOpenSslReadsThem) {
    EvpPkeyPtr issuer = gm_test::new_sm2_key();
    EvpPkeyPtr p256_issuer = gm_test::new_p256_key();
    EvpPkeyPtr subject = gm_test::new_sm2_key();
    EvpPkeyPtr p256_subject = gm_test::new_p256_key();
    const bytes point = gm_test::public_bytes(subject.get());
    const bytes p256_point = gm_test::public_bytes(p256_subject.get());
    // Copies the good point and replaces one byte, leaving the original for the other rows.
    auto changed = [&](size_t at, uint8_t value) {
        bytes b = point;
        b[at] = value;
        return b;
    };
    bytes compressed(point.begin(), point.begin() + 33);
    // The compressed form byte carries y's parity: 0x02 for even, 0x03 for odd. A last byte of
    // 0x5b, for instance, gives 0x02 | 1 = 0x03.
    compressed[0] = uint8_t(0x02 | (point[64] & 1));
    bytes off_curve = point;
    // Flipping y's lowest bit keeps the length and the form byte valid, so only the curve equation
    // is broken.
    off_curve[64] ^= 0x01;
    // x = p, the field prime.
    bytes x_is_p = point;
    // All 32 bytes overwrite x, starting at index 1, after the form byte.
    const bytes p =
        gm_test::hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");
    std::copy(p.begin(), p.end(), x_is_p.begin() + 1);
    bytes a_byte_long = point;
    a_byte_long.push_back(0);
    const int ec = NID_X9_62_id_ecPublicKey;
    // Only the first row expects the short way. The last row carries the same algorithm, curve and
    // point but an ECDSA signature, and expects the ordinary way, so the signature algorithm
    // counts too.
    const key_case cases[] = {
        {"uncompressed SM2 point", ec, NID_sm2, point, true, true},
        {"compressed SM2 point", ec, NID_sm2, compressed, true, false},
        {"hybrid SM2 point", ec, NID_sm2, changed(0, uint8_t(0x06 | (point[64] & 1))), true, false},
        {"point off the curve", ec, NID_sm2, off_curve, true, false},
        {"x of p", ec, NID_sm2, x_is_p, true, false},
        {"point a byte short", ec, NID_sm2, bytes(point.begin(), point.end() - 1), true, false},
        {"point a byte long", ec, NID_sm2, a_byte_long, true, false},
        {"point with no form byte", ec, NID_sm2, changed(0, 0x00), true, false},
        {"SM2 point under P-256", ec, NID_X9_62_prime256v1, point, true, false},
        {"P-256 key", ec, NID_X9_62_prime256v1, p256_point, true, false},
        {"SM2 algorithm, no parameters", NID_sm2, NID_undef, point, true, false},
        {"SM2 key, ECDSA signature", ec, NID_sm2, point, false, false},
    };
    for (const key_case& c : cases) {
        const bytes der = cert_with(c, issuer.get(), p256_issuer.get());
        expect_same(c, parse(gm::d2i_X509_peer, der), parse(plain_d2i, der));
    }
}

TEST(Sm2PeerCertificateKeys, BrokenCertificatesFailAsBefore) {
    EvpPkeyPtr issuer = gm_test::new_sm2_key();
    X509Ptr cert = gm_test::make_cert(issuer.get(), "peer", nullptr, issuer.get());
    const bytes der = gm_test::der_of(cert.get());
    // expect_same reads just the name and short_way of a case, so the algorithm, curve and point
    // can stay blank for a certificate that is already built.
    const key_case whole{"whole", 0, 0, {}, true, true};
    expect_same(whole, parse(gm::d2i_X509_peer, der), parse(plain_d2i, der));
    const struct {
        const char* name;
        bytes der;
    } broken[] = {
        {"a byte short", bytes(der.begin(), der.end() - 1)},
        {"the first half", bytes(der.begin(), der.begin() + der.size() / 2)},
        {"no bytes", bytes()},
        {"not DER", bytes(40, 0xff)},
    };
    for (const auto& b : broken) {
        const key_case c{b.name, 0, 0, {}, true, false};
        const parsed ours = parse(gm::d2i_X509_peer, b.der);
        // expect_same would accept two successes, so the failure itself is asserted here.
        EXPECT_FALSE(ours.cert) << b.name;
        expect_same(c, ours, parse(plain_d2i, b.der));
    }
    // A longer buffer: the certificate is read and the rest left, as d2i_X509 does.
    bytes longer = der;
    // One stray byte follows the certificate. Both readers should consume der.size() bytes, one
    // fewer than the buffer holds.
    longer.push_back(0x30);
    expect_same(whole, parse(gm::d2i_X509_peer, longer), parse(plain_d2i, longer));
}

}  // namespace
