// Knock packets byte for byte: the layout, the cipher, the MAC and the size
// rules, checked against OpenSSL's SM4 and HMAC directly.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "platform/clock_double.h"
#include "spa_constants.h"
#include "vpn_spa.h"
#include "wire_io.h"

namespace {

std::string sm4(bool encrypt, const std::string& key16, const std::string& in) {
    std::string out(in.size() + 16, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    EVP_CipherInit_ex(c, EVP_sm4_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key16.data()),
                      reinterpret_cast<const uint8_t*>(kSpaIv), encrypt);
    EVP_CipherUpdate(c, reinterpret_cast<uint8_t*>(out.data()), &n,
                     reinterpret_cast<const uint8_t*>(in.data()), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, reinterpret_cast<uint8_t*>(out.data()) + n, &tail);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

std::string hmac_sm3_of(const std::string& key, const std::string& data) {
    uint8_t md[32];
    unsigned int len = 32;
    HMAC(EVP_sm3(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const uint8_t*>(data.data()), data.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), 32);
}

std::string le(uint64_t v, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

std::string padded(const std::string& s, size_t width) {
    std::string out = s.substr(0, width);
    out.resize(width, '\0');
    return out;
}

std::string password_key(const std::string& secret_field, uint64_t time_s) {
    std::string key = padded(secret_field, 32);
    std::string mix = le(time_s, 8) + le(kSpaMixK1, 8) + le(kSpaMixK2, 8) + le(kSpaMixK3, 8);
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<char>(key[i] ^ mix[i]);
    return key.substr(0, 16);
}

struct built {
    int rc;
    std::string packet;
    spa_ctx ctx;
};

built build_v2(const char* user, const char* pass, const char* secret, const char* address,
               const char* destip, int new_session, uint64_t saved_session = 0) {
    spa_ctx* ctx = nullptr;
    built b{};
    b.rc = spa_new_with_data_2(&ctx, user, pass, "device-1", 0, 8443, address, destip, 6, secret,
                               secret ? static_cast<int>(strlen(secret)) : 0);
    if (b.rc != 0) return b;
    ctx->saved_session = saved_session;
    uint8_t out[kSpaPacketV2Room];
    int len = sizeof out;
    b.rc = spa_generate_packet_2(ctx, new_session, out, &len);
    b.packet.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    b.ctx = *ctx;
    spa_destroy_2(ctx);
    return b;
}

// The expected plaintext, field by field, from what the builder drew.
std::string expected_plain_v2(const spa_ctx& c, const std::string& user, const std::string& pass,
                              const std::string& secret_field, const std::string& address16,
                              const std::string& dest16, uint16_t flags, uint64_t sess) {
    const spa_plain_fields& f = c.fields;
    std::string enc_pass = sm4(true, password_key(secret_field, f.time), padded(pass, 32));
    std::string p = le(f.rand_value, 4) + le(kSpaMarker, 4) + le(0x0102, 2) + le(flags, 2) +
                    le(sess, 8) + padded("device-1", 64) + padded(user, 64) + le(48, 4) +
                    enc_pass + le(f.time, 8) + le(0, 2) + le(8443, 2) + address16 + dest16 +
                    std::string(1, '\x06') +
                    std::string(1, pass.empty() ? kSpaMacKindDefault : kSpaMacKindPassword) +
                    std::string(2, '\0');
    p += hmac_sm3_of(pass.empty() ? std::string(kSpaDefaultMacKey) : pass, p);
    p += std::string(32, '\0');
    return p;
}

std::string header_v2(const std::string& address4, uint16_t port_b) {
    std::string h = address4 + le(port_b, 2);
    uint16_t w0 = static_cast<uint8_t>(h[0]) | static_cast<uint8_t>(h[1]) << 8;
    uint16_t w1 = static_cast<uint8_t>(h[2]) | static_cast<uint8_t>(h[3]) << 8;
    h += le(static_cast<uint16_t>(w0 ^ w1 ^ port_b), 2);
    return h;
}

TEST(SpaPacket, Version2PacketByteForByte) {
    built b = build_v2("alice", "pw-1", "shared-secret-key", "10.1.2.3", "10.9.8.7", 1);
    ASSERT_EQ(b.rc, 0);
    ASSERT_EQ(b.packet.size(), 336u);
    std::string addr("\x0a\x01\x02\x03", 4);
    std::string addr16 = addr + std::string(12, '\0');
    std::string dest16 = std::string("\x0a\x09\x08\x07", 4) + std::string(12, '\0');
    std::string header = header_v2(addr, 8443) + le(0x0102, 2) + "\x03" + std::string(1, '\0') +
                         le(320, 4);
    EXPECT_EQ(b.packet.substr(0, 16), header);
    std::string plain = sm4(false, "shared-secret-ke", b.packet.substr(16));
    EXPECT_EQ(plain, expected_plain_v2(b.ctx, "alice", "pw-1", "shared-secret-key", addr16,
                                       dest16, 0, 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.ctx.plaintext), 312), plain);
}

TEST(SpaPacket, EmptySecretAndPasswordUseTheDefaults) {
    built b = build_v2("bob", "", "", "", "0.0.0.0", 1);
    ASSERT_EQ(b.rc, 0);
    // The password key came from the empty field; the packet from the default secret.
    std::string plain = sm4(false, std::string(kSpaDefaultSecret).substr(0, 16), b.packet.substr(16));
    std::string zero16(16, '\0');
    EXPECT_EQ(plain, expected_plain_v2(b.ctx, "bob", "", "", zero16, zero16, 0, 0));
    EXPECT_EQ(b.packet.substr(0, 4), std::string(4, '\0'));
    EXPECT_EQ(static_cast<uint8_t>(plain[245]), kSpaMacKindDefault);
}

TEST(SpaPacket, Ipv6AddressesSetTheFlag) {
    built b = build_v2("carol", "x", "k", "fe80::1", "2001:db8::2", 1);
    ASSERT_EQ(b.rc, 0);
    std::string plain = sm4(false, padded("k", 16), b.packet.substr(16));
    std::string a16("\xfe\x80", 2);
    a16 += std::string(13, '\0') + "\x01";
    std::string d16("\x20\x01\x0d\xb8", 4);
    d16 += std::string(11, '\0') + "\x02";
    EXPECT_EQ(plain, expected_plain_v2(b.ctx, "carol", "x", "k", a16, d16, 1, 0));
}

TEST(SpaPacket, SavedSessionGoesIntoThePacketUnlessANewOneIsAsked) {
    built reuse = build_v2("dave", "p", "k", "", "0.0.0.0", 0, 0x1122334455667788ull);
    built fresh = build_v2("dave", "p", "k", "", "0.0.0.0", 1, 0x1122334455667788ull);
    ASSERT_EQ(reuse.rc, 0);
    ASSERT_EQ(fresh.rc, 0);
    wire_reader r1(reuse.ctx.plaintext + 12, 8), r2(fresh.ctx.plaintext + 12, 8);
    uint64_t s1 = 0, s2 = 0;
    r1.u64_le(&s1);
    r2.u64_le(&s2);
    EXPECT_EQ(s1, 0x1122334455667788ull);
    EXPECT_EQ(s2, 0u);
    EXPECT_EQ(fresh.ctx.saved_session, 0x1122334455667788ull);
}

TEST(SpaPacket, DerivedSessionIsTheMacOfTheUserField) {
    built b = build_v2("erin", "p", "k", "", "0.0.0.0", 1);
    ASSERT_EQ(b.rc, 0);
    std::string mac = hmac_sm3_of(le(b.ctx.fields.rand_value, 4), padded("erin", 64));
    uint64_t expect = 0;
    wire_reader(mac.data(), 8).u64_le(&expect);
    EXPECT_EQ(b.ctx.saved_session, expect);
}

TEST(SpaPacket, Version1PacketByteForByte) {
    spa_ctx* ctx = nullptr;
    ASSERT_EQ(spa_new_with_data(&ctx, "frank", "pw", "device-1", 0, 443, "", "10.0.0.1", 6, "k1",
                                2),
              0);
    uint8_t out[kSpaPacketV1Room];
    int len = sizeof out;
    ASSERT_EQ(spa_generate_packet(ctx, out, &len), 0);
    ASSERT_EQ(len, 232);
    std::string packet(reinterpret_cast<char*>(out), 232);
    EXPECT_EQ(packet.substr(0, 8), header_v2(std::string(4, '\0'), 443));
    const spa_plain_fields& f = ctx->fields;
    std::string p = le(f.rand_value, 4) + le(0, 4) + le(0x0101, 2) + le(0, 2) +
                    padded("device-1", 64) + padded("frank", 32) + le(f.time, 8) + le(0, 2) +
                    le(443, 2) + std::string(16, '\0') + std::string("\x0a\0\0\x01", 4) +
                    std::string(12, '\0') + "\x06\x01" + std::string(2, '\0');
    p += hmac_sm3_of("pw", p) + std::string(32, '\0');
    EXPECT_EQ(sm4(false, padded("k1", 16), packet.substr(8)), p);
    spa_destroy(ctx);
}

TEST(SpaPacket, BothVersionsCarryTheClocksTime) {
    clock_double clock;
    clock.wall_at(1712174709);
    spa_ctx* ctx = nullptr;
    ASSERT_EQ(
        spa_new_with_data(&ctx, "frank", "pw", "device-1", 0, 443, "", "10.0.0.1", 6, "k1", 2), 0);
    uint8_t out[kSpaPacketV2Room];
    int len = sizeof out;
    ASSERT_EQ(spa_generate_packet(ctx, out, &len), 0);
    EXPECT_EQ(ctx->fields.time, 1712174709u);
    spa_destroy(ctx);
    ctx = nullptr;
    ASSERT_EQ(spa_new_with_data_2(&ctx, "u", "p", "d", 0, 1, "", "1.2.3.4", 6, "k", 1), 0);
    clock.wall_at(1712174710);
    len = sizeof out;
    ASSERT_EQ(spa_generate_packet_2(ctx, 1, out, &len), 0);
    EXPECT_EQ(ctx->fields.time, 1712174710u);
    spa_destroy_2(ctx);
}

TEST(SpaPacket, SizeRules) {
    spa_ctx* ctx = nullptr;
    ASSERT_EQ(spa_new_with_data_2(&ctx, "u", "p", "d", 0, 1, "", "1.2.3.4", 6, "k", 1), 0);
    int len = 0;
    EXPECT_EQ(spa_generate_packet_2(ctx, 1, nullptr, &len), 0);
    EXPECT_EQ(len, 344);
    EXPECT_NE(ctx->fields.rand_value, 0u);  // drawn all the same
    EXPECT_NE(ctx->fields.time, 0u);
    uint8_t small[343];
    len = sizeof small;
    EXPECT_EQ(spa_generate_packet_2(ctx, 1, small, &len), SPA_ERROR_SPACE_NOT_ENOUGH);
    EXPECT_EQ(len, 344);
    spa_destroy_2(ctx);

    ASSERT_EQ(spa_new_with_data(&ctx, "u", "p", "d", 0, 1, "", "1.2.3.4", 6, "k", 1), 0);
    uint8_t v1[243];
    len = sizeof v1;
    EXPECT_EQ(spa_generate_packet(ctx, v1, &len), SPA_ERROR_SPACE_NOT_ENOUGH);
    EXPECT_EQ(len, 244);
    spa_destroy(ctx);
}

struct fill_case {
    const char* name;
    bool v2;
    const char* devid;
    const char* address;
    const char* destip;
    const char* secret;
    int expected;
};

TEST(SpaPacket, FillingRefusesBadArguments) {
    const fill_case cases[] = {
        {"no secret in version 2", true, "d", "", "1.2.3.4", nullptr, SPA_ERROR_NO_SECRET},
        {"no secret in version 1", false, "d", "", "1.2.3.4", nullptr, 0},
        {"empty secret passes", true, "d", "", "1.2.3.4", "", 0},
        {"no device id", true, "", "", "1.2.3.4", "k", SPA_ERROR_NO_DEVICE_ID},
        {"no destination", true, "d", "", "", "k", SPA_ERROR_NO_DESTINATION},
        {"mapped IPv6 text is parsed as IPv4", true, "d", "", "::ffff:10.0.0.1", "k", SPA_ERROR_BAD_ADDRESS},
        {"bad address", true, "d", "300.1.1.1", "1.2.3.4", "k", SPA_ERROR_BAD_ADDRESS},
        {"families differ v2", true, "d", "fe80::1", "10.0.0.1", "k", SPA_ERROR_FAMILY_MISMATCH},
        {"families differ v1", false, "d", "fe80::1", "10.0.0.1", "k", SPA_ERROR_FAMILY_MISMATCH},
        {"zero destination", true, "d", "", "0.0.0.0", "k", 0},
    };
    for (const fill_case& c : cases) {
        spa_ctx* ctx = nullptr;
        int secret_len = c.secret ? static_cast<int>(strlen(c.secret)) : 0;
        int rc = c.v2 ? spa_new_with_data_2(&ctx, "u", "p", c.devid, 0, 1, c.address, c.destip, 6,
                                            c.secret, secret_len)
                      : spa_new_with_data(&ctx, "u", "p", c.devid, 0, 1, c.address, c.destip, 6,
                                          c.secret, secret_len);
        EXPECT_EQ(rc, c.expected) << c.name;
        EXPECT_EQ(ctx == nullptr, rc != 0) << c.name;
        spa_destroy(ctx);
    }
}

TEST(SpaPacket, LongSecretIsCutTo31) {
    const char* secret = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    built b = build_v2("u", "p", secret, "", "1.2.3.4", 1);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(std::string(b.ctx.secret), std::string(secret).substr(0, 31));
    EXPECT_EQ(sm4(false, "0123456789abcdef", b.packet.substr(16)).size(), 312u);
}

TEST(SpaPacket, SessionEncryptionRoundTrip) {
    char key[32] = "gateway-key";
    spa_sess_value v{0x0102, 0xA1B2C3D4u, 0x0102030405060708ull};
    uint8_t enc[32];
    int len = sizeof enc;
    ASSERT_EQ(spa_crypt_session(1, key, enc, &len, &v), 0);
    ASSERT_EQ(len, 16);
    // The session key: the key text mixed with K3, K1, K2, K3.
    std::string k(key, 32);
    std::string mix = le(kSpaMixK3, 8) + le(kSpaMixK1, 8) + le(kSpaMixK2, 8) + le(kSpaMixK3, 8);
    for (size_t i = 0; i < 32; ++i) k[i] = static_cast<char>(k[i] ^ mix[i]);
    std::string plain = sm4(false, k.substr(0, 16), std::string(reinterpret_cast<char*>(enc), 16));
    EXPECT_EQ(plain, le(0x0102, 2) + le(0xA1B2C3D4u, 4) + le(0x0102030405060708ull, 8));
    spa_sess_value back{};
    EXPECT_EQ(spa_crypt_session(0, key, enc, &len, &back), 0);
    EXPECT_EQ(+back.rand_value, 0xA1B2C3D4u);
    EXPECT_EQ(+back.sess_value, 0x0102030405060708ull);
    // A wrong key fails instead of handing back garbage.
    char other[32] = "another-key";
    EXPECT_NE(spa_crypt_session(0, other, enc, &len, &back), 0);
}

TEST(SpaPacket, CryptCapacity) {
    uint8_t key[16] = {1};
    uint8_t in[20] = {0};
    uint8_t out[32];
    int len = 31;
    EXPECT_EQ(do_crypt2(in, 20, out, &len, 1, key), -1);
    EXPECT_EQ(len, 32);
    len = 32;
    EXPECT_EQ(do_crypt2(in, 20, out, &len, 1, key), 0);
    EXPECT_EQ(do_crypt2(in, 0, out, &len, 1, key), -1);
}

}  // namespace
