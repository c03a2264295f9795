// The diagnose report file.
#include "diagnose_report.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/paths.h"
#include "profile.h"

// Stays empty until diagnoseInit has run; open_report refuses an empty path, so no section can be
// written before that.
char g_diagnose_file[256] = {};
spa_para g_spa_para = {};
bool g_spa_already_start = false;

namespace {

// Applies only when the open creates the file, and is then reduced by the umask.
constexpr mode_t kReportMode = 0644;

// Only a regular file: the state folder is writable by everyone, and a FIFO
// planted there would block the open (O_NONBLOCK makes it fail instead).
int open_report(int extra_flags) {
    if (g_diagnose_file[0] == '\0')
        return -1;
    int fd = ::open(g_diagnose_file,
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags,
                    kReportMode);
    if (fd < 0)
        return -1;
    // Examines the opened descriptor and not the path, so the answer holds for the very file that
    // will be written, even if the path is replaced meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void report_open_failed() {
    fputs("open ini error\n", stdout);
    fflush(stdout);
}

// The descriptor serves only to create or empty the file; each section opens its own later, in
// append mode.
int diagnoseInit() {
    tervox_path_into(kDiagnoseFile, g_diagnose_file, sizeof g_diagnose_file);
    int fd = open_report(O_TRUNC);
    if (fd < 0) {
        report_open_failed();
        return 1;
    }
    close(fd);
    return 0;
}

report_section::~report_section() {
    if (fd_ >= 0)
        close(fd_);
}

bool report_section::open() {
    // A second call keeps the descriptor already held, so none is leaked.
    if (fd_ < 0)
        fd_ = open_report(O_APPEND);
    return fd_ >= 0;
}

bool report_section::begin(const char* name) {
    if (!open()) {
        report_open_failed();
        return false;
    }
    return write(std::string("[") + name + "]\n");
}

bool report_section::write(std::string_view text) {
    if (fd_ < 0)
        return false;
    while (!text.empty()) {
        // One call may take only part of the text, so the loop goes on with the remainder.
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool report_section::write_cut(size_t limit, const char* format, ...) {
    // A limit of 0 still gets one byte, which holds the terminator and keeps size() - 1 from
    // wrapping.
    std::vector<char> line(limit == 0 ? 1 : limit);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line.data(), line.size(), format, args);
    va_end(args);
    if (n < 0)
        return false;
    // vsnprintf returns the length of the uncut line: with a limit of 260 and a line of 300 bytes,
    // 259 are written.
    size_t len = static_cast<size_t>(n) < line.size() ? static_cast<size_t>(n) : line.size() - 1;
    return write(std::string_view(line.data(), len));
}

void diagnose_spa_reset() {
    memset(&g_spa_para, 0, sizeof g_spa_para);
    g_spa_ret = 0;
    g_spa_already_start = false;
}

void diagnose_spa_start() {
    if (g_spa_already_start)
        return;
    g_spa_para = get_spa_info();
    // Set whatever the settings contained, so an empty record is not read again.
    g_spa_already_start = true;
}
