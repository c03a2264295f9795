#include "bridge_log.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "file_replace.h"
#include "platform/clock.h"
#include "rotating_file.h"

namespace qhttpd {
namespace {

std::mutex g_log_lock;
std::unique_ptr<RotatingFile> g_log_file;  // g_log_lock

std::string line_prefix(bool with_microseconds) {
    struct timeval now;
    platform_wall_time(&now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[96];
    int n = snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (with_microseconds)
        snprintf(stamp + n, sizeof stamp - n, ".%06ld", static_cast<long>(now.tv_usec));
    return std::string(stamp) + " ";
}

}  // namespace

void log_to_file(const std::string& path, int64_t max_size_mib, int64_t max_backups) {
    constexpr int64_t kMiB = 1048576;
    int64_t max_bytes = max_size_mib > INT64_MAX / kMiB ? INT64_MAX : max_size_mib * kMiB;
    auto file = std::make_unique<RotatingFile>(path, max_bytes, max_backups);
    std::lock_guard<std::mutex> hold(g_log_lock);
    g_log_file = std::move(file);
}

void log_to_stderr() {
    std::lock_guard<std::mutex> hold(g_log_lock);
    g_log_file.reset();
}

void log_message(std::string_view message) {
    std::lock_guard<std::mutex> hold(g_log_lock);
    std::string line = line_prefix(g_log_file != nullptr);
    line.append(message);
    if (line.empty() || line.back() != '\n')
        line.push_back('\n');
    if (g_log_file)
        g_log_file->write(line);  // a lost line is simply not written
    else
        write_all(STDERR_FILENO, line);
}

void print_stdout(std::string_view text) {
    std::lock_guard<std::mutex> hold(g_log_lock);
    write_all(STDOUT_FILENO, text);
}

}  // namespace qhttpd
