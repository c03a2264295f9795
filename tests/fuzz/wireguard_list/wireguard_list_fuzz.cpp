// The WireGuard list reader: whatever the gateway sends, the record keeps at
// most ten counted tunnels with terminated texts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "vpn_log.h"
#include "vpn_product.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_log_level(VPN_LOG_ERROR);
    std::string text(reinterpret_cast<const char*>(data), size);
    auto list = std::make_unique<wireguard_list>();
    memset(list.get(), 0, sizeof *list);
    read_wireguard_list(text.c_str(), list.get());
    if (list->count > WIREGUARD_LIST_MAX) __builtin_trap();
    for (const wireguard_entry& e : list->entries) {
        if (strnlen(e.ip, sizeof e.ip) == sizeof e.ip ||
            strnlen(e.pub_key, sizeof e.pub_key) == sizeof e.pub_key ||
            strnlen(e.description, sizeof e.description) == sizeof e.description ||
            strnlen(e.name, sizeof e.name) == sizeof e.name || e.reserved != 0)
            __builtin_trap();
    }
    for (uint32_t i = 0; i < list->count; ++i)
        if (list->entries[i].port == 0) __builtin_trap();
    return 0;
}
