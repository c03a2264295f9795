// Bounded copies into the fixed text fields of the library's records: at most
// size - 1 characters, always terminated, a longer text cut.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

inline size_t copy_cut(char* dst, size_t size, std::string_view src) {
    if (dst == nullptr || size == 0)
        return 0;
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    if (n != 0)
        memmove(dst, src.data(), n);
    dst[n] = '\0';
    return n;
}

inline size_t copy_cut(char* dst, size_t size, const char* src) {
    return copy_cut(dst, size, src == nullptr ? std::string_view() : std::string_view(src));
}

// A field of a record from outside: its text ends at its first NUL or at its width.
template <size_t N>
std::string_view field_text(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

template <size_t N>
size_t copy_field(char (&dst)[N], std::string_view src) {
    return copy_cut(dst, N, src);
}
