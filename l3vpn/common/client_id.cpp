// The client UUID and random texts.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/paths.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_util.h"

namespace {

constexpr size_t kUuidTextLen = 36;

// A version-4 UUID in upper-case text form; false when no random bytes came.
bool random_uuid_text(char out[kUuidTextLen + 1]) {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return false;
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    snprintf(out, kUuidTextLen + 1,
             "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    return true;
}

void fresh_uuid_into(char* buf) {
    char text[kUuidTextLen + 1];
    if (!random_uuid_text(text)) {
        VPN_LOG_ERROR_("generate_uuid: no random bytes for a new uuid.\n");
        return;
    }
    memcpy(buf, text, sizeof text);
}

}  // namespace

extern "C" int generate_uuid(char* buf, size_t len) {
    if (len <= kUuidTextLen) return VPN_ERR_BUFFER_SMALL;
    memset(buf, 0, len);
    try {
        std::string path = tervox_state_file("uuid_value");
        FILE* f = fopen(path.c_str(), "r");
        if (f == nullptr) {
            VPN_LOG_ERROR_("failed to open %s.\n", path.c_str());
            fresh_uuid_into(buf);
            return 0;
        }
        VPN_LOG_INFO_("open uuid file success\n");
        char line[kUuidTextLen + 1] = "";
        bool got_line = fgets(line, sizeof line, f) != nullptr && line[0] != '\0';
        fclose(f);
        if (!got_line) {
            VPN_LOG_ERROR_("failed to get uuid value from local file.\n");
            fresh_uuid_into(buf);
            return 0;
        }
        memcpy(buf, line, strlen(line) + 1);
        VPN_LOG_INFO_("get uuid from local file success:%s. len:%d\n", buf,
                      static_cast<int>(strlen(buf)));
    } catch (...) {
        VPN_LOG_ERROR_("generate_uuid: out of memory.\n");
        fresh_uuid_into(buf);
    }
    return 0;
}

extern "C" void get_random_str(char* buf, unsigned len) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kAlphabetLen = sizeof kAlphabet - 1;
    // Bytes at or above the largest multiple of 62 are dropped, so every
    // character is equally likely.
    constexpr unsigned kAcceptBelow = 256 / kAlphabetLen * kAlphabetLen;
    if (buf == nullptr || len == 0) return;
    // These texts stand in for device and client ids: from the CSPRNG, not
    // from a generator seeded with the time that two starts in one second share.
    unsigned filled = 0;
    unsigned char pool[64];
    while (filled + 1 < len) {
        if (RAND_bytes(pool, sizeof pool) != 1) {
            VPN_LOG_ERROR_("get_random_str: no random bytes.\n");
            filled = 0;  // nothing rather than a predictable text
            break;
        }
        for (unsigned i = 0; i < sizeof pool && filled + 1 < len; ++i)
            if (pool[i] < kAcceptBelow) buf[filled++] = kAlphabet[pool[i] % kAlphabetLen];
    }
    OPENSSL_cleanse(pool, sizeof pool);
    buf[filled] = '\0';
}
