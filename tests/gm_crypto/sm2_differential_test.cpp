// Our SM2 against OpenSSL 3's SM2 as the oracle: signatures, ciphertexts and
// key agreement over many random keys and messages, both ways; the published
// examples straight through our arithmetic; and the edge scalars and points,
// each refused by us or handled exactly as OpenSSL handles it.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "gm/ossl_ptr.h"
#include "gm/sm2.h"
#include "gm/sm2_core.h"
#include "gm/sm2_kap.h"
#include "gm_test_util.h"

namespace {

using gm_test::bytes;
using gm_test::hex;
using gm_test::public_bytes;
using gm_test::to_hex;
namespace sm2 = gm::sm2;

// Checks our SM2 operations by running them beside OpenSSL's on the same keys and inputs. The
// oracle_ helpers wrap OpenSSL and the our_ helpers wrap our calls; apart from oracle_verify,
// which returns a verdict, they return bytes, empty on failure, so a result can be passed straight
// to the other side. The random tests cross the two sides over fresh keys, the fixed-nonce test
// compares known outputs, and the edge tests walk tables of boundary values. The curve group is
// made once, on first use, and shared by the helpers for the whole run.
const EC_GROUP* group() {
    static EC_GROUP* const g = EC_GROUP_new_by_curve_name(NID_sm2);
    return g;
}

// Writes the number big-endian, padded with leading zeros to len bytes, because our functions take
// fixed 32-byte values. With len 32 the number 1 becomes 31 zero bytes and 0x01. The number must
// fit in len.
bytes bn_bytes(const BIGNUM* bn, int len = 32) {
    bytes out(static_cast<size_t>(len));
    BN_bn2binpad(bn, out.data(), len);
    return out;
}

// The word functions take unsigned amounts, so a negative delta is negated and subtracted:
// order_plus(-2) takes 2 from a copy of n.
BignumPtr order_plus(long delta) {
    BignumPtr n(BN_dup(EC_GROUP_get0_order(group())));
    if (delta >= 0)
        BN_add_word(n.get(), static_cast<BN_ULONG>(delta));
    else
        BN_sub_word(n.get(), static_cast<BN_ULONG>(-delta));
    return n;
}

bytes private_bytes(EVP_PKEY* key) {
    // Starting from null makes EVP_PKEY_get_bn_param allocate the number. The caller then owns it,
    // and BN_clear_free wipes the private value as it frees it.
    BIGNUM* d = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    bytes out = bn_bytes(d);
    BN_clear_free(d);
    return out;
}

// [d]G by OpenSSL's own arithmetic, uncompressed.
bytes openssl_multiple(const bytes& d) {
    BignumPtr k(BN_bin2bn(d.data(), int(d.size()), nullptr));
    EcPointPtr p(EC_POINT_new(group()));
    unsigned char out[65];
    // The scalar sits in the generator's place and the point and its scalar are null, so this
    // computes k times G alone.
    EXPECT_EQ(EC_POINT_mul(group(), p.get(), k.get(), nullptr, nullptr, nullptr), 1);
    // The length must be 65, which also rules out infinity, since OpenSSL encodes that as a single
    // byte. Callers pass a d that is not a multiple of n.
    EXPECT_EQ(EC_POINT_point2oct(group(), p.get(), POINT_CONVERSION_UNCOMPRESSED, out, 65, nullptr),
              65u);
    return bytes(out, out + 65);
}

// ---- OpenSSL's SM2, the oracle ----

bytes oracle_sign(EVP_PKEY* key, const bytes& e) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    unsigned char sig[80];
    size_t len = sizeof sig;
    // EVP_PKEY_sign takes e as the finished digest: no id, Z or message hashing is involved. That
    // makes it the counterpart of our_sign, which gets the same e.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), sig, &len, e.data(), e.size()) <= 0)
        return {};
    return bytes(sig, sig + len);
}

// Returns 1 for a good signature and 0 for a bad one. OpenSSL may answer a malformed signature
// with a negative value, which is folded into 0 so that verdicts can be compared directly; -1 is
// left for a failed setup.
int oracle_verify(EVP_PKEY* key, const bytes& sig, const bytes& e) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0)
        return -1;
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), e.data(), e.size()) == 1 ? 1 : 0;
}

// A digest-sign of the message with the default id set on the context.
bytes oracle_sign_message(EVP_PKEY* key, const bytes& msg) {
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    unsigned char sig[80];
    size_t len = sizeof sig;
    // The id goes in after the init, which creates pctx, and before any message data, because Z is
    // hashed ahead of the message. The md context owns pctx, so it is not freed here.
    if (EVP_DigestSignInit(md.get(), &pctx, EVP_sm3(), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set1_id(pctx, gm::SM2_DEFAULT_USER_ID, gm::SM2_DEFAULT_USER_ID_LEN) != 1 ||
        EVP_DigestSign(md.get(), sig, &len, msg.data(), msg.size()) != 1)
        return {};
    return bytes(sig, sig + len);
}

// Encrypts or decrypts through one path, asking for the size first and then filling a buffer of
// that size.
bytes oracle_crypt(EVP_PKEY* key, const bytes& in, bool encrypt) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0)
        return {};
    // The lambda captures len by reference, so the size reported by the null call becomes the
    // capacity given to the second call.
    auto run = [&](unsigned char* out) {
        return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &len, in.data(), in.size())
                       : EVP_PKEY_decrypt(ctx.get(), out, &len, in.data(), in.size());
    };
    if (run(nullptr) <= 0)
        return {};
    bytes out(len);
    if (run(out.data()) <= 0)
        return {};
    // The first size may be an upper bound, so the buffer is cut to the length actually written.
    // Without this, comparing plaintexts could fail on trailing zeros.
    out.resize(len);
    return out;
}

// V = [d + x̄1 r]([x̄2]R_B + P_B) with OpenSSL's numbers and points.
bytes oracle_agreement_point(const bytes& d, const bytes& r, const bytes& ra, const bytes& pb,
                             const bytes& rb) {
    BnCtxPtr bn(BN_CTX_new());
    const BIGNUM* n = EC_GROUP_get0_order(group());
    // Keeps the low 127 bits of x and sets bit 127, giving 2^127 + (x mod 2^127). An x of 5
    // becomes 2^127 + 5. The + 1 skips the form byte.
    auto x_bar = [&](const bytes& point) {
        BignumPtr x(BN_bin2bn(point.data() + 1, 32, nullptr));
        BN_mask_bits(x.get(), 127);
        BN_set_bit(x.get(), 127);
        return x;
    };
    auto decode = [&](const bytes& point) {
        EcPointPtr p(EC_POINT_new(group()));
        EXPECT_EQ(EC_POINT_oct2point(group(), p.get(), point.data(), point.size(), bn.get()), 1);
        return p;
    };
    BignumPtr x1 = x_bar(ra), x2 = x_bar(rb);
    BignumPtr dv(BN_bin2bn(d.data(), 32, nullptr)), rv(BN_bin2bn(r.data(), 32, nullptr));
    BignumPtr t(BN_new());
    // Forms t = (x̄1 · r + d) mod n, our side's combined secret scalar.
    BN_mod_mul(t.get(), x1.get(), rv.get(), n, bn.get());
    BN_mod_add(t.get(), t.get(), dv.get(), n, bn.get());
    EcPointPtr q = decode(rb), p = decode(pb);
    // The order matters: x̄2 scales R_B alone, then P_B is added, and t multiplies the sum. The
    // null third argument leaves G out, and OpenSSL allows the result to be one of the inputs.
    EC_POINT_mul(group(), q.get(), nullptr, q.get(), x2.get(), bn.get());
    EC_POINT_add(group(), q.get(), q.get(), p.get(), bn.get());
    EC_POINT_mul(group(), q.get(), nullptr, q.get(), t.get(), bn.get());
    unsigned char out[65];
    if (EC_POINT_point2oct(group(), q.get(), POINT_CONVERSION_UNCOMPRESSED, out, 65, bn.get()) != 65)
        return {};
    // Drops the form byte, leaving x and y as 64 bytes, the layout agreement_point writes into v.
    return bytes(out + 1, out + 65);
}

// ---- ours ----

bytes our_sign(EVP_PKEY* key, const bytes& e) {
    unsigned char sig[80];
    size_t len = sizeof sig;
    // An empty result stands for a refusal, which no successful DER signature can be mistaken for.
    if (gm::pkey_ec_sign(key, sig, &len, e.data(), e.size()) != 1)
        return {};
    return bytes(sig, sig + len);
}

// Follows the same two steps as oracle_crypt, so either function's output can be fed to the other.
// Our functions count as successful only when they return 1.
bytes our_crypt(EVP_PKEY* key, const bytes& in, bool encrypt) {
    size_t len = 0;
    auto run = [&](unsigned char* out) {
        return encrypt ? gm::pkey_ec_encrypt(key, nullptr, out, &len, in.data(), in.size())
                       : gm::pkey_ec_decrypt(key, nullptr, out, &len, in.data(), in.size());
    };
    if (run(nullptr) != 1)
        return {};
    bytes out(len);
    if (run(out.data()) != 1)
        return {};
    out.resize(len);
    return out;
}

// Computes Z from the default id and the public key, then digests Z with the message. This must
// give the e that OpenSSL's digest-sign arrives at internally, or its signatures would not pass
// our check.
bytes e_of_message(EVP_PKEY* key, const bytes& msg) {
    bytes pub = public_bytes(key), z(32), e(32);
    EXPECT_TRUE(sm2::z_value(gm::SM2_DEFAULT_USER_ID, gm::SM2_DEFAULT_USER_ID_LEN, pub.data(),
                             z.data()));
    sm2::message_digest(z.data(), msg.data(), msg.size(), e.data());
    return e;
}

// Rounds for the signature and ciphertext tests, each with a fresh key. Key agreement needs four
// keys a round and runs a quarter as many, 30.
constexpr int kRounds = 120;

TEST(Sm2Differential, SignaturesVerifyBothWays) {
    for (int i = 0; i < kRounds; ++i) {
        EvpPkeyPtr key = gm_test::new_sm2_key();
        // A random 32-byte e stands in for a digest, so this part tests the signature arithmetic
        // apart from the hashing.
        bytes e = gm_test::random_bytes(32);
        bytes ours = our_sign(key.get(), e);
        ASSERT_FALSE(ours.empty());
        EXPECT_EQ(oracle_verify(key.get(), ours, e), 1) << i;
        bytes theirs = oracle_sign(key.get(), e);
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(gm::pkey_ec_verify(key.get(), theirs.data(), theirs.size(), e.data(), e.size()),
                  1)
            << i;
        // Not for another digest.
        e[i % 32] ^= uint8_t(1 << (i % 8));
        // The byte and the bit both move with the round: round 9 flips 0x02 in byte 9. XOR with a
        // nonzero mask must change e, so both signatures now have to fail.
        EXPECT_EQ(gm::pkey_ec_verify(key.get(), theirs.data(), theirs.size(), e.data(), e.size()),
                  0);
        EXPECT_EQ(oracle_verify(key.get(), ours, e), 0);

        // A whole message: OpenSSL's digest-sign with the default id, our Z and check.
        bytes msg = gm_test::random_bytes(size_t(i * 7 % 300));
        bytes sig = oracle_sign_message(key.get(), msg);
        bytes r(32), s(32), pub = public_bytes(key.get());
        // Our verifier takes r and s as separate 32-byte values, so OpenSSL's DER signature is
        // split first.
        ASSERT_TRUE(sm2::signature_from_der(sig.data(), sig.size(), r.data(), s.data()));
        // The vector returned by e_of_message is a temporary. It lives until the end of the full
        // expression, so its data pointer holds for the call.
        EXPECT_TRUE(sm2::verify_digest(pub.data(), pub.size(), e_of_message(key.get(), msg).data(),
                                       r.data(), s.data()));
    }
}

TEST(Sm2Differential, CiphertextsOpenBothWays) {
    for (int i = 0; i < kRounds; ++i) {
        EvpPkeyPtr key = gm_test::new_sm2_key();
        // The 1 is added after the remainder, so the length is never 0, which encryption refuses.
        // Round 16 gives 1 + 208 % 200 = 9.
        bytes plain = gm_test::random_bytes(size_t(1 + i * 13 % 200));
        bytes ours = our_crypt(key.get(), plain, true);
        ASSERT_FALSE(ours.empty());
        // Each side opens the other's ciphertext. The ciphertexts themselves cannot be compared,
        // since encryption draws a fresh nonce.
        EXPECT_EQ(oracle_crypt(key.get(), ours, false), plain) << i;
        bytes theirs = oracle_crypt(key.get(), plain, true);
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(our_crypt(key.get(), theirs, false), plain) << i;
    }
    // Neither side encrypts nothing.
    EvpPkeyPtr key = gm_test::new_sm2_key();
    EXPECT_TRUE(our_crypt(key.get(), {}, true).empty());
    EXPECT_TRUE(oracle_crypt(key.get(), {}, true).empty());
}

TEST(Sm2Differential, KeyAgreementMatchesOpenSslsArithmeticInBothRoles) {
    for (int i = 0; i < kRounds / 4; ++i) {
        EvpPkeyPtr a = gm_test::new_sm2_key(), b = gm_test::new_sm2_key();
        // ra and rb are the two ends' one-time keys, made with the same generator as the long-term
        // ones. xa and ea are the private and public halves of ra, xb and eb those of rb.
        EvpPkeyPtr ra = gm_test::new_sm2_key(), rb = gm_test::new_sm2_key();
        bytes da = private_bytes(a.get()), db = private_bytes(b.get());
        bytes xa = private_bytes(ra.get()), xb = private_bytes(rb.get());
        bytes pa = public_bytes(a.get()), pb = public_bytes(b.get());
        bytes ea = public_bytes(ra.get()), eb = public_bytes(rb.get());
        // The shared point itself, against OpenSSL's points.
        bytes v(64);
        // Seen from A: its two private numbers and its own one-time point, then B's long-term and
        // one-time points.
        ASSERT_TRUE(sm2::agreement_point(da.data(), xa.data(), ea.data(), 65, pb.data(), 65,
                                         eb.data(), 65, v.data()));
        EXPECT_EQ(v, oracle_agreement_point(da, xa, ea, pb, eb)) << i;
        // And the key from both ends, server (A) and client (B).
        const unsigned char* id = gm::SM2_DEFAULT_USER_ID;
        unsigned char server_key[48], client_key[48];
        // Each end passes its own keys first and the peer's after them, so the second call swaps
        // the two sets. The last argument, 1 for the server and 0 for the client, settles whose
        // values come first in the derivation; without it the two keys would differ.
        ASSERT_EQ(gm::openssl_sm2_compute_key(group(), id, 16, xa.data(), 32, ea.data(), 65,
                                              da.data(), 32, pa.data(), 65, id, 16, eb.data(), 65,
                                              pb.data(), 65, server_key, 48, 1),
                  48);
        ASSERT_EQ(gm::openssl_sm2_compute_key(group(), id, 16, xb.data(), 32, eb.data(), 65,
                                              db.data(), 32, pb.data(), 65, id, 16, ea.data(), 65,
                                              pa.data(), 65, client_key, 48, 0),
                  48);
        // The ends start from different private numbers, so equal keys show that both reached the
        // same point and hashed their inputs in the same order.
        EXPECT_EQ(to_hex(server_key, 48), to_hex(client_key, 48));
    }
}

// The published examples, through the arithmetic with their nonces.
TEST(Sm2Differential, PublishedExamplesWithTheirNonces) {
    const bytes d = hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
    const bytes k = hex("59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21");
    bytes pub(65);
    ASSERT_TRUE(sm2::public_from_private(d.data(), pub.data()));
    // Checks the public key against OpenSSL before going on, so a wrong point is reported here and
    // not as a wrong Z or signature below.
    EXPECT_EQ(pub, openssl_multiple(d));
    bytes z(32), e(32), r(32), s(32);
    ASSERT_TRUE(sm2::z_value(gm::SM2_DEFAULT_USER_ID, 16, pub.data(), z.data()));
    EXPECT_EQ(to_hex(z), "B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3");
    const std::string message = "message digest";
    sm2::message_digest(z.data(), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                        e.data());
    EXPECT_EQ(to_hex(e), "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");
    // A signature normally depends on a random nonce. Passing k makes r and s repeatable, so they
    // can be compared digit for digit.
    ASSERT_TRUE(sm2::sign_digest_with_nonce(d.data(), e.data(), k.data(), r.data(), s.data()));
    EXPECT_EQ(to_hex(r), "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3");
    EXPECT_EQ(to_hex(s), "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
    EXPECT_TRUE(sm2::verify_digest(pub.data(), 65, e.data(), r.data(), s.data()));

    const std::string plain = "encryption standard";
    bytes c1(65), c3(32), c2(plain.size()), back(plain.size());
    // The same k serves here. C1 is [k]G and depends on nothing else, C2 is as long as the
    // plaintext, 19 bytes, and C3 is the 32-byte hash.
    ASSERT_TRUE(sm2::encrypt_with_nonce(pub.data(), 65,
                                        reinterpret_cast<const uint8_t*>(plain.data()),
                                        plain.size(), k.data(), c1.data(), c3.data(), c2.data()));
    EXPECT_EQ(to_hex(c1),
              "04"
              "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
              "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0");
    EXPECT_EQ(to_hex(c3), "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766");
    EXPECT_EQ(to_hex(c2), "21886CA989CA9C7D58087307CA93092D651EFA");
    // Decryption needs only d and the three parts. c2.size() gives the length to recover, and back
    // was sized to match.
    ASSERT_TRUE(sm2::decrypt(d.data(), c1.data(), c3.data(), c2.data(), c2.size(), back.data()));
    EXPECT_EQ(std::string(back.begin(), back.end()), plain);
}

// Private numbers at the edges: our range is [1, n - 2] for signing (1 + d must
// be invertible) and [1, n - 1] for the rest; what we accept, OpenSSL agrees with.
TEST(Sm2Differential, EdgePrivateNumbers) {
    // public_ok and sign_ok are separate because the two ranges differ at the top: n - 1 has a
    // public key but cannot sign.
    struct edge {
        const char* name;
        bytes d;
        bool public_ok, sign_ok;
    };
    const bytes all_ones(32, 0xff);
    // For n - 1, 1 + d equals n, which is 0 modulo n and has no inverse. For n - 2 it is n - 1,
    // which has one, so that is the largest signing key.
    const std::vector<edge> edges = {
        {"0", bytes(32, 0), false, false},
        {"1", hex("0000000000000000000000000000000000000000000000000000000000000001"), true, true},
        {"n-2", bn_bytes(order_plus(-2).get()), true, true},
        {"n-1", bn_bytes(order_plus(-1).get()), true, false},
        {"n", bn_bytes(order_plus(0).get()), false, false},
        {"n+1", bn_bytes(order_plus(1).get()), false, false},
        {"2^256-1", all_ones, false, false},
    };
    const bytes e = gm_test::random_bytes(32);
    for (const edge& c : edges) {
        SCOPED_TRACE(c.name);
        bytes pub(65), r(32), s(32);
        const bool public_ok = sm2::public_from_private(c.d.data(), pub.data());
        EXPECT_EQ(public_ok, c.public_ok);
        if (public_ok) {
            EXPECT_EQ(pub, openssl_multiple(c.d));
        }
        // Runs before the early exit below, so numbers with no public key are also shown to be
        // refused by the signer.
        EXPECT_EQ(sm2::sign_digest(c.d.data(), e.data(), r.data(), s.data()), c.sign_ok);
        if (!c.public_ok)
            continue;
        // Out-of-range numbers have left the loop by now, so a key must be obtainable for each
        // number that remains.
        EvpPkeyPtr key = gm_test::sm2_key_from_private(c.d);
        ASSERT_TRUE(key);
        // With n - 1, 1 + d is zero and every s comes out zero: OpenSSL's signer
        // draws nonces for ever, ours refuses the key.
        if (c.sign_ok) {
            // Eighty bytes are ample for two 32-byte integers with their DER headers.
            // signature_to_der returns the length used, and the resize trims to it.
            bytes der(80);
            der.resize(sm2::signature_to_der(r.data(), s.data(), der.data()));
            EXPECT_EQ(oracle_verify(key.get(), der, e), 1);
        }
        // Decryption works with every key we accept, and agrees with OpenSSL.
        bytes plain = {1, 2, 3};
        // OpenSSL encrypts and we decrypt, so the private number is exercised in our arithmetic
        // alone. This includes n - 1, which cannot sign.
        EXPECT_EQ(our_crypt(key.get(), oracle_crypt(key.get(), plain, true), false), plain);
    }
}

// Signature values at the edges: ours and OpenSSL's verdicts are the same.
TEST(Sm2Differential, EdgeSignatureValues) {
    EvpPkeyPtr key = gm_test::new_sm2_key();
    bytes e = gm_test::random_bytes(32);
    // The tests below spoil this one good signature a piece at a time, so a rejection can be put
    // down to the changed piece.
    bytes good = our_sign(key.get(), e), r(32), s(32);
    ASSERT_TRUE(sm2::signature_from_der(good.data(), good.size(), r.data(), s.data()));
    BignumPtr rn(BN_bin2bn(r.data(), 32, nullptr)), sn(BN_bin2bn(s.data(), 32, nullptr));
    BignumPtr zero(BN_new()), one(BN_dup(BN_value_one())), big(BN_new());
    BN_zero(zero.get());
    BN_lshift(big.get(), BN_value_one(), 256);
    BignumPtr r_plus_n(BN_new()), s_plus_n(BN_new());
    // r + n is congruent to r modulo n, so a verifier that reduced its input without a range check
    // would accept it. The same holds for s + n.
    BN_add(r_plus_n.get(), rn.get(), EC_GROUP_get0_order(group()));
    BN_add(s_plus_n.get(), sn.get(), EC_GROUP_get0_order(group()));
    BignumPtr n_minus_1 = order_plus(-1), n = order_plus(0);
    struct value_case {
        const char* name;
        const BIGNUM* as_r;
        const BIGNUM* as_s;
    };
    // Pointers are borrowed from the BignumPtr variables above, which must outlive the table.
    const std::vector<value_case> values = {
        {"0", zero.get(), zero.get()},
        {"1", one.get(), one.get()},
        {"n-1", n_minus_1.get(), n_minus_1.get()},
        {"n", n.get(), n.get()},
        {"value+n", r_plus_n.get(), s_plus_n.get()},
        {"2^256", big.get(), big.get()},
    };
    auto der_of = [](const BIGNUM* a, const BIGNUM* b) {
        ECDSA_SIG* sig = ECDSA_SIG_new();
        // ECDSA_SIG_set0 takes ownership of both numbers and ECDSA_SIG_free releases them, so
        // copies go in and the table's values stay intact.
        ECDSA_SIG_set0(sig, BN_dup(a), BN_dup(b));
        bytes out = gm_test::der(i2d_ECDSA_SIG, sig);
        ECDSA_SIG_free(sig);
        return out;
    };
    for (const value_case& c : values) {
        SCOPED_TRACE(c.name);
        // Each value is tried once as r beside the good s, and once as s beside the good r.
        for (const bytes& sig : {der_of(c.as_r, sn.get()), der_of(rn.get(), c.as_s)}) {
            // No verdict is written down for these rows; OpenSSL's is the expectation.
            EXPECT_EQ(gm::pkey_ec_verify(key.get(), sig.data(), sig.size(), e.data(), e.size()),
                      oracle_verify(key.get(), sig, e));
        }
    }
    // Encodings around the good one: DER only, nothing after it.
    std::vector<bytes> encodings;
    bytes trailing = good;
    trailing.push_back(0);
    encodings.push_back(trailing);
    // 0x81 says that one length byte follows. DER allows that only for lengths of 128 or more, so
    // a body of 0x45 bytes written as 30 81 45 is the same value in a forbidden encoding.
    bytes long_length = {0x30, 0x81, good[1]};
    long_length.insert(long_length.end(), good.begin() + 2, good.end());
    encodings.push_back(long_length);
    // Puts one more zero byte in front of r and raises both lengths to match: an r of 0x20 bytes
    // in a body of 0x44 becomes 0x21 in 0x45. The number is unchanged but no longer minimally
    // encoded. Index 3 is r's length and index 4 its first byte.
    bytes padded = {0x30, uint8_t(good[1] + 1), 0x02, uint8_t(good[3] + 1), 0x00};
    padded.insert(padded.end(), good.begin() + 4, good.end());
    encodings.push_back(padded);
    // The lengths still describe the full signature, so this one ends a byte too early.
    encodings.push_back(bytes(good.begin(), good.end() - 1));
    encodings.push_back({});
    for (const bytes& sig : encodings) {
        EXPECT_EQ(gm::pkey_ec_verify(key.get(), sig.data(), sig.size(), e.data(), e.size()),
                  oracle_verify(key.get(), sig, e))
            << to_hex(sig);
        // Here the verdict is fixed as well. Together with the comparison above, it requires ours
        // to be exactly 0, not a negative error code.
        EXPECT_EQ(oracle_verify(key.get(), sig, e), 0);
    }
}

// Encoded points at the edges, for the decoder every operation uses: what we
// read, OpenSSL's decoder reads as the same point; what we refuse is off the
// curve, at infinity, out of range or in a form we do not take.
TEST(Sm2Differential, EdgePoints) {
    EvpPkeyPtr key = gm_test::new_sm2_key();
    const bytes pub = public_bytes(key.get());
    bytes compressed(33);
    ASSERT_TRUE(sm2::point_compress(pub.data(), compressed.data()));
    const bytes p = hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");
    // Joins a form byte and two coordinates. An empty y gives the 33-byte compressed layout.
    auto with = [](uint8_t first, const bytes& x, const bytes& y) {
        bytes out = {first};
        out.insert(out.end(), x.begin(), x.end());
        out.insert(out.end(), y.begin(), y.end());
        return out;
    };
    const bytes x(pub.begin() + 1, pub.begin() + 33), y(pub.begin() + 33, pub.end());
    bytes y_plus_1 = y;
    // Flips the lowest bit, moving y by one up or down. For a given x only y and its negative lie
    // on the curve, so the point leaves it.
    y_plus_1[31] ^= 1;
    bytes p_plus_1 = p;
    p_plus_1[31] += 1;
    bytes no_root;  // an x with no point on the curve
    // Tries x = 1, 2, 3 and so on; about half of all x have no point, so the search ends quickly.
    // Our own decoder picks the candidate, and the comparison with OpenSSL below confirms the
    // choice independently.
    for (uint8_t guess = 1; no_root.empty(); ++guess) {
        bytes candidate = with(0x02, bytes(31, 0), {guess});
        bytes out(65);
        if (!sm2::point_from_bytes(candidate.data(), 33, out.data()))
            no_root = candidate;
    }
    struct point_case {
        const char* name;
        bytes encoded;
        bool ours;
    };
    // Flipping the compressed form byte between 0x02 and 0x03 selects the negated point, which is
    // just as valid, so that row is accepted. The too-long row nests two calls of with to append a
    // zero after y, making 66 bytes.
    const std::vector<point_case> cases = {
        {"uncompressed", pub, true},
        {"compressed", compressed, true},
        {"other parity", with(compressed[0] ^ 1, x, {}), true},
        {"infinity", {0x00}, false},
        {"zeros", with(0x04, bytes(32, 0), bytes(32, 0)), false},
        {"off the curve", with(0x04, x, y_plus_1), false},
        {"x = p", with(0x04, p, y), false},
        {"y = p", with(0x04, x, p), false},
        {"x = p + 1", with(0x04, p_plus_1, y), false},
        {"compressed x = p", with(0x02, p, {}), false},
        {"compressed without root", no_root, false},
        {"hybrid", with(0x06 | (pub[64] & 1), x, y), false},
        {"too short", bytes(pub.begin(), pub.end() - 1), false},
        {"too long", with(0x04, x, with(y[0], bytes(y.begin() + 1, y.end()), {0})), false},
        {"empty", {}, false},
    };
    for (const point_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes ours(65);
        const bool read = sm2::point_from_bytes(c.encoded.data(), c.encoded.size(), ours.data());
        EXPECT_EQ(read, c.ours);
        EcPointPtr theirs(EC_POINT_new(group()));
        // OpenSSL reads the single byte 0x00 as the point at infinity, which no operation here can
        // use, so that counts as not read.
        const bool theirs_read =
            !c.encoded.empty() &&
            EC_POINT_oct2point(group(), theirs.get(), c.encoded.data(), c.encoded.size(),
                               nullptr) == 1 &&
            EC_POINT_is_at_infinity(group(), theirs.get()) == 0;
        if (read) {
            // Stops here if OpenSSL refused the point, since there would be nothing to encode and
            // compare.
            ASSERT_TRUE(theirs_read);
            unsigned char out[65];
            EC_POINT_point2oct(group(), theirs.get(), POINT_CONVERSION_UNCOMPRESSED, out, 65,
                               nullptr);
            // Comparing full encodings catches a wrong square root: for a compressed input, the
            // other root would also lie on the curve.
            EXPECT_EQ(ours, bytes(out, out + 65));
        } else if (c.encoded.size() == 65 || c.encoded.size() == 33) {
            // Refused here and read there only for the hybrid form.
            EXPECT_TRUE(!theirs_read || (c.encoded[0] & 0xfe) == 0x06);
        }
        // Accepted points are done. The calls below need inputs the decoder turns down.
        if (read)
            continue;
        // Every use of a point refuses what the decoder refuses.
        bytes e = gm_test::random_bytes(32), r = gm_test::random_bytes(32), v(64), c1(65), c3(32);
        uint8_t msg[4] = {1, 2, 3, 4}, c2[4];
        EXPECT_FALSE(sm2::verify_digest(c.encoded.data(), c.encoded.size(), e.data(), r.data(),
                                        r.data()));
        EXPECT_FALSE(sm2::encrypt(c.encoded.data(), c.encoded.size(), msg, 4, c1.data(), c3.data(),
                                  c2));
        bytes d = private_bytes(key.get());
        // The private numbers and the other points all come from a good key, so the peer's
        // one-time point is the one bad input.
        EXPECT_FALSE(sm2::agreement_point(d.data(), d.data(), pub.data(), 65, pub.data(), 65,
                                          c.encoded.data(), c.encoded.size(), v.data()));
        // decrypt takes C1 as a bare pointer with no length and expects 65 bytes there, so shorter
        // or longer encodings cannot be passed to it.
        if (c.encoded.size() == 65) {
            EXPECT_FALSE(sm2::decrypt(d.data(), c.encoded.data(), c3.data(), c2, 4, msg));
        }
    }
}

}  // namespace
