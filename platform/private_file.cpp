// Reading an installation setting that holds a secret.
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool safe_private_file(const struct stat& st) {
    constexpr mode_t kOthersAccess = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    return S_ISREG(st.st_mode) && (st.st_mode & kOthersAccess) == 0 &&
           (st.st_uid == 0 || st.st_uid == geteuid());
}

}  // namespace

ssize_t read_private_file(const std::string& path, unsigned char* out, size_t cap) {
    // O_NOFOLLOW refuses a link; O_NONBLOCK keeps a FIFO from hanging us
    // before fstat refuses it.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !safe_private_file(st)) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    while (got < cap) {
        ssize_t n = read(fd, out + got, cap - got);
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return static_cast<ssize_t>(got);
}
