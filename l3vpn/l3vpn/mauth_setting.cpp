// The mobile-authentication application secret: an installation setting,
// never built in and never logged.
#include <openssl/crypto.h>
#include <string.h>

#include "platform/paths.h"
#include "platform/private_file.h"
#include "vpn_session_engine.h"

namespace {

// Reads one text setting from a file into the caller's buffer and accepts it only if it is
// non-empty, fits, and consists of base64 characters. The buffer is zeroed before anything can
// fail, so a 0 return leaves an empty string in it.
constexpr char kSecretFile[] = "/usr/local/Tervox/mauth_app_secret";

bool is_base64_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/' || c == '=';
}

}  // namespace

// Returns 1 with the secret in out, or 0.
extern "C" int mauth_app_secret(char* out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    memset(out, 0, size);
    unsigned char text[1024];
    ssize_t len = -1;
    // An exception must not leave an extern "C" function, so a throw counts as a failed read.
    try {
        len = read_private_file(tervox_path(kSecretFile), text, sizeof text);
    } catch (...) {
        len = -1;
    }
    // Only one newline is dropped; a "\r\n" ending leaves the '\r', which fails the character
    // test.
    if (len > 0 && text[len - 1] == '\n') --len;
    // Strictly less keeps the terminator: 64 characters need a size of at least 65.
    bool ok = len > 0 && static_cast<size_t>(len) < size;
    for (ssize_t i = 0; ok && i < len; ++i) ok = is_base64_char(text[i]);
    if (ok) memcpy(out, text, static_cast<size_t>(len));
    // Runs for accepted and refused content alike; a plain memset of a dying buffer could be
    // optimized away.
    OPENSSL_cleanse(text, sizeof text);
    return ok ? 1 : 0;
}
