// The zero-trust entry's reply: the JSON part, the configuration record for
// every platform number, the Location and the URL split of a reply text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "vpn_get_config.h"
#include "vpn_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_log_level(VPN_LOG_ERROR);
    std::string reply(reinterpret_cast<const char*>(data), size);
    std::string json(reply.size() + 1, '\0');
    get_brisquel_config_content(reply.c_str(), json.data(), static_cast<int>(reply.size()));
    auto cfg = std::make_unique<brisquel_config>();
    for (int options : {1, 5, 14, 99}) {
        memset(cfg.get(), 0, sizeof *cfg);
        get_brisquel_config_info(json.c_str(), cfg.get(), options);
        if (cfg->profile_count < 0 || cfg->profile_count > BRISQUEL_PROFILE_MAX)
            __builtin_trap();
        if (cfg->version[sizeof cfg->version - 1] != '\0')
            __builtin_trap();
    }
    char location[255];
    int location_size = sizeof location;
    if (get_url_location(reply.c_str(), location, &location_size) == 0 &&
        strlen(location) >= sizeof location)
        __builtin_trap();
    char address[64];
    if (get_url_address(reply.c_str(), address, sizeof address) == 0) {
        char path[64];
        get_url_requrl(reply.c_str(), address, path, sizeof path);
        char host[32];
        get_address_host(address, host, sizeof host);
        get_address_port(address);
    }
    return 0;
}
