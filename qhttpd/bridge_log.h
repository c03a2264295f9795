// The bridge's one process-wide logger. A line is the local date and time
// ("YYYY/MM/DD hh:mm:ss", with ".uuuuuu" when logging to a file) and the
// message; the parts of a message are joined with one blank.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace qhttpd {

// From now on every line goes to a size-rotating file at `path` instead of
// standard error.
void log_to_file(const std::string& path, int64_t max_size_mib, int64_t max_backups);
// Back to standard error, for tests that chose a file: the logger lasts the process.
void log_to_stderr();

// Writes one line (a newline is added unless `message` ends with one).
void log_message(std::string_view message);

// What standard output is meant to carry, written whole.
void print_stdout(std::string_view text);

inline std::string log_part(std::string_view text) {
    return std::string(text);
}
inline std::string log_part(const char* text) {
    return text;
}
inline std::string log_part(const std::string& text) {
    return text;
}
inline std::string log_part(bool value) {
    return value ? "true" : "false";
}
template <typename T>
requires std::is_integral_v<T> std::string log_part(T value) {
    return std::to_string(value);
}

template <typename First, typename... Rest>
void logln(const First& first, const Rest&... rest) {
    std::string message = log_part(first);
    ((message += ' ', message += log_part(rest)), ...);
    log_message(message);
}

}  // namespace qhttpd
