// The legacy binary configuration: the first two bytes (big-endian) say how
// many of the rest are the common record and its sections; the others are the
// network record and its sections.
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_tunnel_config.h"
#include "vpn_tunnel_open.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_log_level(VPN_LOG_ERROR);
    if (size < 2) return 0;
    size_t common_len = static_cast<size_t>(data[0]) << 8 | data[1];
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (common_len > rest.size()) common_len = rest.size();
    l3vpn_data* d = &g_l3vpn_data;
    memset(d, 0, sizeof *d);
    legacy_common_from_bytes(d, rest.substr(0, common_len));
    legacy_network_from_bytes(d, rest.substr(common_len));
    l3vpn_config_free(&d->config);
    return 0;
}
