// Password hashes and the NTLMv1 and NTLMv2 responses to a challenge.
#include <openssl/crypto.h>
#include <string.h>

#include <string>
#include <vector>

#include "ntlm_internal.h"
#include "vpn_c_boundary.h"
#include "vpn_ntlm.h"
#include "wire_io.h"

namespace {

constexpr size_t kHashLen = 16;
constexpr size_t kChallengeLen = 8;
constexpr size_t kDeslKeyLen = 21;
constexpr size_t kV1ResponseLen = 24;
// 01 01, six zero bytes, time stamp, client challenge, four zero bytes; the
// target information and four more zero bytes follow.
constexpr size_t kBlobFixedLen = 28;
constexpr size_t kBlobTrailerLen = 4;

// Clears a key or hash when it goes out of scope.
struct wiped_hash {
    uint8_t bytes[kHashLen] = {0};
    ~wiped_hash() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

extern "C" int ntlm_v1_password_hash(const char* password, const char* user, const char* domain,
                                     uint8_t out[16]) {
    return c_boundary(__func__, 1, [&]() -> int {
        (void)user;
        (void)domain;
        std::vector<uint8_t> wide;
        bool ok = utf16le_of(text_or_empty(password), &wide) &&
                  ntlm_digest("MD4", wide.data(), wide.size(), out);
        OPENSSL_cleanse(wide.data(), wide.size());
        return ok ? 0 : 1;
    });
}

// HMAC-MD5 under the NT hash over UTF-16LE of the upper-cased user followed by
// the domain as given, both whole.
extern "C" int ntlm_v2_password_hash(const char* password, const char* user, const char* domain,
                                     uint8_t out[16]) {
    return c_boundary(__func__, 1, [&]() -> int {
        wiped_hash nt_hash;
        if (ntlm_v1_password_hash(password, nullptr, nullptr, nt_hash.bytes) != 0)
            return 1;
        std::vector<uint8_t> wide;
        std::vector<uint8_t> wide_domain;
        if (!utf16le_of(text_or_empty(user), &wide, true) ||
            !utf16le_of(text_or_empty(domain), &wide_domain))
            return 1;
        wide.insert(wide.end(), wide_domain.begin(), wide_domain.end());
        return hmac_md5(wide.data(), wide.size(), nt_hash.bytes, kHashLen, out);
    });
}

int ntlm_v1_calc_response(const ntlm_challenge* challenge, const char* user, const char* password,
                          const char* domain, ntlm_responses* out) {
    uint8_t client_challenge[kChallengeLen];
    if (ntlm_source_settings().rand_bytes(client_challenge, kChallengeLen) != 0)
        return 1;

    uint8_t key[kDeslKeyLen] = {0};  // the NT hash, then five zero bytes
    if (ntlm_v1_password_hash(password, user, domain, key) != 0)
        return 1;

    uint8_t data[kChallengeLen];
    out->lm.assign(kV1ResponseLen, 0);
    if ((challenge->flags & NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY) != 0) {
        uint8_t both[2 * kChallengeLen];
        memcpy(both, challenge->server_challenge, kChallengeLen);
        memcpy(both + kChallengeLen, client_challenge, kChallengeLen);
        uint8_t digest[kHashLen];
        if (!ntlm_digest("MD5", both, sizeof both, digest)) {
            OPENSSL_cleanse(key, sizeof key);
            return 1;
        }
        memcpy(data, digest, kChallengeLen);
        memcpy(out->lm.data(), client_challenge, kChallengeLen);
    } else {
        memcpy(data, challenge->server_challenge, kChallengeLen);
    }
    out->nt.assign(kV1ResponseLen, 0);
    int rc = desl(key, data, out->nt.data());
    OPENSSL_cleanse(key, sizeof key);
    return rc;
}

int ntlm_v2_calc_response(const ntlm_challenge* challenge, const char* user, const char* password,
                          const char* domain, ntlm_responses* out) {
    wiped_hash ntowf_v2;
    if (ntlm_v2_password_hash(password, user, domain, ntowf_v2.bytes) != 0)
        return 1;

    uint8_t client_challenge[kChallengeLen];
    if (ntlm_source_settings().rand_bytes(client_challenge, kChallengeLen) != 0)
        return 1;

    // The NT response is NTProofStr followed by the blob, and NTProofStr is
    // computed over the server challenge followed by the blob: lay out
    // [server challenge | blob] once, sized from the target information.
    size_t blob_len = kBlobFixedLen + challenge->target_info_len + kBlobTrailerLen;
    std::vector<uint8_t> signed_part(kChallengeLen + blob_len);
    wire_writer w(signed_part.data(), signed_part.size());
    w.bytes(challenge->server_challenge, kChallengeLen)
        .u8(1)
        .u8(1)
        .fill(0, 6)
        .u64_le(ntlm_source_settings().timestamp())
        .bytes(client_challenge, kChallengeLen)
        .fill(0, 4)
        .bytes(challenge->target_info, challenge->target_info_len)
        .fill(0, kBlobTrailerLen);
    if (!w.ok() || w.size() != signed_part.size())
        return 1;

    uint8_t proof[kHashLen];
    if (hmac_md5(signed_part.data(), signed_part.size(), ntowf_v2.bytes, kHashLen, proof) != 0)
        return 1;
    out->nt.assign(proof, proof + kHashLen);
    out->nt.insert(out->nt.end(), signed_part.begin() + kChallengeLen, signed_part.end());
    out->lm.assign(kV1ResponseLen, 0);
    return 0;
}
