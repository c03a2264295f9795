#include "json_view.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace qhttpd::json {
namespace {

constexpr size_t npos = std::string_view::npos;

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skip_ws(std::string_view text, size_t pos) {
    while (pos < text.size() && is_ws(text[pos]))
        ++pos;
    return pos;
}

// `pos` at an opening quote; the position after the closing one, or npos.
size_t skip_string(std::string_view text, size_t pos) {
    for (size_t i = pos + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return npos;
}

// The end of the value starting at `pos`, or npos. Nesting is counted, not
// recursed into, so any depth is safe.
size_t skip_value(std::string_view text, size_t pos) {
    if (pos >= text.size())
        return npos;
    char c = text[pos];
    if (c == '"')
        return skip_string(text, pos);
    if (c == '{' || c == '[') {
        size_t depth = 0;
        for (size_t i = pos; i < text.size();) {
            char d = text[i];
            if (d == '"') {
                i = skip_string(text, i);
                if (i == npos)
                    return npos;
                if (depth == 0)
                    return i;
                continue;
            }
            if (d == '{' || d == '[') {
                ++depth;
            } else if (d == '}' || d == ']') {
                if (depth == 0)
                    return npos;
                if (--depth == 0)
                    return i + 1;
            }
            ++i;
        }
        return npos;
    }
    size_t end = pos;
    while (end < text.size() && !is_ws(text[end]) && text[end] != ',' && text[end] != '}' &&
           text[end] != ']')
        ++end;
    return end == pos ? npos : end;
}

// Parses nothing into a tree: only checks the text and keeps the message.
struct check_only : nlohmann::json_sax<nlohmann::json> {
    std::string message;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        message = "parse error at byte " + std::to_string(position) + ": " + error_kind(ex.what());
        return false;
    }

    // The parser's own text quotes the token it was reading ("last read:
    // '...'"), which may be a password or a session text up to the bad byte:
    // only the kind of error is kept.
    static std::string error_kind(std::string_view what) {
        size_t start = what.find("syntax error");
        if (start == npos)
            return "invalid JSON";
        std::string_view kind = what.substr(start);
        size_t quote = kind.find("; last read:");
        return std::string(kind.substr(0, quote));
    }
};

}  // namespace

bool validate(std::string_view text, std::string* error) {
    check_only sax;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text, &sax);
    } catch (const std::exception&) {
        sax.message.clear();  // its text may quote the input as well
        ok = false;
    }
    if (!ok && error != nullptr)
        *error = sax.message.empty() ? "invalid JSON" : sax.message;
    return ok;
}

std::string_view trim(std::string_view raw) {
    size_t start = skip_ws(raw, 0);
    size_t end = raw.size();
    while (end > start && is_ws(raw[end - 1]))
        --end;
    return raw.substr(start, end - start);
}

kind kind_of(std::string_view raw_value) {
    std::string_view v = trim(raw_value);
    if (v.empty())
        return kind::invalid;
    switch (v[0]) {
        case 'n':
            return kind::null;
        case 't':
        case 'f':
            return kind::boolean;
        case '"':
            return kind::string;
        case '[':
            return kind::array;
        case '{':
            return kind::object;
        default:
            return (v[0] == '-' || (v[0] >= '0' && v[0] <= '9')) ? kind::number : kind::invalid;
    }
}

bool members(std::string_view raw, std::vector<Member>* out) {
    out->clear();
    size_t pos = skip_ws(raw, 0);
    if (pos >= raw.size() || raw[pos] != '{')
        return false;
    pos = skip_ws(raw, pos + 1);
    if (pos < raw.size() && raw[pos] == '}')
        return skip_ws(raw, pos + 1) == raw.size();
    for (;;) {
        if (pos >= raw.size() || raw[pos] != '"')
            return false;
        size_t key_end = skip_string(raw, pos);
        if (key_end == npos)
            return false;
        Member member;
        if (!to_text(raw.substr(pos, key_end - pos), &member.key))
            return false;
        pos = skip_ws(raw, key_end);
        if (pos >= raw.size() || raw[pos] != ':')
            return false;
        pos = skip_ws(raw, pos + 1);
        size_t value_end = skip_value(raw, pos);
        if (value_end == npos)
            return false;
        member.value = raw.substr(pos, value_end - pos);
        out->push_back(std::move(member));
        pos = skip_ws(raw, value_end);
        if (pos >= raw.size())
            return false;
        if (raw[pos] == '}')
            return skip_ws(raw, pos + 1) == raw.size();
        if (raw[pos] != ',')
            return false;
        pos = skip_ws(raw, pos + 1);
    }
}

std::string compact(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '"') {
            size_t end = skip_string(raw, i);
            if (end == npos)
                end = raw.size();
            out.append(raw.substr(i, end - i));
            i = end - 1;
        } else if (!is_ws(c)) {
            out.push_back(c);
        }
    }
    return out;
}

bool equal_fold(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool to_int64(std::string_view raw, int64_t* value) {
    std::string_view v = trim(raw);
    if (v.empty() || v.find_first_of(".eE") != npos)
        return false;
    int64_t number = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
    if (ec != std::errc() || end != v.data() + v.size())
        return false;
    *value = number;
    return true;
}

bool to_text(std::string_view raw, std::string* value) {
    std::string_view v = trim(raw);
    if (v.empty() || v[0] != '"')
        return false;
    try {
        nlohmann::json parsed = nlohmann::json::parse(v);
        if (!parsed.is_string())
            return false;
        *value = parsed.get<std::string>();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qhttpd::json
