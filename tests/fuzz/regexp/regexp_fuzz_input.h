// How a regexp fuzz input reads: the pattern, then optionally a NUL and one
// more subject. The tests that replay the corpus read it the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace regexp_fuzz {

// As long as the local HTTP proxy's longest URL.
constexpr size_t kMaxExtraSubject = 2047;

// Matched against every pattern besides the input's own subject.
inline const char* const kSubjects[] = {
    "", "a", "http://a.b/c", "aaaaaaaaaaab", "ab_c\nd e", "\xe9\xff]-^$\\*.",
};

struct input {
    std::string pattern;
    std::string extra;  // empty when the input has no NUL
};

inline input split_input(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* nul = memchr(bytes, '\0', size);
    size_t pattern_len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : size;
    input in;
    in.pattern.assign(bytes, pattern_len);
    if (nul != nullptr) {
        size_t rest = size - pattern_len - 1;
        in.extra.assign(bytes + pattern_len + 1, rest < kMaxExtraSubject ? rest : kMaxExtraSubject);
        in.extra = in.extra.c_str();  // a subject ends at its first NUL
    }
    return in;
}

}  // namespace regexp_fuzz
