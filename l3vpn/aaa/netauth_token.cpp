// The net-auth token of the last login: into the session thread's buffer and
// into the state file "netauth_token" that the bridge reads whole.
#include <string.h>
#include <sys/stat.h>

#include "aaa_internal.h"
#include "platform/paths.h"
#include "vpn_util.h"

namespace {

constexpr mode_t kTokenFileMode = 0600;

}  // namespace

extern "C" {

void set_netauth_token(const char* text, char* dst, int dst_size) {
    if (text == nullptr || text[0] == '\0' || dst == nullptr || dst_size < 1)
        return;
    size_t n = strlen(text);
    if (n > static_cast<size_t>(dst_size) - 1)
        n = static_cast<size_t>(dst_size) - 1;
    memcpy(dst, text, n);
}

int save_netauth_token(const char* text) {
    // An empty token would wipe the token of a login the bridge still uses.
    if (text == nullptr || text[0] == '\0')
        return 0;
    // Readable by the owner only: the token is a secret.
    return replace_file_whole(tervox_state_file("netauth_token").c_str(), text, kTokenFileMode);
}

}  // extern "C"
