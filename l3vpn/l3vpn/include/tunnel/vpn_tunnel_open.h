/*
 * Opening the layer-3 tunnel and learning its configuration: the open
 * request, the exchange of the common and the network configuration in the
 * legacy binary form or as JSON, the readers that store both into the
 * l3vpn_config record, the network resource lists and the IPv6 address
 * texts. Everything here runs on the session thread.
 */
#ifndef TERVOX_VPN_TUNNEL_OPEN_H
#define TERVOX_VPN_TUNNEL_OPEN_H

#include <stddef.h>
#include <stdint.h>

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

/* ---- The exchange --------------------------------------------------------- */

/* Opens the tunnel on the session's TLS connection and fills `config`: 0, or
 * the code that ended the exchange (3, 2, 6, 8, 12, 23, 40, 41). */
int get_vpn_config(l3vpn_data* data);
int get_xq_l3vpn_config(l3vpn_data* data);

/* ---- Legacy binary sections ----------------------------------------------- */
/* Each reads its section from the TLS stream: 0 for an empty section, else
 * the byte count of its last read (0 for the search domain) or an SDK code:
 * 41 stop (also in `error`), 2 failed read or an entry past the section's end,
 * 8 memory, 23 a size beyond a limit. After a failure other than a read's the
 * rest of the section is read and dropped. */
int get_xq_hostmap(l3vpn_data* data, uint32_t section_length);
int get_xq_launch_command(l3vpn_data* data, uint32_t section_length, int is_launch);
int get_xq_network(l3vpn_data* data, uint32_t record_count, int is_include);
int get_xq_inside_proxy(l3vpn_data* data, uint32_t present);
int get_xq_dns(l3vpn_data* data, uint32_t server_count);
int get_xq_wins(l3vpn_data* data, uint32_t server_count);
int get_xq_search_domain(l3vpn_data* data, uint32_t text_length);

/* ---- JSON documents ------------------------------------------------------- */
/* Each reads its member of the parsed document: 0 (also when absent), 42 for
 * a null argument, 8 when memory runs out. */
int parse_xq_hostmap(l3vpn_data* data, const struct cJSON* doc);
int parse_xq_launch_command(l3vpn_data* data, const struct cJSON* doc, int is_launch);
int parse_xq_inside_proxy(l3vpn_data* data, const struct cJSON* doc);
int parse_xq_dns(l3vpn_data* data, const struct cJSON* doc);
int parse_xq_search_domain(l3vpn_data* data, const struct cJSON* doc);
int parse_xq_network_detect(l3vpn_data* data, const struct cJSON* doc);
int parse_xq_ipsec(l3vpn_data* data, const struct cJSON* doc);
int parse_xq_network(l3vpn_data* data, const struct cJSON* doc, int is_include);

/* ---- Address helpers ------------------------------------------------------ */

/* The prefix length of a host-order IPv4 netmask; 0 when its set bits are not
 * contiguous from the top. */
int mask2len(uint32_t mask);
/* Records the WireGuard route of a network resource; nothing on this platform. */
void save_wg_route_to_reg(const char* wg_name, uint32_t net, uint32_t mask);

#ifdef __cplusplus
}  // extern "C"

#include <string_view>

// Largest configuration payload the client accepts; a gateway that announces
// more, as a JSON text or as legacy records and sections, is refused with 8
// before anything is allocated or kept.
size_t tunnel_config_max_json_len();
void tunnel_config_set_max_json_len(size_t len);
// Longest inside-proxy, search-domain or command text of the legacy form (23 beyond).
inline constexpr uint32_t kLegacyTextMax = 64 * 1024;

// The legacy readers and the JSON document readers over bytes in hand, for
// tests and fuzzing: the same code the exchange runs, with the stream
// replaced by memory. `common` and `network` are what follows the 16-byte
// headers. Results as above; the record is filled as far as it got.
int legacy_common_from_bytes(l3vpn_data* data, std::string_view common);
int legacy_network_from_bytes(l3vpn_data* data, std::string_view network);
int json_common_from_text(l3vpn_data* data, std::string_view text);
int json_network_from_text(l3vpn_data* data, std::string_view text);
#endif

#endif /* TERVOX_VPN_TUNNEL_OPEN_H */
