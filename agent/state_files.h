// The agent's reads and writes of state-folder files. A file is replaced
// whole: a temporary file beside it, renamed over it, so a reader in another
// process sees the old text or the whole new one, and a symbolic link planted
// in the (world-writable) folder is replaced, never followed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

// Mode of the result, baseline and stamp files.
inline constexpr mode_t kStateFileMode = 0644;

struct replace_result {
    enum kind { ok, open_failed, short_write } outcome = ok;
    size_t written = 0;  // bytes that reached the temporary file
};

// Replaces `path` with exactly the bytes of `content`.
replace_result replace_state_file(const std::string& path, std::string_view content);

// Replaces the state file `name` with `content`; an open failure is logged at
// WARNING ("failed to open /var/log/Tervox/<name>."), a short write at INFO
// with the bytes written and the text's length after `length_label`. false
// when the file could not be opened.
bool replace_state_file_logged(const char* name, std::string_view content,
                               const char* length_label = "strlen(value) :");

// Truncates an existing file to 0 bytes; a missing file stays missing and a
// symbolic link is not followed. false when nothing was truncated.
bool empty_existing_file(const std::string& path);

// The first line of a file as fgets reads it into a buffer of `max_chars` + 1
// bytes: at most `max_chars` characters, the line feed kept when it was read,
// the text up to its first NUL. `*opened` tells whether the file could be opened.
std::string read_first_line(const std::string& path, size_t max_chars, bool* opened);

// Up to `max_bytes` bytes from the start of a file; `*opened` as above.
std::string read_file_head(const std::string& path, size_t max_bytes, bool* opened);
