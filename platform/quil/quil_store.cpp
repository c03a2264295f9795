// The store file format: parsed line by line, every length bounded.
#include "quil_store.h"

#include <openssl/evp.h>
#include <stdint.h>

#include "wire_io.h"

namespace quil {
namespace {

// Turns a store into its text and back, and computes the digest that names a device. store_text
// writes the magic line and then the parts that are present. store_parse takes that form strictly,
// line by line, and refuses unknown keys, repeated keys and a last line without LF. The key names
// stand in both functions, so a change to the format has to be made in both.
constexpr std::string_view kMagic = "quil-store 1";
constexpr size_t kDigestHex = 64;
// A bundle holds a certificate chain and a key: far below this.
constexpr size_t kBundleTextMax = 1u << 20;
// INT64_MAX, 9223372036854775807, has 19 digits.
constexpr size_t kNumberMax = 19;

// Base64 as the store writes it: one line, padded.
std::string base64_text(std::string_view bytes) {
    // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The bytes of a Base64 text as base64_text writes it; false for any other
// text (no line breaks, spaces or missing padding: the store never has them).
bool base64_bytes(std::string_view text, std::string* out) {
    out->clear();
    if (text.size() % 4 != 0)
        return false;
    for (size_t at = 0; at < text.size(); at += 4) {
        bool last = at + 4 == text.size();
        size_t pad = 0;
        // Padding is recognised in the last group alone; a '=' anywhere else gets -1 from
        // base64_value and fails the text.
        if (last)
            pad = text[at + 3] != '=' ? 0 : text[at + 2] != '=' ? 1 : 2;
        uint32_t quad = 0;
        for (size_t k = 0; k < 4; ++k) {
            int v = k < 4 - pad ? base64_value(text[at + k]) : 0;
            if (v < 0)
                return false;
            // For "QQ==" pad is 2 and Q is 16, so quad ends as 16 << 18 | 16 << 12 = 4259840. Its
            // top byte is 65, the single output byte 'A'.
            quad = quad << 6 | static_cast<uint32_t>(v);
        }
        out->push_back(static_cast<char>(quad >> 16));
        if (pad < 2)
            out->push_back(static_cast<char>(quad >> 8 & 0xff));
        if (pad < 1)
            out->push_back(static_cast<char>(quad & 0xff));
    }
    return true;
}

bool take_line(wire_reader& r, std::string_view* line) {
    std::string_view rest = r.text();
    size_t eol = rest.find('\n');
    if (eol == std::string_view::npos)
        return false;
    *line = rest.substr(0, eol);
    return r.skip(eol + 1);
}

bool is_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool read_number(std::string_view s, int64_t* out) {
    if (s.empty() || s.size() > kNumberMax)
        return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        int digit = c - '0';
        // Tested before the multiplication, because signed overflow is undefined. With nineteen
        // nines, v is 999999999999999999 before the last digit, which is above (INT64_MAX - 9) /
        // 10 = 922337203685477579, so the text is refused.
        if (v > (INT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

}  // namespace

// When the result is false, *out may hold what was read before the bad line.
bool store_parse(std::string_view text, store* out) {
    *out = store{};
    wire_reader r(text);
    std::string_view line;
    if (!take_line(r, &line) || line != kMagic)
        return false;
    bool has_bundle = false;
    bool has_end = false;
    while (!r.text().empty()) {
        if (!take_line(r, &line))
            return false;
        size_t sp = line.find(' ');
        if (sp == std::string_view::npos)
            return false;
        std::string_view key = line.substr(0, sp);
        std::string_view value = line.substr(sp + 1);
        // An accepted device value is never empty, so an empty field means that no such line was
        // seen yet. A second one falls through to the last branch and is refused.
        if (key == "device" && out->device.empty()) {
            if (value.size() != kDigestHex || !is_hex(value))
                return false;
            out->device = std::string(value);
        } else if (key == "bundle" && !has_bundle) {
            if (value.empty() || value.size() > kBundleTextMax)
                return false;
            if (!base64_bytes(value, &out->bundle) || out->bundle.empty())
                return false;
            has_bundle = true;
        } else if (key == "not-after" && !has_end) {
            if (!read_number(value, &out->not_after))
                return false;
            has_end = true;
        } else {
            return false;
        }
    }
    // An end date without a bundle, or a bundle without one, counts as damage. The magic line
    // alone is valid and gives an empty store.
    return has_bundle == has_end;
}

std::string store_text(const store& s) {
    std::string out(kMagic);
    out += "\n";
    if (!s.device.empty())
        out += "device " + s.device + "\n";
    if (!s.bundle.empty()) {
        out += "bundle " + base64_text(s.bundle);
        // read_number takes no sign, so a negative time is written as 0 to keep the text readable.
        out += "\nnot-after " + std::to_string(s.not_after < 0 ? 0 : s.not_after) + "\n";
    }
    return out;
}

std::string device_digest(std::string_view imei) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(imei.data(), imei.size(), md, &n, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        // The high half goes first, so 0xa7 becomes "a7". The 32 bytes of SHA-256 give the 64
        // lower-case digits that store_parse demands.
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0xf]);
    }
    return out;
}

}  // namespace quil
