// The bookmark page scanner: every list it hands on stays within its record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vpn_log.h"
#include "vpn_portal.h"

namespace {

int check_list(bookmark_list* list, void*) {
    if (list->count < 0 || list->count > BOOKMARK_MAX)
        __builtin_trap();
    for (int i = 0; i < list->count; ++i) {
        const bookmark_entry& e = list->entries[i];
        if (e.url[sizeof e.url - 1] != '\0' || e.user_name[sizeof e.user_name - 1] != '\0')
            __builtin_trap();
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_log_level(VPN_LOG_ERROR);
    std::string page(reinterpret_cast<const char*>(data), size);
    auto list = std::make_unique<bookmark_list>();
    bookmark_page_scan(page.c_str(), list.get(), check_list, nullptr);
    return 0;
}
