// The grid card of a grid-card (matrix) token, given as an HTML table, and
// the "secgrid:" token text. Text in, caller buffers out; the card's digits
// never reach the log.
#include <string.h>

#include <string_view>

#include "aaa_internal.h"
#include "vpn_log.h"

namespace {

// A grid-card page is turned into a flat string of 12 groups of 9 characters, one group for each
// table row. get_dynamic_number reads the column headings first, using get_position_index to learn
// where each column's digits belong, then collects the digits and writes `out` only after the
// whole table has passed its checks. get_secgrid stands apart and cuts the token text out of a
// "secgrid:" string. 0 means success for these two, but "not found" for get_position_index.
constexpr int kGridFormatError = 101;
constexpr int kSecgridMissing = 105;
constexpr size_t kColumns = 8;
constexpr size_t kRows = 12;
constexpr size_t kGroup = 9;  // a 3 x 3 grid, read row by row
// 12 x 9 = 108 characters; no terminator is added, so the caller must go by this length.
constexpr size_t kCardChars = kRows * kGroup;
constexpr size_t kHeadingMax = 31;
// Indexed by row, so the order matters: row 0 gets '1', row 9 '*', row 10 '0' and row 11 '#'.
constexpr char kKeypad[] = "123456789*0#";

struct grid_position {
    const char* name;
    int position;
};

// The centre (4) carries the keypad symbol of the row.
constexpr grid_position kPositions[] = {
    {"Top Left", 0},     {"Top<br />Center", 1}, {"Top Right", 2},          {"Middle Left", 3},
    {"Middle Right", 5}, {"Bottom Left", 6},     {"Bottom<br />Center", 7}, {"Bottom Right", 8},
};

}  // namespace

extern "C" int get_position_index(const char* heading, int* pos_out) {
    if (heading == nullptr)
        return 0;
    // Only the start of the heading is compared, so text behind a name is accepted. No name is the
    // start of another, so the order of the table does not matter.
    for (const grid_position& p : kPositions) {
        if (strncmp(heading, p.name, strlen(p.name)) == 0) {
            if (pos_out != nullptr)
                *pos_out = p.position;
            return 1;
        }
    }
    return 0;
}

extern "C" int get_dynamic_number(const char* page, char* out, int out_size) {
    if (page == nullptr || out == nullptr)
        return kGridFormatError;
    std::string_view text(page);
    size_t table = text.find("Grid layout with symbols and cryptograms");
    if (table == std::string_view::npos)
        return kGridFormatError;
    size_t head_end = text.find("</tr>", table);
    if (head_end == std::string_view::npos)
        return kGridFormatError;

    int columns[kColumns];
    size_t column_count = 0;
    // Only cells before the first row end are read. Headings that name no position are skipped;
    // the others record, in page order, where their column goes.
    for (size_t at = text.find("<th>", table); at != std::string_view::npos && at < head_end;
         at = text.find("<th>", at)) {
        at += 4;
        size_t close = text.find("</th>", at);
        // The limit leaves room for the terminator in `heading`, which is zeroed beforehand.
        if (close == std::string_view::npos || close - at > kHeadingMax)
            return kGridFormatError;
        char heading[kHeadingMax + 1] = {0};
        memcpy(heading, text.data() + at, close - at);
        int position = 0;
        if (get_position_index(heading, &position)) {
            if (column_count == kColumns)
                return kGridFormatError;
            columns[column_count++] = position;
        }
        at = close;
    }
    if (column_count != kColumns)
        return kGridFormatError;

    size_t table_end = text.find("</table>", head_end);
    if (table_end == std::string_view::npos)
        return kGridFormatError;
    char digits[kRows * kColumns];
    size_t digit_count = 0;
    for (size_t at = text.find("<td>", head_end); at != std::string_view::npos && at < table_end;
         at = text.find("<td>", at)) {
        at += 4;
        char c = at < text.size() ? text[at] : '\0';
        // The digit must follow the tag directly; even a blank before it rejects the whole card.
        if (c < '0' || c > '9') {
            VPN_LOG_WARNING_("get_dynamic_number: incorrect response");
            return kGridFormatError;
        }
        if (digit_count == kRows * kColumns)
            return kGridFormatError;
        digits[digit_count++] = c;
    }
    // All 96 digits and room for 108 characters are required before the first write to `out`.
    if (digit_count != kRows * kColumns || out_size < static_cast<int>(kCardChars))
        return kGridFormatError;

    // In row 1, a "Top Right" column (position 2) at index c puts digits[8 + c] into out[9 + 2],
    // while the centre out[13] gets '2'.
    for (size_t r = 0; r < kRows; ++r) {
        out[kGroup * r + 4] = kKeypad[r];
        for (size_t c = 0; c < kColumns; ++c)
            out[kGroup * r + static_cast<size_t>(columns[c])] = digits[r * kColumns + c];
    }
    aaa::cleanse(digits, sizeof digits);
    return 0;
}

// "secgrid:ab/123" gives "123": the slash is looked for behind the tag. A null `out` still returns
// 0, so the call can serve as a mere test.
extern "C" int get_secgrid(const char* text, char* out, int out_size) {
    const char* tag = text != nullptr ? strstr(text, "secgrid:") : nullptr;
    const char* slash = tag != nullptr ? strchr(tag, '/') : nullptr;
    if (slash == nullptr)
        return kSecgridMissing;
    if (out != nullptr && out_size > 0)
        copy_cut(out, static_cast<size_t>(out_size), slash + 1);
    return 0;
}
