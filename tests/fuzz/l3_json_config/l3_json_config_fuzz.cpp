// The JSON configuration documents: the text up to the first NUL byte is the
// common document, the rest the network document (read with IPsec asked for
// when the input's first byte is odd).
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
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t split = in.find('\0');
    std::string_view common = in.substr(0, split);
    std::string_view network = split == std::string_view::npos ? "" : in.substr(split + 1);
    l3vpn_data* d = &g_l3vpn_data;
    memset(d, 0, sizeof *d);
    d->ipsec_enable = size > 0 && (data[0] & 1) ? 1 : 0;
    json_common_from_text(d, common);
    json_network_from_text(d, network);
    l3vpn_config_free(&d->config);
    return 0;
}
