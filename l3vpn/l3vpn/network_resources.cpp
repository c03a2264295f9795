// The network resource lists of the JSON configuration, and the IPv4 and
// IPv6 mask and address texts around them.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dovev_vpn.h"
#include "tunnel_config_internal.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_tunnel_open.h"
#include "vpn_util.h"

namespace {

// Entries per family and list that the JSON form keeps.
constexpr uint32_t kNetworkCap = 1024;
// Address and mask texts fit 136-byte fields.
constexpr size_t kV6Text = 136;
// The duplicate tests compare one character less than this, 255, leaving room for the terminator,
// so a domain cut to 255 characters when stored still matches its full text.
constexpr size_t kDomainText = 256;

// An IPv6 address as eight 16-bit groups in host order, first group first, so that address and
// mask can be combined group by group.
struct in6_groups {
    uint16_t g[8];
};

// Null or unreadable text gives all zero groups, the same as "::"; the caller is not told the
// difference.
in6_groups parse_v6(const char* text) {
    in6_groups out{};
    in6_addr a{};
    if (text != nullptr && inet_pton(AF_INET6, text, &a) == 1)
        for (int i = 0; i < 8; ++i)
            out.g[i] = static_cast<uint16_t>(a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1]);
    return out;
}

// inet_ntop writes one fixed spelling per address, so two equal networks give equal strings and
// read_v6 can compare them with strcmp.
std::string v6_text(const in6_groups& groups) {
    in6_addr a{};
    for (int i = 0; i < 8; ++i) {
        a.s6_addr[2 * i] = static_cast<uint8_t>(groups.g[i] >> 8);
        a.s6_addr[2 * i + 1] = static_cast<uint8_t>(groups.g[i]);
    }
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a, buf, sizeof buf) != nullptr ? buf : "::";
}

// The list owns both arrays, which come from calloc. Freeing null is allowed, so a list that was
// never filled may be cleared too; the reset also zeroes the counts.
void clear_list(network_list* list) {
    free(list->v4);
    free(list->v6);
    *list = network_list{};
}

// An item's common members; false when it is no network resource to store.
struct resource_item {
    // ip, mask and a domain that is present point into the JSON document, so an item must not
    // outlive it.
    const cJSON* ip;
    const cJSON* mask;
    const char* domain;
    int sandbox;
};

// ip_type is the JSON type expected for both ip and mask: numbers for IPv4, strings for IPv6. On
// false, *out may be partly filled and must not be used.
bool take_item(const cJSON* item, int ip_type, resource_item* out) {
    const cJSON* type = json_member(item, "resource_type", cJSON_Number);
    out->ip = json_member(item, "ip", ip_type);
    out->mask = json_member(item, "mask", ip_type);
    if (type == nullptr || out->ip == nullptr || out->mask == nullptr) return false;
    uint32_t res_type = json_u32(type);
    if (res_type != 0 && res_type != 1) {
        VPN_LOG_INFO_("get_xq_network: res type:%u\n", res_type);
        return false;
    }
    const char* domain = json_text(item, "domain");
    // Never null, because the callers pass it to strncmp and copy_text.
    out->domain = domain != nullptr ? domain : "";
    const cJSON* sandbox = json_member(item, "Sandbox", cJSON_Number);
    out->sandbox = sandbox != nullptr ? static_cast<int>(json_u32(sandbox)) : 0;
    return true;
}

// Sandbox resources are routed only where the platform can route them.
bool skip_sandbox(int sandbox) { return sandbox == 1 && GetWindowsVersion10orAboveFlag() == 0; }

// Fills the IPv4 half of the list. Unsuitable items are passed over and do not fail the parse; the
// only error is a failed allocation. The array has room for all 1024 entries from the start, so
// entries never move while the list is built.
int read_v4(l3vpn_config* cfg, network_list* list, const cJSON* items, bool include) {
    list->v4 = static_cast<network_v4*>(calloc(kNetworkCap, sizeof(network_v4)));
    if (list->v4 == nullptr) {
        VPN_LOG_ERROR_("parse_xq_network: memory alloc failed\n");
        return VPN_ERR_NOMEM;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, items) {
        // Items beyond the cap are dropped without an error.
        if (list->v4_count == kNetworkCap) break;
        resource_item it;
        if (!cJSON_IsObject(item) || !take_item(item, cJSON_Number, &it)) continue;
        uint32_t ip = json_u32(it.ip);
        uint32_t mask = json_u32(it.mask);
        VPN_LOG_INFO_("network: %s/%s, domain: %s, sandbox: %d\n", dotted(ip).c_str(),
                      dotted(mask).c_str(), it.domain, it.sandbox);
        if (include && ip == 0 && mask == 0) cfg->full_tunnel = 1;
        uint32_t net = ip & mask;
        bool duplicate = false;
        for (uint32_t i = 0; i < list->v4_count && !duplicate; ++i) {
            const network_v4& e = list->v4[i];
            duplicate = e.net == net && e.mask == mask &&
                        strncmp(e.domain, it.domain, kDomainText - 1) == 0;
        }
        if (duplicate || skip_sandbox(it.sandbox)) continue;
        network_v4& e = list->v4[list->v4_count++];
        e.net = net;
        e.mask = mask;
        e.sandbox = static_cast<uint8_t>(it.sandbox);
        copy_text(e.domain, sizeof e.domain, it.domain);
        const char* wg_name = json_text(item, "wg_name");
        if (wg_name != nullptr && wg_name[0] != '\0') save_wg_route_to_reg(wg_name, net, mask);
    }
    return 0;
}

// The IPv6 counterpart of read_v4: addresses and masks arrive as text and are stored as text.
int read_v6(l3vpn_config* cfg, network_list* list, const cJSON* items, bool include) {
    list->v6 = static_cast<network_v6*>(calloc(kNetworkCap, sizeof(network_v6)));
    if (list->v6 == nullptr) {
        VPN_LOG_ERROR_("parse_xq_network: memory alloc failed\n");
        return VPN_ERR_NOMEM;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, items) {
        if (list->v6_count == kNetworkCap) break;
        resource_item it;
        if (!cJSON_IsObject(item) || !take_item(item, cJSON_String, &it)) continue;
        char ip[kV6Text];
        char mask[kV6Text];
        char net[kV6Text];
        // The JSON strings can have any length, so they are cut to the fixed buffers before use.
        copy_text(ip, sizeof ip, it.ip->valuestring);
        copy_text(mask, sizeof mask, it.mask->valuestring);
        // Only the network is wanted here; the null argument leaves out the gateway.
        dovev_vpn_get_ipv6_net(ip, mask, net, nullptr);
        VPN_LOG_INFO_("network: %s/%d, domain:%s, sandbox: %d\n", ip,
                      dovev_vpn_get_ipv6_prefix(mask), it.domain, it.sandbox);
        if (include && strcmp(net, "::") == 0) cfg->full_tunnel = 1;
        // Networks are compared in the spelling of inet_ntop, but masks as they were written, so
        // one mask spelled in two ways makes two entries.
        bool duplicate = false;
        for (uint32_t i = 0; i < list->v6_count && !duplicate; ++i) {
            const network_v6& e = list->v6[i];
            duplicate = strcmp(e.net, net) == 0 && strcmp(e.mask, mask) == 0 &&
                        strncmp(e.domain, it.domain, kDomainText - 1) == 0;
        }
        if (duplicate || skip_sandbox(it.sandbox)) continue;
        network_v6& e = list->v6[list->v6_count++];
        copy_text(e.net, sizeof e.net, net);
        copy_text(e.mask, sizeof e.mask, mask);
        e.sandbox = static_cast<uint8_t>(it.sandbox);
        copy_text(e.domain, sizeof e.domain, it.domain);
    }
    return 0;
}

}  // namespace

extern "C" {

// Rebuilds the include or the exclude list from the document. Returns 0 on success, also when the
// document has no such section; the list is then empty. full_tunnel is only ever set to 1 in this
// path, so a value from an earlier call stays.
int parse_xq_network(l3vpn_data* data, const cJSON* doc, int is_include) {
    VPN_LOG_INFO_("parse_xq_network: %s network, win10:%d\n", is_include ? "include" : "exclude",
                  GetWindowsVersion10orAboveFlag());
    if (!reader_args(data, doc, "parse_xq_network")) return VPN_ERR_PARAMETER;
    l3vpn_config* cfg = &data->config;
    network_list* list = is_include ? &cfg->include_networks : &cfg->exclude_networks;
    // Done before the section is looked up, so entries of an earlier configuration do not survive
    // a document without one.
    clear_list(list);
    const cJSON* res = json_member(
        doc, is_include ? "include_network_resource" : "exclude_network_resource", cJSON_Object);
    if (res == nullptr) return 0;
    if (const cJSON* v4 = json_member(res, "ipv4", cJSON_Array)) {
        int rc = read_v4(cfg, list, v4, is_include != 0);
        if (rc != 0) return rc;
    }
    if (const cJSON* v6 = json_member(res, "ipv6", cJSON_Array)) {
        int rc = read_v6(cfg, list, v6, is_include != 0);
        if (rc != 0) return rc;
    }
    VPN_LOG_INFO_(cfg->full_tunnel ? "parse_xq_network: tunnel node: full tunnel\n"
                                   : "parse_xq_network: tunnel node: split tunnel\n");
    return 0;
}

// Adds up the one bits digit by digit, without parsing the address: "ffff:fe00::" gives 16 + 4 + 3
// = 23. The text must be a contiguous mask in lower-case hex; other characters add nothing. Null
// gives -1.
int dovev_vpn_get_ipv6_prefix(const char* mask) {
    if (mask == nullptr) {
        VPN_LOG_ERROR_("get_ipv6_prefix: para is invalid\n");
        return -1;
    }
    int prefix = 0;
    for (const char* p = mask; *p != '\0'; ++p) {
        switch (*p) {
            case 'f': prefix += 4; break;
            case 'e': prefix += 3; break;
            case 'c': prefix += 2; break;
            case '8': prefix += 1; break;
            default: break;
        }
    }
    return prefix;
}

// Writes the mask text for a prefix of 0 to 128; out must have room for 136 bytes. Any other
// prefix leaves out untouched.
void dovev_vpn_convert_prefix_to_mask(int prefix, char* out) {
    if (out == nullptr || prefix < 0 || prefix > 128) {
        VPN_LOG_ERROR_("convert prefix to mask: paras are invalid\n");
        return;
    }
    std::string mask;
    if (prefix == 0) {
        mask = "::";
    } else if (prefix == 128) {
        mask = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    } else {
        int group_digits = 0;
        // Each full four bits give one 'f', with a colon after every fourth digit, so whole groups
        // leave a trailing colon: 64 gives "ffff:ffff:ffff:ffff:", and the colon added below
        // completes the "::".
        for (int i = 0; i < prefix / 4; ++i) {
            mask += 'f';
            if (++group_digits == 4) {
                mask += ':';
                group_digits = 0;
            }
        }
        if (prefix % 4 != 0) {
            // One, two or three bits left over make 8, c or e. Prefix 10 gives "ff" and then 'c',
            // padded to "ffc0::".
            mask += "8ce"[prefix % 4 - 1];
            ++group_digits;
        }
        if (group_digits == 0) {
            // Whole groups of f: the zero groups behind them collapse.
            mask += ':';
        } else {
            mask.append(static_cast<size_t>(4 - group_digits), '0');
            // Eight groups need no "::"; fewer do.
            if (prefix < 113) mask += "::";
        }
    }
    copy_text(out, kV6Text, mask.c_str());
}

// Either output may be null; otherwise it needs 136 bytes. For 2001:db8::5 with mask
// ffff:ffff:ffff:ffff:: the network is 2001:db8:: and the gateway 2001:db8::1.
void dovev_vpn_get_ipv6_net(const char* addr, const char* mask, char* net_out, char* gw_out) {
    in6_groups a = parse_v6(addr);
    in6_groups m = parse_v6(mask);
    in6_groups net{};
    in6_groups gw{};
    for (int i = 0; i < 8; ++i) {
        net.g[i] = static_cast<uint16_t>(a.g[i] & m.g[i]);
        // The gateway keeps the whole address group wherever the mask group is not zero, unlike
        // the bitwise network above.
        gw.g[i] = m.g[i] != 0 ? a.g[i] : 0;
    }
    if (net_out != nullptr) copy_text(net_out, kV6Text, v6_text(net).c_str());
    if (gw_out != nullptr) copy_text(gw_out, kV6Text, (v6_text(gw) + "1").c_str());
}

// Takes the mask as a number whose top bits are the network part: 0xFFFFFF00 has 8 trailing zeros
// and gives 24. A mask with gaps, such as 0xFF00FF00, gives 0, the same as an empty mask.
int mask2len(uint32_t mask) {
    if (mask == 0) return 0;
    int low = __builtin_ctz(mask);
    // Built from the position of the lowest one bit, this is the only contiguous mask that ends
    // there.
    uint32_t expected = low == 0 ? 0xFFFFFFFFu : ~((1u << low) - 1);
    return mask == expected ? 32 - low : 0;
}

void save_wg_route_to_reg(const char*, uint32_t, uint32_t) {}

}  // extern "C"
