// The token scanners of the login page scripts. Each skips blanks first and
// either takes its token and moves the cursor on, or fails.
#include <string.h>

#include <string_view>

#include "js_text.h"
#include "vpn_aaa_js.h"

namespace {

js_cursor cursor_at(const char* page, std::string_view marker) {
    if (page == nullptr)
        return js_cursor();
    std::string_view text(page);
    if (text.size() >= 8 && strncasecmp(page, "HTTP/1.1", 8) == 0) {
        size_t at = text.find(marker);
        if (at != std::string_view::npos)
            text.remove_prefix(at);
    }
    return js_cursor(text);
}

}  // namespace

js_cursor get_js_begin(const char* page) {
    return cursor_at(page, "var _QZ_");
}

js_cursor get_method_begin(const char* page) {
    return cursor_at(page, "var _QZ_aaa_method");
}

int get_token_var(js_cursor& cur) {
    js_skip_blanks(cur);
    if (js_starts_with(cur, "//")) {
        std::string_view rest = cur.text();
        size_t eol = rest.find_first_of("\r\n");
        cur.skip(eol == std::string_view::npos ? rest.size() : eol);
    }
    js_skip_blanks(cur);
    if (!js_starts_with(cur, "var"))
        return JS_MISSING;
    cur.skip(3);
    return JS_OK;
}

int get_token_key(js_cursor& cur, char* out, size_t max) {
    js_skip_blanks(cur);
    std::string_view rest = cur.text();
    size_t n = 0;
    while (n < rest.size() && !js_is_blank(rest[n]) && rest[n] != '=')
        ++n;
    if (n + 1 > max)
        return JS_TOO_LONG;
    copy_cut(out, max, rest.substr(0, n));
    cur.skip(n);
    return JS_OK;
}

int get_token_char(js_cursor& cur, char ch) {
    js_skip_blanks(cur);
    char next;
    if (!js_peek(cur, &next) || next != ch)
        return JS_MISSING;
    cur.skip(1);
    return JS_OK;
}

int get_token_char2(js_cursor& cur, char ch, int search) {
    if (search == 0)
        return get_token_char(cur, ch);
    js_skip_blanks(cur);
    std::string_view rest = cur.text();
    size_t at = rest.find(ch);
    if (at == std::string_view::npos) {
        cur.skip(rest.size());
        return JS_MISSING;
    }
    cur.skip(at + 1);
    return JS_OK;
}

int get_token_of_chars(js_cursor& cur, char a, char b) {
    js_skip_blanks(cur);
    char next;
    if (!js_peek(cur, &next) || (next != a && next != b))
        return JS_MISSING;
    return JS_OK;
}

int get_token_object_key(js_cursor& cur, char* out, size_t size) {
    js_skip_blanks(cur);
    char next;
    if (!js_peek(cur, &next) || next != '"')
        return JS_MISSING;
    std::string_view rest = cur.text().substr(1);
    size_t close = rest.find('"');
    size_t n = close == std::string_view::npos ? rest.size() : close;
    if (n >= size)
        return JS_TOO_LONG;
    copy_cut(out, size, rest.substr(0, n));
    cur.skip(1 + n + (close == std::string_view::npos ? 0 : 1));
    return JS_OK;
}

int get_token_value(js_cursor& cur, char* out, int* kind, char stop, size_t size) {
    js_skip_blanks(cur);
    std::string_view rest = cur.text();
    if (!rest.empty() && rest[0] == '"') {
        // A quote after a backslash does not close the text; the backslash stays.
        size_t close = 1;
        while (close < rest.size() && !(rest[close] == '"' && rest[close - 1] != '\\'))
            ++close;
        size_t n = close - 1;
        if (n >= size)
            return JS_TOO_LONG;
        copy_cut(out, size, rest.substr(1, n));
        if (kind != nullptr)
            *kind = JS_VALUE_TEXT;
        cur.skip(close < rest.size() ? close + 1 : close);
        return JS_OK;
    }
    size_t n = 0;
    while (n < rest.size() && !js_is_blank(rest[n]) && rest[n] != stop)
        ++n;
    if (n >= size)
        return JS_TOO_LONG;
    copy_cut(out, size, rest.substr(0, n));
    if (kind != nullptr)
        *kind = n > 0 && rest[0] >= '0' && rest[0] <= '9' ? JS_VALUE_NUMBER : JS_VALUE_BARE;
    cur.skip(n);
    return JS_OK;
}
