// Password hashes and responses against the published MS-NLMP example values,
// and the primitives under them.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <time.h>

#include <string>
#include <vector>

#include "ntlm_test_util.h"
#include "platform/clock_double.h"
#include "vpn_ntlm.h"

namespace {

using namespace ntlm_test;

ntlm_challenge challenge_of(const std::vector<uint8_t>& msg) {
    ntlm_challenge c;
    EXPECT_EQ(ntlm_decode_challenge(msg.data(), msg.size(), &c), 0);
    return c;
}

TEST(NtlmHashes, PasswordHashesMatchNlmpExamples) {
    uint8_t out[16];
    ASSERT_EQ(ntlm_v1_password_hash(kPassword, kUser, kDomain, out), 0);
    EXPECT_EQ(to_hex(out, 16), "a4f49c406510bdcab6824ee7c30fd852");  // NTOWFv1
    ASSERT_EQ(ntlm_v2_password_hash(kPassword, kUser, kDomain, out), 0);
    EXPECT_EQ(to_hex(out, 16), "0c868a403bfd7a93a3001ef22ef02e3f");  // NTOWFv2
}

TEST(NtlmHashes, ResponsesMatchNlmpExamples) {
    struct response_case {
        const char* name;
        std::vector<uint8_t> challenge;
        int version;
        std::string nt;
        std::string lm;
    };
    const std::vector<uint8_t> v2_challenge = nlmp_v2_challenge();
    const std::string blob =
        "0101000000000000"
        "0000000000000000"
        "aaaaaaaaaaaaaaaa"
        "00000000" +
        to_hex(v2_challenge.data() + 68, 36) + "00000000";
    const response_case cases[] = {
        {"NTLMv1 (4.2.2)", challenge_with(0xe2028233, {}), NTLM_VERSION_1,
         "67c43011f30298a2ad35ece64f16331c44bdbed927841f94", std::string(48, '0')},
        // With extended session security the LM response carries the client
        // challenge (4.2.3).
        {"NTLMv1 with client challenge (4.2.3)", challenge_with(0xe20a8233, {}), NTLM_VERSION_1,
         "7537f803ae367128ca458204bde7caf81e97ed2683267232",
         "aaaaaaaaaaaaaaaa" + std::string(32, '0')},
        // NTProofStr of 4.2.4.2.2, then the blob; LM is always zero here.
        {"NTLMv2 (4.2.4)", v2_challenge, NTLM_VERSION_2, "68cd0ab851e51c96aabc927bebef6a1c" + blob,
         std::string(48, '0')},
    };
    ntlm_sources saved = ntlm_source_settings();
    ntlm_source_settings().rand_bytes = fixed_client_challenge;
    ntlm_source_settings().timestamp = fixed_time;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ntlm_challenge ch = challenge_of(c.challenge);
        ntlm_responses r;
        int rc = c.version == NTLM_VERSION_1
                     ? ntlm_v1_calc_response(&ch, kUser, kPassword, kDomain, &r)
                     : ntlm_v2_calc_response(&ch, kUser, kPassword, kDomain, &r);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(to_hex(r.nt), c.nt);
        EXPECT_EQ(to_hex(r.lm), c.lm);
    }
    ntlm_source_settings() = saved;
}

// Names and passwords are hashed whole, however long: nothing is cut to a
// fixed buffer on the way.
TEST(NtlmHashes, LongTextsAreHashedWhole) {
    const std::string long_password(300, 'p');
    const std::string long_user(80, 'u');
    const std::string long_domain(100, 'd');
    uint8_t whole[16];
    uint8_t cut[16];

    ASSERT_EQ(ntlm_v1_password_hash(long_password.c_str(), nullptr, nullptr, whole), 0);
    ASSERT_EQ(ntlm_v1_password_hash(long_password.substr(0, 127).c_str(), nullptr, nullptr, cut),
              0);
    EXPECT_NE(to_hex(whole, 16), to_hex(cut, 16));

    ASSERT_EQ(ntlm_v2_password_hash(kPassword, long_user.c_str(), long_domain.c_str(), whole), 0);
    // HMAC over the upper-cased user and the domain: recompute it here.
    std::vector<uint8_t> user_domain;
    for (char c : std::string(80, 'U') + long_domain) {
        user_domain.push_back(static_cast<uint8_t>(c));
        user_domain.push_back(0);
    }
    uint8_t nt_hash[16];
    ASSERT_EQ(ntlm_v1_password_hash(kPassword, nullptr, nullptr, nt_hash), 0);
    uint8_t expected[16];
    ASSERT_EQ(hmac_md5(user_domain.data(), user_domain.size(), nt_hash, 16, expected), 0);
    EXPECT_EQ(to_hex(whole, 16), to_hex(expected, 16));
}

TEST(NtlmHashes, UpperCasingFoldsEveryLetterOfTheUser) {
    uint8_t mixed[16];
    uint8_t upper[16];
    // "é" upper-cases like the ASCII letters around it.
    ASSERT_EQ(ntlm_v2_password_hash(kPassword, "us\xc3\xa9r1", kDomain, mixed), 0);
    ASSERT_EQ(ntlm_v2_password_hash(kPassword, "US\xc3\x89R1", kDomain, upper), 0);
    EXPECT_EQ(to_hex(mixed, 16), to_hex(upper, 16));
}

// UTF-16LE of a text of the Basic Multilingual Plane, decoded here by hand.
std::vector<uint8_t> utf16le_bmp(const std::string& utf8) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < utf8.size();) {
        auto b = static_cast<unsigned char>(utf8[i]);
        uint32_t cp;
        if (b < 0x80) {
            cp = b;
            i += 1;
        } else if (b < 0xE0) {
            cp = (b & 0x1Fu) << 6 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            i += 2;
        } else {
            cp = (b & 0x0Fu) << 12 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6 |
                 (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
            i += 3;
        }
        out.push_back(static_cast<uint8_t>(cp & 0xFF));
        out.push_back(static_cast<uint8_t>(cp >> 8));
    }
    return out;
}

std::vector<uint8_t> libcrypto_hmac_md5(const uint8_t* key, size_t key_len,
                                        const std::vector<uint8_t>& data) {
    std::vector<uint8_t> mac(16);
    unsigned mac_len = 0;
    EXPECT_NE(nullptr, HMAC(EVP_md5(), key, static_cast<int>(key_len), data.data(), data.size(),
                            mac.data(), &mac_len));
    return mac;
}

TEST(NtlmHashes, NonAsciiUserNamesUpperCaseAsTheDomainControllerDoes) {
    // MD4 lives in the legacy provider.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_NE(nullptr, legacy);
    struct user_case {
        const char* user;
        const char* upper;  // its simple upper-case mapping, letter by letter
    };
    const user_case cases[] = {
        {"m\xc3\xbcller", "M\xc3\x9cLLER"},                         // müller: MÜLLER
        {"stra\xc3\x9f" "e", "STRA\xc3\x9f" "E"},                  // ß has no simple mapping
        {"\xe1\xbe\x80\xce\xbb\xd1\x8f", "\xe1\xbe\x88\xce\x9b\xd0\xaf"},  // ᾀλя: ᾈΛЯ
    };
    const char* domain = "D\xc3\xb6m\xc3\xa4ne";  // Dömäne, hashed as given

    std::vector<uint8_t> password16 = utf16le_bmp(kPassword);
    uint8_t nt_hash[16];
    unsigned nt_len = 0;
    EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
    ASSERT_NE(nullptr, md4);
    ASSERT_EQ(1, EVP_Digest(password16.data(), password16.size(), nt_hash, &nt_len, md4, nullptr));
    EVP_MD_free(md4);

    ntlm_sources saved = ntlm_source_settings();
    ntlm_source_settings().rand_bytes = fixed_client_challenge;
    ntlm_source_settings().timestamp = fixed_time;
    const std::vector<uint8_t> v2_challenge = nlmp_v2_challenge();
    ntlm_challenge ch = challenge_of(v2_challenge);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        std::vector<uint8_t> user_domain = utf16le_bmp(c.upper);
        std::vector<uint8_t> domain16 = utf16le_bmp(domain);
        user_domain.insert(user_domain.end(), domain16.begin(), domain16.end());
        std::vector<uint8_t> ntowf_v2 = libcrypto_hmac_md5(nt_hash, 16, user_domain);

        uint8_t ours[16];
        ASSERT_EQ(ntlm_v2_password_hash(kPassword, c.user, domain, ours), 0);
        EXPECT_EQ(to_hex(ntowf_v2), to_hex(ours, 16));

        // NTProofStr: HMAC-MD5 under NTOWFv2 over the server challenge and the blob.
        ntlm_responses r;
        ASSERT_EQ(ntlm_v2_calc_response(&ch, c.user, kPassword, domain, &r), 0);
        std::vector<uint8_t> signed_part(kServerChallenge, kServerChallenge + 8);
        signed_part.insert(signed_part.end(), r.nt.begin() + 16, r.nt.end());
        std::vector<uint8_t> proof = libcrypto_hmac_md5(ntowf_v2.data(), 16, signed_part);
        EXPECT_EQ(to_hex(proof), to_hex(r.nt.data(), 16));
    }
    ntlm_source_settings() = saved;
    OSSL_PROVIDER_unload(base);
    OSSL_PROVIDER_unload(legacy);
}

TEST(NtlmHashes, IllFormedUtf8IsRefused) {
    uint8_t out[16];
    EXPECT_EQ(ntlm_v1_password_hash("pa\xc0\x80ss", nullptr, nullptr, out), 1);
    EXPECT_EQ(ntlm_v2_password_hash(kPassword, "us\xff", kDomain, out), 1);
}

TEST(NtlmHashes, Primitives) {
    // RFC 2202 test case 2.
    const std::string data = "what do ya want for nothing?";
    const std::string key = "Jefe";
    uint8_t mac[16];
    ASSERT_EQ(hmac_md5(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                       reinterpret_cast<const uint8_t*>(key.data()), key.size(), mac),
              0);
    EXPECT_EQ(to_hex(mac, 16), "750c783e6ab0b503eaa86e310a5db738");

    // Seven bytes spread over eight, seven bits each, the lowest bit making
    // the parity odd.
    struct spread_case {
        uint8_t in[7];
        const char* out;
    };
    const spread_case spreads[] = {
        {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde}, "131a15ce89d5f2bc"},
        {{0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff}, "fe803ee00ef802fe"},
    };
    for (const auto& c : spreads) {
        uint8_t key8[8];
        create_des_keys(c.in, key8);
        EXPECT_EQ(to_hex(key8, 8), c.out);
    }

    // 100-nanosecond units since 1601-01-01.
    uint64_t before = static_cast<uint64_t>(time(nullptr));
    uint64_t stamp = gettimestamp();
    EXPECT_GE(stamp / 10000000ULL - 11644473600ULL, before);
    EXPECT_LE(stamp / 10000000ULL - 11644473600ULL, before + 1);
    clock_double clock;
    clock.wall_at(1712174709);
    EXPECT_EQ(gettimestamp(), (1712174709ULL + 11644473600ULL) * 10000000ULL);
}

}  // namespace
