#include "rotating_file.h"

#include "file_replace.h"
#include "platform/clock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace qhttpd {
namespace {

constexpr std::string_view kBackupTimeForm = "YYYY-MM-DDThh-mm-ss.mmm";

struct name_parts {
    std::string dir;
    std::string prefix;  // base name without extension, then "-"
    std::string ext;     // from the last '.' of the base name
};

name_parts split_name(const std::string& path) {
    name_parts parts;
    size_t slash = path.rfind('/');
    parts.dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot == std::string::npos) {
        parts.prefix = base + "-";
    } else {
        parts.prefix = base.substr(0, dot) + "-";
        parts.ext = base.substr(dot);
    }
    return parts;
}

bool is_backup_time(std::string_view text) {
    if (text.size() != kBackupTimeForm.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char form = kBackupTimeForm[i];
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (form == '-' || form == 'T' || form == '.') {
            if (text[i] != form)
                return false;
        } else if (!digit) {
            return false;
        }
    }
    return true;
}

int64_t now_unix_ms() {
    struct timeval now;
    platform_wall_time(&now);
    return int64_t{now.tv_sec} * 1000 + now.tv_usec / 1000;
}

}  // namespace

RotatingFile::RotatingFile(std::string path, int64_t max_size_bytes, int64_t max_backups)
    : path_(std::move(path)), max_size_bytes_(max_size_bytes), max_backups_(max_backups) {}

RotatingFile::~RotatingFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string RotatingFile::backup_name(const std::string& path, int64_t unix_ms) {
    name_parts parts = split_name(path);
    time_t seconds = static_cast<time_t>(unix_ms / 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char stamp[80];
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
             static_cast<int>(unix_ms % 1000));
    return parts.dir + "/" + parts.prefix + stamp + parts.ext;
}

bool RotatingFile::write(std::string_view data) {
    std::lock_guard<std::mutex> hold(lock_);
    const int64_t len = static_cast<int64_t>(data.size());
    if (len > max_size_bytes_)
        return false;
    if (fd_ < 0) {
        if (!open_existing_or_new(data.size()))
            return false;
    } else if (size_ + len > max_size_bytes_) {
        if (!rotate())
            return false;
    }
    if (!write_all(fd_, data))
        return false;
    size_ += len;
    return true;
}

bool RotatingFile::open_existing_or_new(size_t write_len) {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0)
        return open_new();
    if (st.st_size + static_cast<int64_t>(write_len) > max_size_bytes_)
        return rotate();
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return open_new();
    fd_ = fd;
    size_ = st.st_size;
    return true;
}

bool RotatingFile::open_new() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path(path_).parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        std::filesystem::permissions(dir, static_cast<std::filesystem::perms>(0755), ec);
    }
    mode_t mode = 0600;
    struct stat st;
    if (stat(path_.c_str(), &st) == 0) {
        // A rotation keeps the mode the old file had.
        mode = st.st_mode & 07777;
        int64_t stamp = now_unix_ms();
        std::string backup = backup_name(path_, stamp);
        // Two rotations within one millisecond must not overwrite a backup.
        while (access(backup.c_str(), F_OK) == 0)
            backup = backup_name(path_, ++stamp);
        if (rename(path_.c_str(), backup.c_str()) != 0)
            return false;
    }
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    fchmod(fd, mode);
    fd_ = fd;
    size_ = 0;
    return true;
}

bool RotatingFile::rotate() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!open_new())
        return false;
    remove_old_backups();
    return true;
}

void RotatingFile::remove_old_backups() {
    name_parts parts = split_name(path_);
    std::vector<std::string> backups;
    if (DIR* dir = opendir(parts.dir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name.size() < parts.prefix.size() + parts.ext.size() ||
                !name.starts_with(parts.prefix) || !name.ends_with(parts.ext))
                continue;
            std::string_view stamp = name.substr(
                parts.prefix.size(), name.size() - parts.prefix.size() - parts.ext.size());
            if (is_backup_time(stamp))
                backups.emplace_back(name);
        }
        closedir(dir);
    }
    if (static_cast<int64_t>(backups.size()) <= std::max<int64_t>(max_backups_, 0))
        return;
    // The stamp has a fixed width, so names sort by time; newest first.
    std::sort(backups.begin(), backups.end(), std::greater<>());
    for (size_t i = static_cast<size_t>(std::max<int64_t>(max_backups_, 0)); i < backups.size();
         ++i)
        unlink((parts.dir + "/" + backups[i]).c_str());
}

}  // namespace qhttpd
