// Helpers the NTLM files share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// UTF-16LE of a UTF-8 text, sized from it; false when it is not well-formed.
// With `upper_case` every code unit takes Unicode's simple upper-case mapping,
// as a domain controller upper-cases the user name of NTOWFv2 ("müller" is
// "MÜLLER" there, not "MüLLER").
bool utf16le_of(std::string_view utf8, std::vector<uint8_t>* out, bool upper_case = false);

// One digest by name ("MD4", "MD5") into `out` (16 bytes for both).
bool ntlm_digest(const char* name, const void* data, size_t len, uint8_t out[16]);

// A text that may be absent, as a view.
inline std::string_view text_or_empty(const char* s) {
    return s == nullptr ? std::string_view() : std::string_view(s);
}
