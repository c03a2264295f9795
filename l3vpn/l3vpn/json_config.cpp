// The JSON form of the tunnel configuration: the common and the network
// document, and the readers of their nested members.
#include <arpa/inet.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "dovev_vpn.h"
#include "tunnel_config_internal.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_tunnel_open.h"

namespace {

// Per family, what the JSON readers keep.
constexpr uint32_t kHostmapCap = 1024;
// Commands kept per list. As with the other caps here, further items are dropped without an error,
// and the reader still returns 0.
constexpr uint32_t kCommandCap = 256;
constexpr uint32_t kDnsCap = 16;
constexpr uint32_t kDetectCap = 1024;
// Width passed when the client's IPv6 address and mask are copied: 135 characters and the
// terminator. Both record fields must be at least this wide.
constexpr size_t kV6Text = 136;
// Longest IPv6 DNS text kept, without its terminator; a longer one is cut, not refused.
constexpr size_t kDnsV6TextMax = 1023;
// The netpool bit that enables layer 3 for the user.
constexpr uint32_t kLayer3Enabled = 0x100;

// Starts at 16 * 1024 * 1024 = 16777216 bytes. The document readers in this file do not consult
// it, so a length has to be compared with it before the text reaches them.
std::atomic<size_t> g_max_json_len{16u * 1024 * 1024};

// Releases a list whose entries are separate heap blocks, then the pointer array itself. Both
// references are reset, so a second call does nothing and a reader can start filling from index 0.
// `count` must cover just the filled slots.
template <typename Entry>
void free_entries(Entry**& entries, uint32_t& count) {
    if (entries != nullptr)
        for (uint32_t i = 0; i < count; ++i) free(entries[i]);
    free(entries);
    entries = nullptr;
    count = 0;
}

// A heap entry of `Entry` (an address part) followed by its NUL-terminated name.
template <typename Entry>
Entry* new_named_entry(const char* name) {
    size_t n = strlen(name);
    // One block holds the address part and the name, so a single free releases both. For "vpn" the
    // size is sizeof(Entry) + 3 + 1, and copying n + 1 bytes brings the terminator along. calloc
    // leaves the address zero until the caller sets it.
    auto* e = static_cast<Entry*>(calloc(1, sizeof(Entry) + n + 1));
    if (e != nullptr) memcpy(e->name, name, n + 1);
    return e;
}

// Needed where a std::string is built from an optional member, since constructing one from a null
// pointer is undefined.
const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

// Expects the previous list to be freed and its count to be 0, as parse_xq_hostmap arranges; the
// array pointer is overwritten here. If memory runs out midway, the entries stored so far stay
// valid and counted.
int parse_hostmap_v4(l3vpn_data* data, const cJSON* items) {
    hostmap_list& map = data->config.hostmap;
    map.v4 = static_cast<hostmap_v4**>(calloc(kHostmapCap, sizeof(hostmap_v4*)));
    if (map.v4 == nullptr) {
        VPN_LOG_ERROR_("parse_xq_hostmap: memory alloc failed\n");
        return VPN_ERR_NOMEM;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, items) {
        if (map.v4_count == kHostmapCap) break;
        const char* name = json_text(item, "hostname");
        // An item without a host name takes no slot, so the stored entries stay contiguous.
        if (name == nullptr) continue;
        const cJSON* ip = json_member(item, "ip", cJSON_Number);
        uint32_t addr = ip != nullptr ? json_u32(ip) : 0;
        // Zero stands for the gateway itself. An absent `ip`, one that is not a number and a
        // literal 0 all end up as the session's server address.
        if (addr == 0) addr = gateway_ipv4(data);
        hostmap_v4* e = new_named_entry<hostmap_v4>(name);
        if (e == nullptr) {
            VPN_LOG_ERROR_("parse_xq_hostmap: ipv4 memory malloc failed\n");
            return VPN_ERR_NOMEM;
        }
        e->ip = addr;
        map.v4[map.v4_count++] = e;
        VPN_LOG_INFO_("hostmap:[%s] <---> [%s]\n", name, dotted(addr).c_str());
    }
    return 0;
}

// Follows the IPv4 reader, with the same need for a freed list, but keeps addresses as text. An
// absent `ip` is stored as an empty text here and is not replaced by the gateway.
int parse_hostmap_v6(l3vpn_data* data, const cJSON* items) {
    hostmap_list& map = data->config.hostmap;
    map.v6 = static_cast<hostmap_v6**>(calloc(kHostmapCap, sizeof(hostmap_v6*)));
    if (map.v6 == nullptr) {
        VPN_LOG_ERROR_("parse_xq_hostmap: memory realloc failed\n");
        return VPN_ERR_NOMEM;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, items) {
        if (map.v6_count == kHostmapCap) break;
        const char* name = json_text(item, "hostname");
        if (name == nullptr) continue;
        std::string ip = or_empty(json_text(item, "ip"));
        // The comparison is on the text: these two spellings of the all-zero address select the
        // gateway's address, and every other text is stored as received, up to the field's width.
        if (ip == "::" || ip == "0:0:0:0:0:0:0:0") ip = gateway_ipv6_text(data);
        hostmap_v6* e = new_named_entry<hostmap_v6>(name);
        if (e == nullptr) {
            VPN_LOG_ERROR_("parse_xq_hostmap: ipv6 memory malloc failed\n");
            return VPN_ERR_NOMEM;
        }
        copy_text(e->ip, sizeof e->ip, ip.c_str());
        map.v6[map.v6_count++] = e;
        VPN_LOG_INFO_("hostmap:[%s] <---> [%s]\n", name, e->ip);
    }
    return 0;
}

void copy_member(char* dst, size_t width, const cJSON* doc, const char* key) {
    // Clearing comes first, so an absent member leaves an empty field instead of the value of an
    // earlier configuration. ipsec_text differs: it leaves its destination alone in that case.
    memset(dst, 0, width);
    copy_text(dst, width, json_text(doc, key));
}

// One IPsec text: stored when it is a string, else `absent_log` (if any).
void ipsec_text(char* dst, size_t width, const cJSON* obj, const char* key, int absent_level,
                const char* absent_log) {
    const char* text = json_text(obj, key);
    if (text != nullptr)
        copy_text(dst, width, text);
    else if (absent_log != nullptr)
        VPN_LOG(absent_level, "%s", absent_log);
}

// One family of detection servers: every item takes the slot of its
// position, filled when it has both members; false when memory runs out.
template <typename Entry, typename Fill>
bool read_detect_family(const cJSON* servers, const char* family, Entry*& array, uint32_t& count,
                        Fill fill) {
    const cJSON* items = json_member(servers, family, cJSON_Array);
    // A missing family is not an error: the array stays null and the count 0.
    if (items == nullptr) return true;
    VPN_LOG_INFO_("parse_xq_network_detect: %s number: %d\n", family, cJSON_GetArraySize(items));
    // Allocated zeroed and at full capacity, because `fill` may leave a slot untouched and such a
    // slot has to read as address 0 or an empty text with port 0.
    array = static_cast<Entry*>(calloc(kDetectCap, sizeof(Entry)));
    if (array == nullptr) {
        VPN_LOG_ERROR_("parse_xq_network_detect: memory malloc failed\n");
        return false;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, items) {
        if (count == kDetectCap) break;
        // The count goes up before `fill` decides whether the item is usable. If the second of
        // three items lacks its port, the count is still 3 and slot 1 stays zero, which keeps the
        // later servers at their original positions.
        fill(item, array[count++]);
    }
    return true;
}

}  // namespace

size_t tunnel_config_max_json_len() { return g_max_json_len.load(); }
void tunnel_config_set_max_json_len(size_t len) { g_max_json_len.store(len); }

// Finds a member by exact, case-sensitive name and type, and treats a wrong type as absent. A null
// or non-object `obj` gives null too, so lookups can be chained without a test after each step.
// The result points into the document and must not be freed.
const cJSON* json_member(const cJSON* obj, const char* key, int type) {
    if (obj == nullptr || !cJSON_IsObject(obj)) return nullptr;
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, key);
    // The low byte holds cJSON's value type; the bits above it are flags, such as the one for
    // references, and would spoil a direct comparison.
    return m != nullptr && (m->type & 0xFF) == type ? m : nullptr;
}

// Truncates toward zero and wraps modulo 2^32, because casting an out-of-range double straight to
// uint32_t is undefined. 1.9 gives 1, 4294967297 gives 1, and -1062731775 gives 3232235521, so a
// 32-bit value written as a signed number keeps its bit pattern. The argument must not be null.
uint32_t json_u32(const cJSON* number) {
    double d = number->valuedouble;
    // Infinity and NaN have no remainder to take, and would leave the cast below undefined.
    if (!isfinite(d)) return 0;
    double m = fmod(trunc(d), 4294967296.0);
    if (m < 0) m += 4294967296.0;
    return static_cast<uint32_t>(m);
}

// The text belongs to the document and dies with cJSON_Delete, so whoever stores it must copy it
// first.
const char* json_text(const cJSON* obj, const char* key) {
    const cJSON* m = json_member(obj, key, cJSON_String);
    return m != nullptr ? m->valuestring : nullptr;
}

bool reader_args(const l3vpn_data* data, const cJSON* doc, const char* reader) {
    if (data != nullptr && doc != nullptr) return true;
    VPN_LOG_ERROR_("%s: paras are invalid\n", reader);
    return false;
}

void copy_text(char* dst, size_t width, const char* src) {
    if (width == 0) return;
    size_t n = src != nullptr ? strnlen(src, width - 1) : 0;
    if (n != 0) memcpy(dst, src, n);
    dst[n] = '\0';
}

std::string dotted(uint32_t addr_net) {
    const auto* b = reinterpret_cast<const uint8_t*>(&addr_net);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

uint32_t gateway_ipv4(const l3vpn_data* data) { return data->sess.server_addr.sin_addr.s_addr; }

std::string gateway_ipv6_text(const l3vpn_data* data) {
    // Starts out as the all-zero address, so the caller gets a well-formed text even if the
    // conversion writes nothing.
    char buf[INET6_ADDRSTRLEN] = "::";
    inet_ntop(AF_INET6, &data->sess.server_addr6.sin6_addr, buf, sizeof buf);
    return buf;
}

// Blanks the IPv4 DNS servers without shrinking the list: an existing array keeps its count, and
// its counted entries become 0. Without an array, one of kDnsOverrideSlots zeros is created with
// count 0. False means that this allocation failed.
bool clear_dns_v4(l3vpn_config* cfg) {
    dns_list& dns = cfg->dns_servers;
    if (dns.v4 == nullptr) {
        dns.v4 = static_cast<uint32_t*>(calloc(kDnsOverrideSlots, sizeof(uint32_t)));
        dns.v4_count = 0;
        return dns.v4 != nullptr;
    }
    memset(dns.v4, 0, dns.v4_count * sizeof(uint32_t));
    return true;
}

bool layer3_enabled(uint32_t netpool) {
    VPN_LOG_INFO_("get_xq_config: netpool flags: [0x%x]\n", netpool);
    if ((netpool & kLayer3Enabled) != 0) return true;
    // Only bit 0x100 counts: 0x101 passes and 0xFF does not. The value is also logged
    // byte-swapped, which exposes a flag sent in the other byte order: 0x00010000 shows up as
    // 0x100.
    VPN_LOG_ERROR_("get_xq_config: l3vpn is not enabled, flags: [%x], %x\n", netpool,
                   __builtin_bswap32(netpool));
    return false;
}

int apply_json_common(l3vpn_data* data, const cJSON* doc) {
    l3vpn_config* cfg = &data->config;
    const cJSON* flag = json_member(doc, "netpool_flag", cJSON_Number);
    uint32_t netpool = flag != nullptr ? json_u32(flag) : 0;
    // Checked before anything is stored, so a refused document leaves the record unchanged. A
    // missing or non-numeric flag counts as 0 and is refused as well.
    if (!layer3_enabled(netpool)) return VPN_ERR_L3VPN_GET_CONFIG;
    cfg->netpool_flag = netpool;
    // An absent interval keeps the value already in the record, unlike the two speed-tunnel
    // members below, which fall back to 0.
    if (const cJSON* k = json_member(doc, "keepalive_interval", cJSON_Number)) {
        cfg->keepalive_interval = json_u32(k);
        VPN_LOG_INFO_("keep alive interval: [%d]\n", static_cast<int>(cfg->keepalive_interval));
    }
    const cJSON* speed = json_member(doc, "allow_speed_tunnel", cJSON_Number);
    const cJSON* encrypt = json_member(doc, "speed_tunnel_encryption", cJSON_Number);
    // Both members must be JSON numbers; a JSON true has another type and reads as 0, that is,
    // off. Only the low eight bits are kept.
    cfg->allow_speed_tunnel = static_cast<uint8_t>(speed != nullptr ? json_u32(speed) : 0);
    cfg->speed_tunnel_encryption = static_cast<uint8_t>(encrypt != nullptr ? json_u32(encrypt) : 0);
    VPN_LOG_INFO_("speed tunnel: [%d], encrypt: [%d]\n", cfg->allow_speed_tunnel,
                  cfg->speed_tunnel_encryption);
    copy_member(cfg->cur_acsmode, sizeof cfg->cur_acsmode, doc, "cur_acsmode");
    VPN_LOG_INFO_("get_xq_config: get current access mode:%s.\n", cfg->cur_acsmode);
    copy_member(cfg->redirect_url, sizeof cfg->redirect_url, doc, "redirect_url");
    VPN_LOG_INFO_("get_xq_config: get current redirect_url:%s.\n", cfg->redirect_url);
    copy_member(cfg->redirect_browser, sizeof cfg->redirect_browser, doc, "redirect_browser");
    VPN_LOG_INFO_("get_xq_config: get current redirect_browser:%s.\n", cfg->redirect_browser);
    // The readers' results are not checked: a failed one keeps what it stored.
    parse_xq_hostmap(data, doc);
    parse_xq_launch_command(data, doc, 1);
    parse_xq_launch_command(data, doc, 0);
    return 0;
}

// Stores addresses and masks first, since both gateways are derived from them, and then runs the
// member readers. Their results are ignored, so running out of memory in one does not keep the
// next from being read.
void apply_json_network(l3vpn_data* data, const cJSON* doc) {
    l3vpn_config* cfg = &data->config;
    if (const cJSON* f = json_member(doc, "resource_group_flag", cJSON_Number)) {
        cfg->resource_group_flag = json_u32(f);
        VPN_LOG_INFO_("l3vpn resource flags: %d\n", static_cast<int>(cfg->resource_group_flag));
        if (cfg->resource_group_flag & 1) {
            // Bit 1 only ever switches the full tunnel on here; a document without it leaves
            // full_tunnel as it was.
            cfg->full_tunnel = 1;
            VPN_LOG_INFO_("tunnel mode: full tunnel\n");
        }
        if (cfg->resource_group_flag & 2) VPN_LOG_INFO_("client subnet: enable\n");
    }
    if (const cJSON* ip = json_member(doc, "client_ipv4", cJSON_Number)) cfg->virtual_ip = json_u32(ip);
    if (const cJSON* m = json_member(doc, "client_ipv4_mask", cJSON_Number)) {
        cfg->netmask = json_u32(m);
        if (cfg->netmask == 0) cfg->netmask = 0xFFFFFFFFu;
    }
    if (const char* v6 = json_text(doc, "client_ipv6")) copy_text(cfg->client_ipv6, kV6Text, v6);
    if (const char* v6m = json_text(doc, "client_ipv6_mask"))
        copy_text(cfg->client_ipv6_mask, kV6Text, v6m);
    if (cfg->virtual_ip != 0) {
        uint32_t first = (ntohl(cfg->virtual_ip) & ntohl(cfg->netmask)) + 1;
        cfg->gateway = htonl(first);
        VPN_LOG_INFO_("IPv4:%s, mask: %s\n", dotted(cfg->virtual_ip).c_str(),
                      dotted(cfg->netmask).c_str());
    }
    // Placed after both IPv6 texts are stored, because the address and the mask are taken from the
    // record, possibly from an earlier document when this one has neither.
    if (cfg->client_ipv6[0] != '\0') {
        dovev_vpn_get_ipv6_net(cfg->client_ipv6, cfg->client_ipv6_mask, nullptr, cfg->ipv6_gateway);
        VPN_LOG_INFO_("IPv6:%s/%d\n", cfg->client_ipv6,
                      dovev_vpn_get_ipv6_prefix(cfg->client_ipv6_mask));
    }
    VPN_LOG_INFO_("Include network list:\n");
    parse_xq_network(data, doc, 1);
    VPN_LOG_INFO_("Exclude network list:\n");
    parse_xq_network(data, doc, 0);
    VPN_LOG_INFO_("parse_xq_network finished\n");
    parse_xq_inside_proxy(data, doc);
    VPN_LOG_INFO_("parse_xq_inside_proxy finished\n");
    parse_xq_dns(data, doc);
    VPN_LOG_INFO_("parse_xq_dns finished\n");
    parse_xq_search_domain(data, doc);
    VPN_LOG_INFO_("parse_xq_search_domain finished\n");
    parse_xq_network_detect(data, doc);
    VPN_LOG_INFO_("parse_xq_network_detect finished\n");
    // The IPSec member is looked at only when the session has IPsec switched on with exactly 1;
    // otherwise the record's IPsec part is not touched.
    if (data->ipsec_enable == 1) {
        parse_xq_ipsec(data, doc);
        VPN_LOG_INFO_("parse_xq_ipsec finished\n");
    }
}

namespace {

// The payload as one document; the parse error is logged by its offset only
// (the network document carries the IPsec secret).
cJSON* parse_payload(std::string_view text, const char* failure_format) {
    const char* end = nullptr;
    // The length is passed along because a string_view need not end in a NUL. The final 0 means
    // that bytes after a complete document are tolerated. The caller owns the returned tree and
    // must release it with cJSON_Delete.
    cJSON* doc = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
    if (doc == nullptr) {
        // The parser reports the failing position through `end`; a null or out-of-range pointer is
        // logged as byte 0 instead of a meaningless difference.
        size_t at = end != nullptr && end >= text.data() ? static_cast<size_t>(end - text.data()) : 0;
        std::string where = "at byte " + std::to_string(at);
        // `failure_format` must contain exactly one %s, which receives the position.
        VPN_LOG_ERROR_(failure_format, where.c_str());
    }
    return doc;
}

}  // namespace

int json_common_from_text(l3vpn_data* data, std::string_view text) {
    cJSON* doc = parse_payload(text, "get_xq_config: failed to parse common config, error: %s\n");
    if (doc == nullptr) return VPN_ERR_L3VPN_GET_CONFIG;
    // A text that parses but is not an object, such as [], has no netpool_flag and is refused
    // here. The tree can be deleted right after, since the readers copy the texts they keep.
    int rc = apply_json_common(data, doc);
    cJSON_Delete(doc);
    return rc;
}

int json_network_from_text(l3vpn_data* data, std::string_view text) {
    cJSON* doc = parse_payload(text, "get_xq_config: failed to parse l3vpn config, error: %s\n");
    if (doc == nullptr) return VPN_ERR_L3VPN_GET_CONFIG;
    // Once the text parses, the result is 0 whatever members it has, so the caller learns nothing
    // about parts that were skipped.
    apply_json_network(data, doc);
    cJSON_Delete(doc);
    return 0;
}

extern "C" {

int parse_xq_hostmap(l3vpn_data* data, const cJSON* doc) {
    VPN_LOG_INFO_("parse_xq_hostmap:\n");
    if (!reader_args(data, doc, "parse_xq_hostmap")) return VPN_ERR_PARAMETER;
    const cJSON* map = json_member(doc, "hostmap", cJSON_Object);
    // Without a hostmap object both old lists stay. With one, both are dropped below, even if the
    // object names a single family: an update replaces the whole map and never merges into it.
    if (map == nullptr) return 0;
    hostmap_list& list = data->config.hostmap;
    free_entries(list.v4, list.v4_count);
    free_entries(list.v6, list.v6_count);
    if (const cJSON* v4 = json_member(map, "ipv4", cJSON_Array)) {
        int rc = parse_hostmap_v4(data, v4);
        // If the IPv4 part fails, the IPv6 list stays empty, since it was already freed above.
        if (rc != 0) return rc;
    }
    if (const cJSON* v6 = json_member(map, "ipv6", cJSON_Array)) return parse_hostmap_v6(data, v6);
    return 0;
}

int parse_xq_launch_command(l3vpn_data* data, const cJSON* doc, int is_launch) {
    VPN_LOG_INFO_("parse_xq_command: %s command\n", is_launch ? "connected" : "disconnected");
    if (!reader_args(data, doc, "parse_xq_launch_command")) return VPN_ERR_PARAMETER;
    const cJSON* items = json_member(doc, is_launch ? "launch_cmd" : "disconnect_cmd", cJSON_Array);
    if (items == nullptr) return 0;
    // is_launch selects the JSON key and the list together, so the two calls from
    // apply_json_common fill separate lists. The old commands are freed only once the new array is
    // known to be present; an empty array therefore clears the list, while an absent one keeps it.
    command_list& list = is_launch ? data->config.launch_cmd : data->config.disconnect_cmd;
    free_entries(list.cmds, list.count);
    list.cmds = static_cast<char**>(calloc(kCommandCap, sizeof(char*)));
    if (list.cmds == nullptr) {
        VPN_LOG_ERROR_("parse_xq_launch_command: memory calloc failed\n");
        return VPN_ERR_NOMEM;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, items) {
        if (list.count == kCommandCap) break;
        if (!cJSON_IsString(item)) continue;
        char* copy = strdup(item->valuestring);
        if (copy == nullptr) {
            VPN_LOG_ERROR_("parse_xq_launch_command: memory calloc failed\n");
            return VPN_ERR_NOMEM;
        }
        // Counted only once the copy exists, so free_entries never meets an uncounted or empty
        // slot, even after a failure midway. Items that are not strings take no slot.
        list.cmds[list.count++] = copy;
        VPN_LOG_INFO_(is_launch ? "launch command: [%s]\n" : "disconnected command: [%s]\n", copy);
    }
    return 0;
}

int parse_xq_inside_proxy(l3vpn_data* data, const cJSON* doc) {
    VPN_LOG_INFO_("parse_xq_inside_proxy\n");
    if (!reader_args(data, doc, "parse_xq_inside_proxy")) return VPN_ERR_PARAMETER;
    const cJSON* script = json_member(doc, "proxy_script", cJSON_Object);
    const cJSON* type = json_member(script, "type", cJSON_Number);
    const char* path = json_text(script, "path");
    // Type and path are taken together or not at all; with either one missing, the earlier proxy
    // setting stays. The lookups above accept a null `script`, so an absent proxy_script ends here
    // too.
    if (type == nullptr || path == nullptr) return 0;
    l3vpn_config* cfg = &data->config;
    cfg->inside_proxy_type = json_u32(type);
    VPN_LOG_INFO_("inside_proxy type: %d\n", static_cast<int>(cfg->inside_proxy_type));
    char* copy = strdup(path);
    if (copy == nullptr) {
        VPN_LOG_ERROR_("parse_xq_inside_proxy: memory calloc failed\n");
        return VPN_ERR_NOMEM;
    }
    // Released only after the copy has succeeded, so a failed allocation does not leave the record
    // pointing at freed memory.
    free(cfg->inside_proxy);
    cfg->inside_proxy = copy;
    VPN_LOG_INFO_("inside proxy: %s\n", copy);
    return 0;
}

// Several items add up, 16 addresses per family at most.
int parse_xq_dns(l3vpn_data* data, const cJSON* doc) {
    VPN_LOG_INFO_("parse_xq_dns\n");
    if (!reader_args(data, doc, "parse_xq_dns")) return VPN_ERR_PARAMETER;
    dns_list& dns = data->config.dns_servers;
    // The old servers go before the member is looked up, so a document without dns_servers empties
    // the list, whereas an absent hostmap or command array keeps the old one.
    free(dns.v4);
    free_entries(dns.v6, dns.v6_count);
    dns = dns_list{};
    // Allocated even if no address follows, so after a successful call v4 is non-null and may have
    // count 0. The IPv6 array is created only with its first address and otherwise stays null.
    dns.v4 = static_cast<uint32_t*>(calloc(kDnsCap, sizeof(uint32_t)));
    if (dns.v4 == nullptr) {
        VPN_LOG_ERROR_("parse_xq_dns: memory malloc failed\n");
        return VPN_ERR_NOMEM;
    }
    const cJSON* items = json_member(doc, "dns_servers", cJSON_Array);
    if (items == nullptr) {
        VPN_LOG_INFO_("parse_xq_dns: can not find dns_servers from json strings.\n");
        return 0;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, items) {
        const cJSON* addr = nullptr;
        // json_member gives null for an item without this family, and the cJSON loop macro then
        // runs zero times.
        cJSON_ArrayForEach(addr, json_member(item, "ipv4", cJSON_Array)) {
            // Leaves only the inner loop. Later items are still visited for their IPv6 addresses,
            // and their IPv4 lists stop at this same test.
            if (dns.v4_count == kDnsCap) break;
            if (!cJSON_IsNumber(addr)) continue;
            dns.v4[dns.v4_count] = json_u32(addr);
            VPN_LOG_INFO_("dns server: %s\n", dotted(dns.v4[dns.v4_count]).c_str());
            ++dns.v4_count;
        }
        cJSON_ArrayForEach(addr, json_member(item, "ipv6", cJSON_Array)) {
            if (dns.v6_count == kDnsCap) break;
            if (!cJSON_IsString(addr)) continue;
            if (dns.v6 == nullptr) dns.v6 = static_cast<char**>(calloc(kDnsCap, sizeof(char*)));
            // A failed array allocation and a failed copy both end as a null `copy`, so one check
            // covers them.
            char* copy = dns.v6 != nullptr ? strndup(addr->valuestring, kDnsV6TextMax) : nullptr;
            if (copy == nullptr) {
                VPN_LOG_ERROR_("parse_xq_dns: memory malloc failed\n");
                return VPN_ERR_NOMEM;
            }
            dns.v6[dns.v6_count++] = copy;
            VPN_LOG_INFO_("dns server: %s\n", copy);
        }
    }
    return 0;
}

int parse_xq_search_domain(l3vpn_data* data, const cJSON* doc) {
    VPN_LOG_INFO_("parse_xq_search_domain\n");
    if (!reader_args(data, doc, "parse_xq_search_domain")) return VPN_ERR_PARAMETER;
    const cJSON* items = json_member(doc, "search_domains", cJSON_Array);
    if (items == nullptr) {
        VPN_LOG_INFO_("parse_xq_search_domain: can not find search_domains from json strings\n");
        return 0;
    }
    std::string joined;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, items) {
        if (!cJSON_IsString(item)) continue;
        // The separator goes in front of each name once something has been collected:
        // ["a.example", "b.example"] becomes "a.example,b.example", with no comma at the end. An
        // empty array yields an empty text, which replaces the earlier domains; an absent one
        // keeps them.
        if (!joined.empty()) joined += ',';
        joined += item->valuestring;
    }
    char* text = strdup(joined.c_str());
    if (text == nullptr) {
        VPN_LOG_ERROR_("parse_xq_network_domain: memory alloc failed\n");
        return VPN_ERR_NOMEM;
    }
    free(data->config.search_domains);
    data->config.search_domains = text;
    VPN_LOG_INFO_("parse_xq_network_domain: %s\n", text);
    return 0;
}

int parse_xq_network_detect(l3vpn_data* data, const cJSON* doc) {
    VPN_LOG_INFO_("parse_xq_network_detect\n");
    if (!reader_args(data, doc, "parse_xq_network_detect")) return VPN_ERR_PARAMETER;
    detect_list& list = data->config.network_detect_servers;
    // Each family is one flat array of entries, so a plain free is enough. It happens before the
    // lookup, so a document without detection servers clears the old ones.
    free(list.v4);
    free(list.v6);
    list = detect_list{};
    const cJSON* servers = json_member(doc, "network_detect_servers", cJSON_Object);
    if (servers == nullptr) {
        VPN_LOG_INFO_("parse_xq_network_detect: can not find network_detect_servers from json strings.\n");
        return 0;
    }
    bool ok = read_detect_family<detect_v4>(
        servers, "ipv4", list.v4, list.v4_count, [](const cJSON* item, detect_v4& slot) {
            const cJSON* ip = json_member(item, "ip", cJSON_Number);
            const cJSON* port = json_member(item, "port", cJSON_Number);
            // Returning here leaves a zeroed slot that still counts, so users of the list have to
            // expect entries with address 0 and port 0.
            if (ip == nullptr || port == nullptr) return;
            slot.ip = json_u32(ip);
            slot.port = static_cast<uint16_t>(json_u32(port));
            VPN_LOG_INFO_("parse_xq_network_detect: ipv4 address: %s:%d\n", dotted(slot.ip).c_str(),
                          slot.port);
        });
    // The IPv6 family is read only if the IPv4 one did not run out of memory; an absent IPv4 list
    // counts as success.
    ok = ok && read_detect_family<detect_v6>(
                   servers, "ipv6", list.v6, list.v6_count, [](const cJSON* item, detect_v6& slot) {
                       const char* ip = json_text(item, "ip");
                       const cJSON* port = json_member(item, "port", cJSON_Number);
                       if (ip == nullptr || port == nullptr) return;
                       copy_text(slot.ip, sizeof slot.ip, ip);
                       slot.port = static_cast<uint16_t>(json_u32(port));
                       VPN_LOG_INFO_("parse_xq_network_detect: ipv6 address: [%s]:%d\n", slot.ip,
                                     slot.port);
                   });
    if (!ok) return VPN_ERR_NOMEM;
    return 0;
}

int parse_xq_ipsec(l3vpn_data* data, const cJSON* doc) {
    if (!reader_args(data, doc, "parse_xq_ipsec")) return VPN_ERR_PARAMETER;
    const cJSON* obj = json_member(doc, "IPSec", cJSON_Object);
    // Without the object the whole IPsec part keeps its values, and the rekey defaults below are
    // not applied either.
    if (obj == nullptr) {
        VPN_LOG_INFO_("parse_xq_ipsec: cannot find \"IPSec\" object from json message\n");
        return 0;
    }
    ipsec_config& ip = data->config.ipsec;
    constexpr int W = VPN_LOG_WARNING;
    // Logged at information level, unlike the warnings for the members that follow, since a
    // missing remote_addrs is an expected case.
    ipsec_text(ip.remote_addrs, sizeof ip.remote_addrs, obj, "remote_addrs", VPN_LOG_INFO,
               "parse_xq_ipsec: no remote_addrs here, client will copy site address later\n");
    ipsec_text(ip.local_id, sizeof ip.local_id, obj, "local_id", W,
               "parse_xq_ipsec: local_id is NULL or invalid\n");
    ipsec_text(ip.remote_id, sizeof ip.remote_id, obj, "remote_id", W,
               "parse_xq_ipsec: remote_id is NULL or invalid\n");
    VPN_LOG_INFO_("parse_xq_ipsec: remote_addrs=[%s], remote_id=[%s], local_id=[%s]\n",
                  ip.remote_addrs, ip.remote_id, ip.local_id);
    ipsec_text(ip.local_auth, sizeof ip.local_auth, obj, "local_auth", W,
               "parse_xq_ipsec: local_auth method is NULL or invalid\n");
    ipsec_text(ip.remote_auth, sizeof ip.remote_auth, obj, "remote_auth", W,
               "parse_xq_ipsec: remote_auth method is NULL or invalid\n");
    VPN_LOG_INFO_("parse_xq_ipsec: local_auth=%s, remote_auth=%s\n", ip.local_auth, ip.remote_auth);
    // The member is tested first so that success can be logged without printing the secret. The
    // null message keeps ipsec_text silent; for the optional members below as well, absence is not
    // reported.
    if (json_text(obj, "IKE_secret") != nullptr) {
        ipsec_text(ip.ike_secret, sizeof ip.ike_secret, obj, "IKE_secret", W, nullptr);
        VPN_LOG_INFO_("parse_xq_ipsec: IKE session secret is parsed successfully.\n");
    }
    if (json_text(obj, "IKE_version") != nullptr) {
        ipsec_text(ip.ike_version, sizeof ip.ike_version, obj, "IKE_version", W, nullptr);
        VPN_LOG_INFO_("parse_xq_ipsec: This is IKEv%s\n", ip.ike_version);
    }
    if (json_text(obj, "ike") != nullptr) {
        ipsec_text(ip.ike_proposals, sizeof ip.ike_proposals, obj, "ike", W, nullptr);
        VPN_LOG_INFO_("parse_xq_ipsec: ike_proposals=[%s]\n", ip.ike_proposals);
    }
    if (json_text(obj, "esp_proposals") != nullptr) {
        ipsec_text(ip.esp_proposals, sizeof ip.esp_proposals, obj, "esp_proposals", W, nullptr);
        VPN_LOG_INFO_("parse_xq_ipsec: esp_proposals=[%s]\n", ip.esp_proposals);
    }
    // An absent port only causes a warning and leaves the stored number alone; no default is set
    // here.
    if (const cJSON* port = json_member(obj, "charon-udp-port", cJSON_Number)) {
        ip.charon_udp_port = json_u32(port);
        VPN_LOG_INFO_("parse_xq_ipsec: IPSec local UDP port=%d\n", static_cast<int>(ip.charon_udp_port));
    } else {
        VPN_LOG_WARNING_("parse_xq_ipsec: charon-udp-port is NULL or invalid\n");
    }
    if (const cJSON* port = json_member(obj, "charon-natt-port", cJSON_Number)) {
        ip.charon_natt_port = json_u32(port);
        VPN_LOG_INFO_("parse_xq_ipsec: IPSec local NAT-T UDP port=%d\n",
                      static_cast<int>(ip.charon_natt_port));
    } else {
        VPN_LOG_WARNING_("parse_xq_ipsec: charon-natt-port is NULL or invalid\n");
    }
    if (const char* t = json_text(obj, "ike_rekey_time")) {
        copy_text(ip.ike_rekey_time, sizeof ip.ike_rekey_time, t);
        VPN_LOG_INFO_("parse_xq_ipsec: IPSec IKE rekey time=%s\n", ip.ike_rekey_time);
    } else {
        VPN_LOG_WARNING_("parse_xq_ipsec: ike_rekey_time is NULL or invalid\n");
        // The two rekey times are the only IPsec members with a default, so they are never left
        // over from an earlier document. They are kept as text, as received, without a check that
        // they are numeric.
        copy_text(ip.ike_rekey_time, sizeof ip.ike_rekey_time, "86400");
        VPN_LOG_INFO_("parse_xq_ipsec: set ike_rekey_time to 86400\n");
    }
    if (const char* t = json_text(obj, "child_rekey_time")) {
        copy_text(ip.child_rekey_time, sizeof ip.child_rekey_time, t);
        VPN_LOG_INFO_("parse_xq_ipsec: IPSec child rekey time=%s\n", ip.child_rekey_time);
    } else {
        VPN_LOG_WARNING_("parse_xq_ipsec: child_rekey_time is NULL or invalid\n");
        copy_text(ip.child_rekey_time, sizeof ip.child_rekey_time, "36000");
        VPN_LOG_INFO_("parse_xq_ipsec: set child_rekey_time to 36000\n");
    }
    return 0;
}

}  // extern "C"
