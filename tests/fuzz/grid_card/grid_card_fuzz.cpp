// The grid card, the "secgrid:" token text and the CA-link list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vpn_aaa.h"
#include "vpn_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_log_level(VPN_LOG_ERROR);
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string card(124, '\0');
    get_dynamic_number(text.c_str(), card.data(), 108);
    for (size_t i = 108; i < card.size(); ++i)
        if (card[i] != '\0')
            __builtin_trap();
    char out[33] = {0};
    get_secgrid(text.c_str(), out, sizeof out - 1);
    get_serverca_url(text.c_str(), out, sizeof out - 1);
    if (out[sizeof out - 1] != '\0')
        __builtin_trap();
    return 0;
}
