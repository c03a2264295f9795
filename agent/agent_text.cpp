/*
 * Reads numbers from short texts, splits them and moves them between views and fixed C buffers.
 * The number readers turn an out-of-range value into 0 and copy_field empties the field, so a
 * caller never gets a clipped value. The views from split_items and field_text point into the
 * caller's memory and last only as long as it does.
 */
#include "agent_text.h"

#include <cctype>
#include <cstring>

int32_t leading_int(std::string_view text, bool* fits) {
    if (fits != nullptr) *fits = true;
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Lets 2147483648 through, since the sign is applied after the loop and -2147483648 is
        // valid; a larger value stops here, before the 64-bit sum can overflow.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) {
            if (fits != nullptr) *fits = false;
            return 0;
        }
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) {
        if (fits != nullptr) *fits = false;
        return 0;
    }
    return static_cast<int32_t>(value);
}

uint64_t leading_u64(std::string_view text) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying, because an unsigned overflow would wrap unnoticed.
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::string_view> split_items(std::string_view text, char sep) {
    std::vector<std::string_view> items;
    for (;;) {
        size_t at = text.find(sep);
        items.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return items;
        text.remove_prefix(at + 1);
    }
}

bool copy_field(char* field, size_t size, std::string_view text) {
    // A field of 4 bytes takes 3 characters. `size` must be at least 1, as a refusal still writes
    // the first byte.
    if (text.size() >= size) {
        field[0] = '\0';
        return false;
    }
    memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

std::string_view field_text(const char* field, size_t size) {
    return std::string_view(field, strnlen(field, size));
}
