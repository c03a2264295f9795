// Reading the sealing key from the installation's key file.
#include "seal_key.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "password_seal.h"
#include "platform/paths.h"
#include "platform/private_file.h"

namespace {

constexpr size_t kHalfLen = kSealKeyLen / 2;
constexpr size_t kHexLen = kSealKeyLen * 2;

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool hex_to_bytes(const unsigned char* hex, size_t out_len, unsigned char* out) {
    for (size_t i = 0; i < out_len; ++i) {
        int hi = hex_value(hex[2 * i]);
        int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

SealKey::~SealKey() {
    mbedtls_platform_zeroize(key_, sizeof key_);
}

bool SealKey::Load() {
    // One byte more than the longest valid file, to see a longer one.
    unsigned char text[kHexLen + 2];
    unsigned char low_half[kHalfLen];
    unsigned char high_half[kHalfLen];
    ssize_t len = read_private_file(tervox_path(kSealKeyFile), text, sizeof text);
    bool ok = (len == static_cast<ssize_t>(kHexLen) ||
               (len == static_cast<ssize_t>(kHexLen + 1) && text[kHexLen] == '\n')) &&
              hex_to_bytes(text, kHalfLen, low_half) &&
              hex_to_bytes(text + kHexLen / 2, kHalfLen, high_half);
    if (ok) {
        // The whole key exists only from here until this object goes away.
        memcpy(key_, low_half, kHalfLen);
        memcpy(key_ + kHalfLen, high_half, kHalfLen);
    }
    mbedtls_platform_zeroize(text, sizeof text);
    mbedtls_platform_zeroize(low_half, sizeof low_half);
    mbedtls_platform_zeroize(high_half, sizeof high_half);
    return ok;
}
