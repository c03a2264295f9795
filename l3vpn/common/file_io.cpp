// One-line file writers, the value files of the state folder and plain
// descriptor calls.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/paths.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_util.h"

extern "C" int write_text_file(const char* path, const char* mode, const char* text) {
    FILE* f = fopen(path, mode);
    if (f == nullptr) {
        VPN_LOG_WARNING_("failed to open %s.\n", path);
        return -1;
    }
    size_t len = strlen(text);
    size_t written = fwrite(text, 1, len, f);
    if (fclose(f) != 0) written = 0;  // buffered bytes that never reached the file
    if (written != len) {
        VPN_LOG_INFO_("failed to write %s :%u, strlen(value) :%d\n", path,
                      static_cast<unsigned>(written), static_cast<int>(len));
    }
    return 0;
}

namespace {

constexpr size_t kValuePathMax = 260;

// Value names come from gateway data in places: keep them to one file of the
// state folder.
bool is_plain_file_name(const char* name) {
    return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr &&
           strstr(name, "..") == nullptr;
}

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int replace_file_whole(const char* path, const char* text, unsigned mode) {
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        VPN_LOG_WARNING_("failed to open %s.", path);
        return -1;
    }
    bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, text, strlen(text));
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), path) != 0) ok = false;
    if (!ok) {
        unlink(temp.c_str());
        VPN_LOG_WARNING_("failed to write %s.", path);
        return -1;
    }
    return 0;
}

extern "C" void SaveZeroTrustInfo(const char* name, char* value) {
    if (!is_plain_file_name(name)) {
        VPN_LOG_WARNING_("SaveZeroTrustInfo: refused value name [%s].", name ? name : "");
        return;
    }
    char path[kValuePathMax];
    try {
        std::string dir = tervox_path(kTervoxStateDir);
        int n = snprintf(path, sizeof path, "%s/%s", dir.c_str(), name);
        // A cut path would name another file.
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            VPN_LOG_WARNING_("failed to open %s.", path);
            return;
        }
    } catch (...) {
        VPN_LOG_ERROR_("SaveZeroTrustInfo: out of memory.");
        return;
    }
    if (value == nullptr || value[0] == '\0') {
        VPN_LOG_WARNING_("SaveZeroTrustInfo input null.");
        return;
    }
    write_text_file(path, "w+", value);
}

extern "C" int save_message_to_maclinux(const char* path, const char* text) {
    return write_text_file(path, "a", text);
}

extern "C" int delete_message_from_maclinux(const char* path) {
    // O_RDWR without O_CREAT: a missing file stays missing. O_NOFOLLOW: the
    // state folder holds secrets, and a planted link must not empty another
    // file. O_NONBLOCK keeps a FIFO from hanging us.
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    int truncated = ftruncate(fd, 0);
    int closed = close(fd);
    return truncated != 0 ? -1 : closed;
}

extern "C" int pipe_read(int fd, void* buf, size_t len) {
    return static_cast<int>(read(fd, buf, len));
}

extern "C" int pipe_write(int fd, const void* buf, size_t len) {
    return static_cast<int>(write(fd, buf, len));
}

extern "C" unsigned sleep_sec(unsigned s) { return sleep(s); }
