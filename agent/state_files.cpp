/*
 * Replaces, truncates and reads small files with POSIX and stdio calls, keeping no state between
 * calls. New content goes through write_all into a temporary file, which gets its final name only
 * after the whole text was written and the close succeeded. replace_state_file_logged sends a
 * named state file down the same path and turns the outcome into a log line and a bool. Both
 * readers return an empty string for an empty file as well as for one that did not open, so
 * `*opened` tells the two apart.
 */
#include "state_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "agent_log.h"
#include "platform/paths.h"

namespace {

// write may take less than it was offered, so each turn resumes at `*written`: after 6 of 10
// bytes, the next call offers 4 from offset 6. The count also holds on failure.
bool write_all(int fd, std::string_view data, size_t* written) {
    *written = 0;
    while (*written < data.size()) {
        ssize_t n = write(fd, data.data() + *written, data.size() - *written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        *written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

replace_result replace_state_file(const std::string& path, std::string_view content) {
    replace_result result;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file must share the target's folder, since rename cannot cross file systems.
    // "/a/b" gives "/a/.b.XXXXXX", and mkostemp overwrites the X's in place, so `temp` then holds
    // the real name.
    std::string temp = dir + "/." + name + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        result.outcome = replace_result::open_failed;
        return result;
    }
    // The folder's permissions allow everyone in; the files are the writer's.
    bool written = fchmod(fd, kStateFileMode) == 0 && write_all(fd, content, &result.written);
    // close can report a delayed write error, so it is checked before the rename.
    if (close(fd) != 0) written = false;
    if (!written) {
        unlink(temp.c_str());
        result.outcome = replace_result::short_write;
        return result;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        result.outcome = replace_result::open_failed;
    }
    return result;
}

bool replace_state_file_logged(const char* name, std::string_view content,
                               const char* length_label) {
    replace_result written = replace_state_file(tervox_state_file(name), content);
    if (written.outcome == replace_result::open_failed) {
        AGENT_LOG_WARNING("failed to open /var/log/Tervox/%s.\n", name);
        return false;
    }
    // A short write is only logged and still returns true; the previous file stays in place.
    if (written.outcome == replace_result::short_write)
        AGENT_LOG_INFO("failed to write /var/log/Tervox/%s :%u, %s%d\n", name,
                       static_cast<unsigned>(written.written), length_label,
                       static_cast<int>(content.size()));
    return true;
}

bool empty_existing_file(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a special file, which the S_ISREG test then
    // refuses.
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool truncated = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0;
    close(fd);
    return truncated;
}

std::string read_first_line(const std::string& path, size_t max_chars, bool* opened) {
    FILE* f = fopen(path.c_str(), "re");
    *opened = f != nullptr;
    if (f == nullptr) return {};
    std::vector<char> buf(max_chars + 1, '\0');
    const char* got = fgets(buf.data(), static_cast<int>(buf.size()), f);
    fclose(f);
    if (got == nullptr) return {};
    return std::string(buf.data());
}

std::string read_file_head(const std::string& path, size_t max_bytes, bool* opened) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    *opened = fd >= 0;
    if (fd < 0) return {};
    std::string data(max_bytes, '\0');
    size_t got = 0;
    while (got < max_bytes) {
        ssize_t n = read(fd, data.data() + got, max_bytes - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop, keeping the bytes read so far.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    data.resize(got);
    return data;
}
