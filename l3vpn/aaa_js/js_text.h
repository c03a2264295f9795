// Character tests and number reading shared by the scanners and the parsers.
#pragma once

#include <stdint.h>
#include <strings.h>

#include <string_view>

#include "vpn_aaa_js.h"
#include "vpn_text_copy.h"

// The six white-space characters of the scripts.
inline bool js_is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool js_peek(const js_cursor& cur, char* out) {
    uint8_t b = 0;
    if (!cur.peek(0, &b, 1) || b == 0)
        return false;
    *out = static_cast<char>(b);
    return true;
}

inline bool js_at_end(const js_cursor& cur) {
    char c;
    return !js_peek(cur, &c);
}

inline void js_skip_blanks(js_cursor& cur) {
    char c;
    while (js_peek(cur, &c) && js_is_blank(c))
        cur.skip(1);
}

inline bool js_starts_with(const js_cursor& cur, std::string_view word) {
    return cur.text().substr(0, word.size()) == word;
}

// Takes the character the cursor is on (after get_token_of_chars found it).
inline char js_take(js_cursor& cur) {
    char c = 0;
    js_peek(cur, &c);
    cur.skip(1);
    return c;
}

inline bool js_ieq(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

// A decimal integer as the page writes it: leading blanks and a sign allowed,
// reading stops at the first other character. Overlong digit runs wrap rather
// than overflow; callers truncate to their field's width.
inline int64_t js_number(const char* text) {
    const char* p = text;
    while (js_is_blank(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    return static_cast<int64_t>(negative ? 0 - v : v);
}

// The start of the next statement: "var" and its name into `key`. 0, -1 when
// no "var" follows (the statements have ended), else the scanner's code.
inline int js_next_statement(js_cursor& cur, char* key, size_t key_size) {
    if (get_token_var(cur) != JS_OK)
        return -1;
    return get_token_key(cur, key, key_size);
}
