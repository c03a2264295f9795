// The tunnel device calls: xtun_* over the device dispatch, and the utun form
// over the platform's tun device.
#include <errno.h>
#include <string.h>

#include "platform/tun_device.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_xtun.h"

namespace {

// The name buffer of the device calls holds an interface name and its NUL.
constexpr size_t kTunNameSize = 16;

}  // namespace

extern "C" {

int is_use_utun(void) { return 1; }

int utun_open(char* name) {
    if (name == nullptr) {
        VPN_LOG_ERROR_("utun_open: parameter is invalid\n");
        return -1;
    }
    int fd = tun_device_open(name, kTunNameSize);
    if (fd < 0) {
        VPN_LOG_ERROR_("utun_open: create socket failed, error %d\n", errno);
        return -1;
    }
    VPN_LOG_INFO_("utun_open: opened %s\n", name);
    return fd;
}

int utun_close(int fd) { return tun_device_close(fd); }

// The Linux device carries no family prefix, so the packet bytes are the
// whole read or write.
int utun_read(int fd, void* buf, int len) {
    if (buf == nullptr || len <= 0) return -1;
    return static_cast<int>(tun_device_read(fd, buf, static_cast<size_t>(len)));
}

int utun_write(int fd, const void* buf, int len) {
    if (buf == nullptr || len <= 0) return -1;
    return static_cast<int>(tun_device_write(fd, buf, static_cast<size_t>(len)));
}

// The emulated device of old Darwin releases is not built here: is_use_utun
// always answers 1.
int tun_open(char* name) { return is_use_utun() ? utun_open(name) : -1; }
int tun_close(int fd) { return is_use_utun() ? utun_close(fd) : -1; }
int tun_read(int fd, void* buf, int len) { return is_use_utun() ? utun_read(fd, buf, len) : -1; }
int tun_write(int fd, const void* buf, int len) {
    return is_use_utun() ? utun_write(fd, buf, len) : -1;
}

int xtun_open(char* name) {
    __atomic_store_n(&g_wg_running, 0, __ATOMIC_RELAXED);
    return tun_open(name);
}

int xtun_close(int fd) { return tun_close(fd); }
int xtun_read(int fd, void* buf, int len) { return tun_read(fd, buf, len); }
int xtun_write(int fd, const void* buf, int len) { return tun_write(fd, buf, len); }

}  // extern "C"
