// The hashes, the cipher and the random bytes of NTLM, from the TLS library.
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <time.h>

#include <memory>

#include "gm/ossl_ptr.h"
#include "ntlm_internal.h"
#include "platform/clock.h"
#include "vpn_ntlm.h"

namespace {

constexpr uint64_t kUnixEpochAsWindowsTime = 116444736000000000ULL;
constexpr uint64_t kWindowsTicksPerSecond = 10000000ULL;
constexpr size_t kDesBlock = 8;
constexpr size_t kDesKeyBytes = 7;

// MD4 and DES live in the legacy provider. The TLS start-up loads it beside
// the default one; a process that never ran it (tools, tests) loads both here,
// once. Loading one provider by hand stops the automatic default, hence both.
OSSL_PROVIDER* g_default_provider = nullptr;
OSSL_PROVIDER* g_legacy_provider = nullptr;

// Unloaded at exit, before the TLS library's own clean-up runs.
void unload_providers() {
    if (g_legacy_provider != nullptr)
        OSSL_PROVIDER_unload(g_legacy_provider);
    if (g_default_provider != nullptr)
        OSSL_PROVIDER_unload(g_default_provider);
}

void load_providers_once() {
    static const bool loaded = [] {
        g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
        g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
        atexit(unload_providers);
        return true;
    }();
    (void)loaded;
}

// An algorithm by name; the providers are loaded when the first try fails.
template <typename Ptr, typename Fetch>
Ptr fetch(Fetch fetch_fn, const char* name) {
    Ptr algorithm(fetch_fn(nullptr, name, nullptr));
    if (!algorithm) {
        load_providers_once();
        algorithm.reset(fetch_fn(nullptr, name, nullptr));
    }
    return algorithm;
}

bool des_encrypt_block(const uint8_t key7[kDesKeyBytes], const uint8_t data[kDesBlock],
                       uint8_t out[kDesBlock]) {
    EvpCipherPtr des = fetch<EvpCipherPtr>(EVP_CIPHER_fetch, "DES-ECB");
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!des || !ctx)
        return false;
    uint8_t key[kDesBlock];
    create_des_keys(key7, key);
    int n = 0;
    bool ok = EVP_EncryptInit_ex2(ctx.get(), des.get(), key, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_EncryptUpdate(ctx.get(), out, &n, data, kDesBlock) == 1 && n == kDesBlock;
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

uint8_t with_odd_parity(uint8_t b) {
    b &= 0xFE;
    return __builtin_parity(b) ? b : static_cast<uint8_t>(b | 1);
}

}  // namespace

bool ntlm_digest(const char* name, const void* data, size_t len, uint8_t out[16]) {
    EvpMdPtr md = fetch<EvpMdPtr>(EVP_MD_fetch, name);
    if (!md || EVP_MD_get_size(md.get()) != 16)
        return false;
    unsigned int out_len = 0;
    return EVP_Digest(data, len, out, &out_len, md.get(), nullptr) == 1 && out_len == 16;
}

extern "C" int hmac_md5(const uint8_t* data, size_t len, const uint8_t* key, size_t key_len,
                        uint8_t out[16]) {
    auto mac = [&] {
        size_t out_len = 0;
        return EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key, key_len, data, len, out, 16,
                         &out_len) != nullptr &&
               out_len == 16;
    };
    if (mac())
        return 0;
    load_providers_once();
    return mac() ? 0 : 1;
}

// Key bytes 0-6, 7-13 and 14-20, each spread into a DES key, encrypt the same
// block; the three results are joined.
extern "C" int desl(const uint8_t key[21], const uint8_t data[8], uint8_t out[24]) {
    for (size_t i = 0; i < 3; ++i)
        if (!des_encrypt_block(key + i * kDesKeyBytes, data, out + i * kDesBlock))
            return 1;
    return 0;
}

// Seven key bits to each byte's upper seven; the lowest bit makes the parity odd.
extern "C" void create_des_keys(const uint8_t in[7], uint8_t out[8]) {
    out[0] = in[0];
    for (int i = 1; i < 7; ++i)
        out[i] = static_cast<uint8_t>((in[i - 1] << (8 - i)) | (in[i] >> i));
    out[7] = static_cast<uint8_t>(in[6] << 1);
    for (int i = 0; i < 8; ++i)
        out[i] = with_odd_parity(out[i]);
}

extern "C" int generate_rand_bytes(uint8_t* buf, int count) {
    if (count <= 0)
        return count == 0 ? 0 : 1;
    if (RAND_bytes(buf, count) == 1)
        return 0;
    return RAND_priv_bytes(buf, count) == 1 ? 0 : 1;
}

extern "C" uint64_t gettimestamp(void) {
    return static_cast<uint64_t>(platform_wall_s()) * kWindowsTicksPerSecond + kUnixEpochAsWindowsTime;
}
