// UTF-8 names and passwords to the UTF-16LE of the messages, and back.
#include <string.h>

#include <iterator>
#include <string_view>
#include <vector>

#include "ConvertUTF.h"
#include "ntlm_internal.h"
#include "vpn_c_boundary.h"
#include "vpn_ntlm.h"

namespace {

struct upper_run {
    uint16_t first;
    uint16_t last;
    uint16_t stride;
    int32_t delta;
};

constexpr upper_run kUpperRuns[] = {
#include "unicode_upper_table.inc"
};

// Unicode's simple upper-case mapping of one UTF-16 code unit; surrogates and
// units without a mapping stay as they are.
UTF16 upper_unit(UTF16 unit) {
    size_t lo = 0, hi = std::size(kUpperRuns);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kUpperRuns[mid].last < unit)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == std::size(kUpperRuns))
        return unit;
    const upper_run& run = kUpperRuns[lo];
    if (unit < run.first || (unit - run.first) % run.stride != 0)
        return unit;
    return static_cast<UTF16>(unit + run.delta);
}

// UTF-16 units of a UTF-8 text: never more units than bytes. False when the
// conversion stops early.
bool utf16_units_of(std::string_view utf8, std::vector<UTF16>* units) {
    units->assign(utf8.size(), 0);
    const auto* src = reinterpret_cast<const UTF8*>(utf8.data());
    UTF16* dst = units->data();
    ConversionResult r = ConvertUTF8toUTF16(&src, src + utf8.size(), &dst,
                                            units->data() + units->size(), lenientConversion);
    units->resize(static_cast<size_t>(dst - units->data()));
    return r == conversionOK;
}

}  // namespace

bool utf16le_of(std::string_view utf8, std::vector<uint8_t>* out, bool upper_case) {
    std::vector<UTF16> units;
    out->clear();
    if (!utf16_units_of(utf8, &units))
        return false;
    if (upper_case)
        for (UTF16& u : units)
            u = upper_unit(u);
    out->reserve(units.size() * 2);
    for (UTF16 u : units) {
        out->push_back(static_cast<uint8_t>(u & 0xFF));
        out->push_back(static_cast<uint8_t>(u >> 8));
    }
    return true;
}

extern "C" int utf8_to_unicode16(const char* src, uint32_t src_len, uint8_t* dst,
                                 uint32_t* dst_len) {
    return c_boundary(__func__, 1, [&]() -> int {
        if (dst_len == nullptr || (src == nullptr && src_len != 0))
            return 1;
        std::vector<uint8_t> wide;
        bool converted = utf16le_of(std::string_view(src == nullptr ? "" : src, src_len), &wide);
        if (!converted || wide.size() > *dst_len || (dst == nullptr && !wide.empty())) {
            *dst_len = 0;
            return 1;
        }
        if (!wide.empty())
            memcpy(dst, wide.data(), wide.size());
        *dst_len = static_cast<uint32_t>(wide.size());
        return 0;
    });
}

extern "C" int unicode16_to_utf8(const uint8_t* src, uint32_t src_len, char* dst,
                                 uint32_t* dst_len) {
    return c_boundary(__func__, 1, [&]() -> int {
        if (dst_len == nullptr || (src == nullptr && src_len != 0) || src_len % 2 != 0)
            return 1;
        std::vector<UTF16> units(src_len / 2);
        for (size_t i = 0; i < units.size(); ++i)
            units[i] = static_cast<UTF16>(src[2 * i] | (src[2 * i + 1] << 8));
        const UTF16* from = units.data();
        auto* to = reinterpret_cast<UTF8*>(dst);
        UTF8* to_end = to == nullptr ? to : to + *dst_len;
        ConversionResult r =
            ConvertUTF16toUTF8(&from, from + units.size(), &to, to_end, lenientConversion);
        *dst_len = to == nullptr ? 0 : static_cast<uint32_t>(to - reinterpret_cast<UTF8*>(dst));
        return r == conversionOK ? 0 : 1;
    });
}
