// libquil's set-up, version, messages and log.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/clock.h"
#include "platform/lock.h"
#include "quil_internal.h"

namespace {

// Keeps the library's process-wide state behind one mutex and hands it out by copy, so callers do
// not hold the lock while they use it. quil_set_transport has to come before quil_global_init if
// the transport's init slot is to run there. Init then sets the flag that the object constructors
// check and the path that log_line reads. log_line takes the mutex itself, so init and cleanup
// call it while they do not hold the lock. Cleanup ends the logging but leaves the flag and the
// transport in place.
struct global_state {
    platform_mutex mutex;
    bool initialised = false;  // guarded by mutex; set by the first set-up for good
    std::string log_path;      // guarded by mutex
    quil_transport transport{};  // guarded by mutex; all null until the caller gives one
};

global_state& state() {
    static global_state s;
    return s;
}

}  // namespace

namespace quil {

bool initialised() {
    platform_guard hold(state().mutex);
    return state().initialised;
}

quil_transport transport() {
    platform_guard hold(state().mutex);
    return state().transport;
}

void log_line(const char* format, ...) {
    std::string path;
    {
        // The path is copied under the lock so that the formatting and file work below run without
        // it. An empty path means that logging is off.
        platform_guard hold(state().mutex);
        path = state().log_path;
    }
    if (path.empty())
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Opened afresh for each line. O_APPEND puts the write at the current end of the file even
    // with several writers, and O_NOFOLLOW refuses a symbolic link as the last part of the path.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    char stamp[32];
    time_t now = platform_wall_s();
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_now);
    std::string line = std::string(stamp) + " quil: " + text + "\n";
    // The finished line goes out in a single write to keep it together. A failed write is dropped,
    // so logging does not make its caller fail.
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

void wipe(std::string& s) {
    // A plain memset before the clear could be optimised away; OPENSSL_cleanse is not.
    if (!s.empty())
        OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

}  // namespace quil

extern "C" {

void quil_set_transport(const quil_transport* transport) {
    platform_guard hold(state().mutex);
    // The table is copied, so the caller's struct need not outlive the call. Null puts back the
    // table of null slots.
    state().transport = transport != nullptr ? *transport : quil_transport{};
}

int quil_global_init(const quil_global_config* config) {
    if (config == nullptr)
        return QUIL_ERR_ARGUMENT;
    // The TLS library and the GM engine once per process.
    void (*tls_init)(void) = quil::transport().init;
    // Runs before the lock is taken, so the transport's init may call functions here that need the
    // mutex.
    if (tls_init != nullptr)
        tls_init();
    {
        platform_guard hold(state().mutex);
        state().initialised = true;
        state().log_path = config->log_path != nullptr ? config->log_path : "";
    }
    quil::log_line("global init, version %s", quil_version());
    return QUIL_OK;
}

const char* quil_version(void) {
    return "quil 1.0.0";
}

const char* quil_strerror(int code) {
    switch (code) {
        case QUIL_OK:
            return "success";
        case QUIL_ERR_ARGUMENT:
            return "invalid argument";
        case QUIL_ERR_SOCKET_NOT_READY:
            return "socket not ready";
        case QUIL_ERR_FILE_NOT_READY:
            return "file not ready";
        case QUIL_ERR_NO_MEMORY:
            return "out of memory";
        case QUIL_ERR_CONNECT:
            return "connect failed";
        case QUIL_ERR_HANDSHAKE:
            return "TLS handshake failed";
        case QUIL_ERR_CLOSED:
            return "connection closed by the peer";
        case QUIL_ERR_IO:
            return "network input or output failed";
        case QUIL_ERR_NOT_CONNECTED:
            return "channel not connected";
        case QUIL_ERR_NOT_INITIALISED:
            return "library not initialised";
        case QUIL_ERR_STORE:
            return "store file cannot be read or written";
        case QUIL_ERR_STORE_FORMAT:
            return "store file is damaged";
        case QUIL_ERR_NOT_REGISTERED:
            return "device not registered";
        case QUIL_ERR_REGISTER_REFUSED:
            return "registration code missing";
        case QUIL_ERR_CERT_MISSING:
            return "certificate not present";
        case QUIL_ERR_CERT_BUNDLE:
            return "certificate bundle missing or unreadable";
        case QUIL_ERR_CERT_PIN:
            return "PIN does not open the certificate";
        case QUIL_ERR_CERT_EXPIRED:
            return "certificate expired";
        default:
            return "unknown error";
    }
}

void quil_global_cleanup(void) {
    // Written first, while the path is still set and the mutex is free.
    quil::log_line("global cleanup");
    // The caller releases an object (and with it the library) before it makes
    // the next one with another protocol: the TLS library stays set up.
    platform_guard hold(state().mutex);
    state().log_path.clear();
}

}  // extern "C"
