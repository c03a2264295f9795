// Files replaced whole: a temporary file beside the path, renamed over it.
#include "platform/file_swap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

// A swap runs create, then writing through temp_path, then commit; replace_file_whole does all
// three. A non-empty temp_ marks a pending file, which the destructor removes, so leaving early
// keeps the target untouched.
file_swap::~file_swap() {
    if (!temp_.empty())
        unlink(temp_.c_str());
}

bool file_swap::create(const std::string& path, mode_t mode) {
    if (!temp_.empty())
        unlink(temp_.c_str());
    temp_.clear();
    path_ = path;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Staying in the target's directory keeps the rename within one directory: "/etc/x" gives
    // "/etc/.x.XXXXXX", whose X's mkostemp fills in place.
    std::string temp = dir + "/." + name + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // mkostemp creates the file for its owner alone, and fchmod sets the exact mode regardless of
    // the umask.
    bool ok = fchmod(fd, mode) == 0;
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    temp_ = temp;
    return true;
}

bool file_swap::commit() {
    if (temp_.empty())
        return false;
    bool ok = rename(temp_.c_str(), path_.c_str()) == 0;
    if (!ok)
        unlink(temp_.c_str());
    temp_.clear();
    return ok;
}

bool replace_file_whole(const std::string& path, const std::string& content, mode_t mode) {
    file_swap file;
    if (!file.create(path, mode))
        return false;
    int fd = open(file.temp_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const char* data = content.data();
    size_t left = content.size();
    bool ok = true;
    while (ok && left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        // A short write continues with the remainder; a result of 0 counts as failure, so the loop
        // cannot spin.
        ok = n > 0;
        if (ok) {
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
    // A write error may surface only at close, so it must be checked before the rename.
    if (close(fd) != 0)
        ok = false;
    return ok && file.commit();
}
