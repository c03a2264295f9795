// What the configuration readers of the tunnel share: where legacy bytes come
// from, small helpers over cJSON members, bounded text copies and the dotted
// form of addresses for the log lines.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vpn_types.h"

// Where the legacy readers take their bytes from: the session's TLS stream in
// the exchange, memory in tests and fuzzing. Both count what they deliver.
class config_source {
public:
    virtual ~config_source() = default;
    // Exactly n bytes into buf: n, or -1 (a failed read or a stop request).
    virtual int readn(void* buf, size_t n) = 0;
    // Whether the session is being stopped (checked after every read).
    virtual bool stopping() = 0;
};

// The session's TLS stream.
class tls_config_source : public config_source {
public:
    explicit tls_config_source(vpn_session* sess) : sess_(sess) {}
    int readn(void* buf, size_t n) override;
    bool stopping() override;

private:
    vpn_session* sess_;
};

// Bytes in hand; every read past their end fails.
class memory_config_source : public config_source {
public:
    explicit memory_config_source(std::string_view bytes) : left_(bytes) {}
    int readn(void* buf, size_t n) override;
    bool stopping() override { return false; }

private:
    std::string_view left_;
};

// The legacy readers over a source (the get_xq_* calls use the TLS stream).
int read_legacy_hostmap(l3vpn_data* data, config_source& src, uint32_t section_length);
int read_legacy_commands(l3vpn_data* data, config_source& src, uint32_t section_length,
                         int is_launch);
int read_legacy_networks(l3vpn_data* data, config_source& src, uint32_t record_count,
                         int is_include);
int read_legacy_inside_proxy(l3vpn_data* data, config_source& src, uint32_t present);
int read_legacy_dns(l3vpn_data* data, config_source& src, uint32_t server_count);
int read_legacy_wins(l3vpn_data* data, config_source& src, uint32_t server_count);
int read_legacy_search_domain(l3vpn_data* data, config_source& src, uint32_t text_length);

// The fixed records after the 'Q' and the 'U' header and everything behind
// them. The common record: 0, 2, 8 (announces more than the payload limit),
// 40 (layer 3 not enabled) or 41; the network record: 0, 2, 8 or 41.
int read_legacy_common(l3vpn_data* data, config_source& src);
int read_legacy_network(l3vpn_data* data, config_source& src);

// Whether the netpool flags enable layer 3 for the user (logged either way).
bool layer3_enabled(uint32_t netpool);

// The two JSON documents: 0, or 40 for the common document without layer 3.
int apply_json_common(l3vpn_data* data, const cJSON* doc);
void apply_json_network(l3vpn_data* data, const cJSON* doc);

// The gateway's own addresses, for host-map entries that name it.
uint32_t gateway_ipv4(const l3vpn_data* data);
std::string gateway_ipv6_text(const l3vpn_data* data);

// A member of the document only when it has the wanted type.
const cJSON* json_member(const cJSON* obj, const char* key, int type);
// The low 32 bits of a JSON number (addresses come as signed or unsigned).
uint32_t json_u32(const cJSON* number);
// A JSON string, or null.
const char* json_text(const cJSON* obj, const char* key);

// A JSON reader's two arguments; false (logged as `reader`'s) when one is null.
bool reader_args(const l3vpn_data* data, const cJSON* doc, const char* reader);

// Copies at most width - 1 characters and terminates.
void copy_text(char* dst, size_t width, const char* src);
// "a.b.c.d" of an address in network order.
std::string dotted(uint32_t addr_net);

// Sets every IPv4 DNS entry to 0, first making the 16-address array when the
// record has none: the DNS override writes its servers from slot 0.
bool clear_dns_v4(l3vpn_config* cfg);
inline constexpr uint32_t kDnsOverrideSlots = 16;
