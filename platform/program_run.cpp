// Programs run directly with an argument vector: no shell ever sees a word of
// their arguments.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/host_posture.h"

extern char** environ;

namespace {

// 1 MiB, the piece size for program_lines: a longer line comes back as several entries.
constexpr size_t kWholeLine = static_cast<size_t>(1) << 20;

// Owns one end of a pipe or a /dev/null descriptor.
struct fd_owner {
    int fd = -1;
    ~fd_owner() {
        if (fd >= 0)
            close(fd);
    }
    // Gives up the descriptor, so that after an explicit close the destructor does not close the
    // same number again, which might by then belong to another file.
    int release() {
        int kept = fd;
        fd = -1;
        return kept;
    }
};

void wait_child(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Splits what the program writes into pieces as fgets with a buffer of
// `piece_max` + 1 bytes would.
class piece_reader {
public:
    // `on_piece` is held by reference and must outlive the reader. A maximum of 0 becomes 1, since
    // the size check after each added byte could never equal 0.
    piece_reader(size_t piece_max, const program_piece_fn& on_piece)
        : piece_max_(piece_max == 0 ? 1 : piece_max), on_piece_(on_piece) {}

    // false once the caller wants no more.
    bool feed(const char* data, size_t len) {
        // With a maximum of 4, "abcdef" and a newline give "abcd" (not complete) and "ef"
        // (complete). "abcd" and a newline give "abcd" (not complete) and then an empty complete
        // piece. The newline itself is never passed on.
        for (size_t i = 0; i < len; ++i) {
            if (data[i] == '\n') {
                if (!emit(true))
                    return false;
                continue;
            }
            pending_.push_back(data[i]);
            if (pending_.size() == piece_max_ && !emit(false))
                return false;
        }
        return true;
    }
    // Output that ends without a newline still delivers its last text, marked not complete.
    void finish() {
        if (!pending_.empty())
            emit(false);
    }

private:
    bool emit(bool complete) {
        bool more = on_piece_(pending_, complete);
        pending_.clear();
        return more;
    }

    size_t piece_max_;
    const program_piece_fn& on_piece_;
    std::string pending_;
};

}  // namespace

bool run_program(const std::vector<std::string>& argv, size_t piece_max,
                 const program_piece_fn& on_piece) {
    if (argv.empty() || argv[0].empty())
        return false;
    std::vector<char*> args;
    // The pointers refer to argv's own strings, which stay alive through the spawn; the extra slot
    // is for the null that ends the list.
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int ends[2];
    // Close-on-exec keeps these descriptors out of the new program, which gets just the duplicates
    // made below as its standard streams. An inherited read end would keep the pipe open and
    // prevent SIGPIPE.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    fd_owner read_end{ends[0]}, write_end{ends[1]};
    fd_owner null_fd{open("/dev/null", O_RDWR | O_CLOEXEC)};
    if (null_fd.fd < 0)
        return false;

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    bool prepared = posix_spawn_file_actions_adddup2(&actions, null_fd.fd, STDIN_FILENO) == 0 &&
                    posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO) == 0 &&
                    posix_spawn_file_actions_adddup2(&actions, null_fd.fd, STDERR_FILENO) == 0;
    pid_t pid = -1;
    // A name without a slash is searched for in PATH.
    int spawned = prepared ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                           : -1;
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    // Our write end must go before reading starts: while it is open, read would never report the
    // end of the output.
    close(write_end.release());

    piece_reader pieces(piece_max, on_piece);
    char chunk[4096];
    bool wanted = true;
    while (wanted) {
        ssize_t n = read(read_end.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            pieces.finish();
            break;
        }
        wanted = pieces.feed(chunk, static_cast<size_t>(n));
    }
    // A program still writing when we stop gets SIGPIPE from here on.
    close(read_end.release());
    // Waiting comes after the read end is closed, since a program blocked on a full pipe would
    // otherwise never exit. Its exit status is dropped, so true means only that it was started.
    wait_child(pid);
    return true;
}

std::optional<std::vector<std::string>> program_lines(const std::vector<std::string>& argv) {
    std::vector<std::string> lines;
    std::string line;
    bool started = run_program(argv, kWholeLine, [&](std::string_view piece, bool complete) {
        line.append(piece);
        if (complete || line.size() >= kWholeLine) {
            lines.push_back(std::move(line));
            line.clear();
        }
        return true;
    });
    // No value means the program could not be started; an empty list means it ran and wrote
    // nothing.
    if (!started)
        return std::nullopt;
    if (!line.empty())
        lines.push_back(std::move(line));
    return lines;
}

std::optional<std::vector<std::string>> process_listing(process_listing_form form) {
    if (form == process_listing_form::aux)
        return program_lines({"/bin/ps", "aux"});
    return program_lines({"ps", "-ef"});
}

std::vector<std::string> ping_once_argv(const std::string& host) {
    // One request, one second for its reply and three seconds for the whole run. The "--" keeps a
    // host that begins with '-' from being taken as an option.
    return {"ping", "-c", "1", "-W", "1", "-w", "3", "--", host};
}
