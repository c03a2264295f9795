// The quoted value of a page line, with the page length and the room taken
// from the input's first two bytes: nothing is read past the length, nothing
// written past the room.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "vpn_aaa.h"
#include "vpn_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_log_level(VPN_LOG_ERROR);
    if (size < 2) return 0;
    int room = data[0];
    size_t page_len = size - 2;
    int given = static_cast<int>(data[1]) * static_cast<int>(page_len) / 255;
    // The page has no terminator of its own: a reader that ignores the length
    // runs into the sanitizer.
    std::unique_ptr<char[]> page(new char[page_len == 0 ? 1 : page_len]);
    memcpy(page.get(), data + 2, page_len);
    std::unique_ptr<char[]> dest(new char[static_cast<size_t>(room) + 1]);
    memset(dest.get(), 0, static_cast<size_t>(room) + 1);
    int len = room;
    get_err_msg_from_resp(page.get(), "var _QZ_str_errormsg =", given, dest.get(), &len);
    if (len < 0 || len > room) __builtin_trap();
    return 0;
}
