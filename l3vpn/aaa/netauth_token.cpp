// The net-auth token of the last login: into the session thread's buffer and
// into the state file "netauth_token" that the bridge reads whole.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "aaa_internal.h"
#include "platform/paths.h"
#include "vpn_log.h"

namespace {

constexpr mode_t kTokenFileMode = 0600;

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Replaces `path` whole: a new file beside it, readable by the owner only,
// renamed over the old one. A link at `path` is replaced, never followed.
int replace_secret_file(const std::string& path, const char* text) {
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        VPN_LOG_WARNING_("failed to open %s.", path.c_str());
        return -1;
    }
    bool ok = fchmod(fd, kTokenFileMode) == 0 && write_all(fd, text, strlen(text));
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(temp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        unlink(temp.c_str());
        VPN_LOG_WARNING_("failed to write %s.", path.c_str());
        return -1;
    }
    return 0;
}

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
    return replace_secret_file(tervox_state_file("netauth_token"), text);
}

}  // extern "C"
