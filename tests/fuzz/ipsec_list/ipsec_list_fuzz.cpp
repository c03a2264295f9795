// The IPsec list reader: the four texts stay terminated and the rest of the
// record untouched.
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
    auto list = std::make_unique<ipsec_list>();
    memset(list.get(), 0, sizeof *list);
    read_ipsec_list(text.c_str(), list.get());
    if (strnlen(list->name, sizeof list->name) == sizeof list->name ||
        strnlen(list->description, sizeof list->description) == sizeof list->description ||
        strnlen(list->status, sizeof list->status) == sizeof list->status ||
        strnlen(list->address, sizeof list->address) == sizeof list->address || list->valid > 1)
        __builtin_trap();
    for (uint8_t b : list->rest)
        if (b != 0) __builtin_trap();
    return 0;
}
