// The SDK logger: one line per call, built on the caller's stack, handed to
// the sinks the application chose (file, standard output, syslog, callback).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/clock.h"
#include "vpn_log.h"

extern "C" {
int dovev_vpn_log_level_ = VPN_LOG_INFO;
unsigned int log_flags = 0;
int log_fd = -1;
vpn_log_cb vpn_log_callback = nullptr;
char g_chProcessName[128] = "";
unsigned char debug_flags = 0x80;
}

namespace {

constexpr size_t kLineBuffer = 8192;

std::atomic<bool> g_process_name_known{false};
// A lock of the system's: the thread layer sits above the logger.
pthread_mutex_t g_process_name_lock = PTHREAD_MUTEX_INITIALIZER;

const char* level_tag(int level) {
    switch (level) {
        case VPN_LOG_ERROR: return "(ERROR): ";
        case VPN_LOG_WARNING: return "(WARNING): ";
        case VPN_LOG_DEBUG: return "(DEBUG): ";
        default: return "(INFO): ";
    }
}

// Appends a formatted piece of at most `bound` characters; returns the new length.
__attribute__((format(printf, 4, 5))) size_t append_piece(char* line, size_t len, size_t bound,
                                                          const char* format, ...) {
    char piece[160];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(piece, bound + 1 < sizeof piece ? bound + 1 : sizeof piece, format, ap);
    va_end(ap);
    if (n <= 0) return len;
    size_t piece_len = strlen(piece);
    if (len + piece_len >= kLineBuffer) piece_len = kLineBuffer - 1 - len;
    memcpy(line + len, piece, piece_len);
    line[len + piece_len] = '\0';
    return len + piece_len;
}

// The process name is read once it can be known; until then every line tries again.
const char* process_name() {
    if (!g_process_name_known.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&g_process_name_lock);
        if (g_chProcessName[0] == '\0') get_process_name(g_chProcessName, sizeof g_chProcessName);
        if (g_chProcessName[0] != '\0') g_process_name_known.store(true, std::memory_order_release);
        pthread_mutex_unlock(&g_process_name_lock);
    }
    return g_chProcessName;
}

}  // namespace

extern "C" void dovev_vpn_logprint(int level, const char* file, unsigned line_no,
                                   const char* format, ...) {
    if (level < vpn_log_level()) return;

    char line[kLineBuffer];
    size_t len = 0;
    line[0] = '\0';

    if (log_flags & VPN_LOG_OPT_TIME) {
        struct timeval tv;
        struct tm local;
        if (platform_wall_time(&tv) != 0 || localtime_r(&tv.tv_sec, &local) == nullptr) return;
        char date[129];
        if (strftime(date, sizeof date, "%F %T", &local) == 0) return;
        len = append_piece(line, len, 128, "%s", date);
        len = append_piece(line, len, 128, ".%ld ", static_cast<long>(tv.tv_usec / 1000));
    }
    len = append_piece(line, len, 32, "%-9s", level_tag(level));
    // gettid, not thrd_current_tid: the thread layer's library logs through here.
    len = append_piece(line, len, 64, "P-%u, T-%u ", static_cast<unsigned>(getpid()),
                       static_cast<unsigned>(gettid()));
    len = append_piece(line, len, 128, "%s:%u ", file != nullptr ? file : "", line_no);
    len = append_piece(line, len, 128, "<%s> ", process_name());

    // The message gets what is left minus 3 bytes, so the line with its line
    // feed never exceeds VPN_LOG_LINE_MAX characters.
    size_t room = kLineBuffer - len - 3;
    va_list ap;
    va_start(ap, format);
    int wanted = vsnprintf(line + len, room, format, ap);
    va_end(ap);
    if (wanted <= 0) {
        printf("logprint: vsnprintf return %d, error %d\n", wanted, errno);
        return;
    }
    len += static_cast<size_t>(wanted) < room - 1 ? static_cast<size_t>(wanted) : room - 1;
    if (line[len - 1] != '\n') {
        line[len++] = '\n';
        line[len] = '\0';
    }

    if ((log_flags & VPN_LOG_OPT_FILE) && log_fd != -1) {
        ssize_t ignored = write(log_fd, line, len);
        (void)ignored;
    }
    if (log_flags & VPN_LOG_OPT_STDOUT) {
        printf("%s", line);
        fflush(stdout);
    }
    if (log_flags & VPN_LOG_OPT_SYSLOG) syslog(LOG_ALERT, "%s", line);
    // Read once: the application may clear the callback while this line is
    // on its way.
    vpn_log_cb callback = __atomic_load_n(&vpn_log_callback, __ATOMIC_ACQUIRE);
    if (callback != nullptr) callback(level, line);
}

extern "C" void dovev_vpn_set_log_opt(int opt, void* arg) {
    log_flags |= static_cast<unsigned>(opt);
    if ((opt & VPN_LOG_OPT_FD) && arg != nullptr) {
        if (log_fd != -1) close(log_fd);
        log_fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
        return;
    }
    if (opt & VPN_LOG_OPT_FILE) {
        if (log_fd != -1) close(log_fd);
        log_fd = -1;
        if (arg != nullptr) {
            log_fd = open(static_cast<const char*>(arg), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                          0666);
        }
        if (log_fd == -1) VPN_LOG_INFO_("dovev_vpn_set_log_opt, failed to open log file\n");
    }
}

extern "C" void set_log_level(int level) {
    __atomic_store_n(&dovev_vpn_log_level_, level, __ATOMIC_RELAXED);
}

extern "C" unsigned char set_lwip_log_flags(unsigned char flags) {
    debug_flags = flags;
    return debug_flags;
}

extern "C" unsigned char dovev_vpn_set_log_level(int level, int flags) {
    set_log_level(level);
    return set_lwip_log_flags(static_cast<unsigned char>(flags & 0xff));
}

extern "C" void dovev_vpn_set_log_callback(vpn_log_cb cb) {
    __atomic_store_n(&vpn_log_callback, cb, __ATOMIC_RELEASE);
}

extern "C" int get_process_name(char* buf, unsigned size) {
    char path[512];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return -1;
    path[n] = '\0';
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) return -1;
    const char* name = slash + 1;
    if (buf != nullptr && size > 0) snprintf(buf, size, "%s", name);
    return static_cast<int>(strlen(name));
}
