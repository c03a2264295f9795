// Small text helpers of the agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The leading decimal integer of a text: leading white space and one sign are
// taken, reading stops at the first non-digit; 0 without digits. A value
// beyond 32 bits gives 0 with `*fits` false.
int32_t leading_int(std::string_view text, bool* fits = nullptr);
// The leading unsigned decimal number (no sign), 0 without digits or beyond
// 64 bits.
uint64_t leading_u64(std::string_view text);

// Splits at every `sep`: "a&&b" gives "a", "", "b"; "" gives one empty item.
std::vector<std::string_view> split_items(std::string_view text, char sep);

// Copies `text` into a field of `size` bytes, NUL-terminated; false (the
// field emptied) when it does not fit.
bool copy_field(char* field, size_t size, std::string_view text);

// The text of a C buffer up to its first NUL.
std::string_view field_text(const char* field, size_t size);
