// The device id: SHA-256 over the platform UUID's 255-byte buffer, in base64,
// upper case, without '+', '=' and '/'. Computed once per process.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "osal.h"
#include "platform/platform_uuid.h"
#include "vpn_c_boundary.h"
#include "vpn_devid.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_util.h"

namespace {

// The UUID sits in a zeroed 256-byte buffer read with a limit of 255, and the
// digest covers all 255 bytes: the gateway knows the computer by that value.
constexpr int kUuidBufferLen = 256;
constexpr int kUuidLimit = 255;
constexpr int kBase64LineLen = 64;

char* devid_cache;  // set once, under cache_lock(); freed only by devid_forget_cached

mtx_t* cache_lock() {
    static static_mtx lock;
    return lock.get();
}

void copy_out(const char* id, char* out, int size) {
    if (out != nullptr && size > 0)
        strncpy(out, id, static_cast<size_t>(size));
}

// Fills the cache; false (cache still unset) when a step fails.
bool compute_devid() {
    char uuid[kUuidBufferLen] = {0};
    if (get_devid(uuid, kUuidLimit) != 0) {
        VPN_LOG_ERROR_("failed to get devid.\n");
        return false;
    }
    VPN_LOG_DEBUG_("devid original value: [%s]\n", mask_secret(uuid).text);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(uuid), kUuidLimit, digest);
    char* text = base64(digest, sizeof digest);
    if (text == nullptr) {
        VPN_LOG_WARNING_("devid base64 failed\n");
        return false;
    }
    for (char* p = text; *p; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    VPN_LOG_INFO_("devid value before: [%s]\n", mask_secret(text).text);
    delchar(text, '+');
    delchar(text, '=');
    delchar(text, '/');
    VPN_LOG_INFO_("devid value after: [%s]\n", mask_secret(text).text);
    __atomic_store_n(&devid_cache, text, __ATOMIC_RELEASE);
    return true;
}

}  // namespace

extern "C" {

int dovev_vpn_get_devid(char* out, int size) {
    return c_boundary(__func__, 1, [&]() -> int {
        // Racing first calls: the lock makes one compute and the others copy.
        mtx_guard hold(cache_lock());
        const char* cached = __atomic_load_n(&devid_cache, __ATOMIC_ACQUIRE);
        if (cached != nullptr) {
            copy_out(cached, out, size);
            VPN_LOG_DEBUG_("devid value: [%s]\n", mask_secret(cached).text);
            return 0;
        }
        if (!compute_devid())
            return 1;
        copy_out(devid_cache, out, size);
        return 0;
    });
}

void devid_forget_cached(void) {
    mtx_guard hold(cache_lock());
    free(__atomic_exchange_n(&devid_cache, nullptr, __ATOMIC_ACQ_REL));
}

int get_devid(char* out, int size) {
    return c_boundary(__func__, 0, [&]() -> int {
        if (out == nullptr || size <= 0)
            return 0;
        memset(out, 0, static_cast<size_t>(size));
        std::string uuid = platform_uuid();
        size_t n = uuid.size() < static_cast<size_t>(size) ? uuid.size()
                                                           : static_cast<size_t>(size) - 1;
        memcpy(out, uuid.data(), n);
        return 0;
    });
}

char* base64(const unsigned char* data, int length) {
    if (data == nullptr || length < 0)
        return nullptr;
    size_t plain_len = 4 * ((static_cast<size_t>(length) + 2) / 3);
    std::string plain(plain_len + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(plain.data()), data, length);
    if (n < 0 || static_cast<size_t>(n) != plain_len)
        return nullptr;
    plain.resize(plain_len);
    size_t breaks = plain_len == 0 ? 0 : (plain_len - 1) / kBase64LineLen;
    char* text = static_cast<char*>(malloc(plain_len + breaks + 1));
    if (text == nullptr)
        return nullptr;
    char* p = text;
    for (size_t i = 0; i < plain_len; ++i) {
        if (i > 0 && i % kBase64LineLen == 0)
            *p++ = '\n';
        *p++ = plain[i];
    }
    *p = '\0';
    return text;
}

}  // extern "C"
