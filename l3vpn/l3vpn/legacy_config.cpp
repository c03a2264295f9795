// The legacy binary form of the tunnel configuration: the fixed records after
// the 'Q' and 'U' headers and the sections they announce, read piece by piece
// from the stream. Every length comes from the gateway, so none sizes an
// allocation before its bytes have been checked against what may follow: a
// form is held to the payload limit as a whole, each text to 64 KiB, and a
// section whose entry fails is read to its end so the stream stays in step.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "tls_conn.h"
#include "tunnel_config_internal.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_tunnel_open.h"
#include "wire_io.h"

namespace {

// The common record's named fields fill 54 of these 56 bytes and the last two are read but not
// decoded; the network record is exactly nine 4-byte fields, 36 bytes.
constexpr size_t kCommonRecordLen = 56;
constexpr size_t kNetworkRecordLen = 36;
constexpr size_t kHostHeadLen = 8;
constexpr uint32_t kHostNameMax = 255;
// The host map's array starts at 32 pointers and grows by 16, so a full map of 1024 entries takes
// 62 further reallocations.
constexpr uint32_t kHostmapFirst = 32;
constexpr uint32_t kHostmapStep = 16;
// One slot more than the commands kept, so the last pointer stays null from calloc and ends the
// array for a reader that walks to null.
constexpr uint32_t kCommandSlots = 16;
constexpr uint32_t kCommandsKept = 15;
constexpr size_t kNetworkRecord = 280;
constexpr size_t kNetworkTypeAt = 20;
constexpr uint32_t kNetworkFirst = 16;
constexpr uint32_t kDnsKept = 100;
constexpr uint32_t kDnsMinSlots = 16;
// Room for 64 servers of 4 bytes; a 65th makes 260 bytes and the section is refused.
constexpr uint64_t kWinsBuffer = 256;
constexpr size_t kDrainPiece = 4096;
constexpr size_t kProxyHeadLen = 8;
// Per-entry lines of one section; past them the entries are only counted. The
// host map keeps as many entries as the JSON form does.
constexpr uint32_t kEntryLines = 1024;
constexpr uint32_t kHostmapKept = 1024;

// One read of a reader: 0, 2 (failed) or 41 (stop, also in `error`), counted.
int take(l3vpn_data* data, config_source& src, void* buf, size_t n, int* last_read) {
    // A stop is looked at before the byte count, so a read that came up short because the session
    // is stopping reports the interruption and not a read failure.
    int got = src.readn(buf, n);
    if (src.stopping()) {
        data->sess.error = VPN_ERR_INTERRUPTED;
        return VPN_ERR_INTERRUPTED;
    }
    // A short read counts as a failure: nothing is added to the statistics and `last_read` keeps
    // the size of the last complete read.
    if (got < 0 || static_cast<size_t>(got) != n) return VPN_ERR_SSL_READ;
    if (n != 0) stat_recv_add(n);
    if (last_read != nullptr) *last_read = got;
    return 0;
}

// Reads and drops `n` bytes in pieces.
int drain(l3vpn_data* data, config_source& src, uint64_t n) {
    // The length may come straight from the gateway, so the bytes go through a fixed stack buffer
    // instead of an allocation: 10000 bytes are read as 4096, 4096 and 1808.
    char scratch[kDrainPiece];
    while (n > 0) {
        size_t piece = n < kDrainPiece ? static_cast<size_t>(n) : kDrainPiece;
        int rc = take(data, src, scratch, piece, nullptr);
        if (rc != 0) return rc;
        n -= piece;
    }
    return 0;
}

// The rest of a section whose entry failed is read and dropped, so the next
// reader, or the data path, starts at its own first byte: `code`, or 41.
int abandon(l3vpn_data* data, config_source& src, uint64_t rest, int code) {
    // `rest` must be exactly the section's unread bytes. A read failure while draining is hidden
    // behind `code`, the first failure; a stop is the one result that replaces it.
    int rc = drain(data, src, rest);
    return rc == VPN_ERR_INTERRUPTED ? rc : code;
}

// The first `first` entries of a section pass; the others are counted and
// told in one line when the section ends, however it ends. Per-entry lines go
// through one of these, so a gateway's section cannot fill the log.
class first_entries {
public:
    // The format must hold one %u for the count. Only the pointer is kept, so the text has to
    // outlive the object; the callers pass literals.
    first_entries(const char* rest_format, uint32_t first) : rest_format_(rest_format), left_(first) {}
    // Running in the destructor makes the summary line appear on early returns too, and nothing is
    // logged when no entry went over the limit.
    ~first_entries() {
        if (rest_ != 0) VPN_LOG_INFO_(rest_format_, rest_);
    }
    // A copy would carry the count along and log the summary a second time.
    first_entries(const first_entries&) = delete;
    first_entries& operator=(const first_entries&) = delete;
    // Each call uses up one of the allowed entries, so it must be called once per entry.
    bool take() {
        if (left_ == 0) {
            ++rest_;
            return false;
        }
        --left_;
        return true;
    }

private:
    const char* rest_format_;
    uint32_t left_;
    uint32_t rest_ = 0;
};

// A form's records and sections are held to the limit of a JSON payload
// before anything of it is kept.
bool form_fits(uint64_t form_len, const char* form) {
    // A form exactly at the limit passes. The callers add up the gateway's 32-bit lengths in 64
    // bits, so a sum above 4 GiB cannot wrap to a small number and slip under it.
    size_t max = tunnel_config_max_json_len();
    if (form_len <= max) return true;
    VPN_LOG_ERROR_("get_xq_config: %s config data len [%llu] is above %zu\n", form,
                   static_cast<unsigned long long>(form_len), max);
    return false;
}

// Reads the lengths inside the sections, which are big-endian, while the fixed records hold
// little-endian numbers: 00 00 01 2C gives 300. The first byte is cast before the shift because a
// byte of 128 or more moved 24 bits would not fit a signed int.
uint32_t be32_at(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Enlarges an array to `wanted` elements and zeroes the new part; a null array with capacity 0 is
// a valid start. On failure the array and its capacity are unchanged, so the caller still owns
// what was stored. Elements are moved bytewise by realloc, so T must be a plain type.
template <typename T>
bool grow(T*& array, uint32_t* capacity, uint32_t wanted) {
    if (wanted <= *capacity) return true;
    auto* bigger = static_cast<T*>(realloc(array, static_cast<size_t>(wanted) * sizeof(T)));
    if (bigger == nullptr) return false;
    memset(bigger + *capacity, 0, static_cast<size_t>(wanted - *capacity) * sizeof(T));
    array = bigger;
    *capacity = wanted;
    return true;
}

// Frees each entry and then the array, and resets both fields so that a second call does nothing.
// `v4_count` must cover only slots that were filled.
void free_hostmap_v4(hostmap_list& map) {
    if (map.v4 != nullptr)
        for (uint32_t i = 0; i < map.v4_count; ++i) free(map.v4[i]);
    free(map.v4);
    map.v4 = nullptr;
    map.v4_count = 0;
}

// Frees the texts and the array, then resets the whole list, which makes it ready to be filled
// again.
void free_commands(command_list& list) {
    if (list.cmds != nullptr)
        for (uint32_t i = 0; i < list.count; ++i) free(list.cmds[i]);
    free(list.cmds);
    list = command_list{};
}

}  // namespace

int tls_config_source::readn(void* buf, size_t n) {
    // The lengths passed in this file are far below INT_MAX: drained pieces stop at 4096 bytes and
    // texts at their limit plus one, so the narrowing loses nothing.
    return ssl_readn(sess_, buf, static_cast<int>(n));
}

bool tls_config_source::stopping() { return vpn_session_stopping(sess_) != 0; }

// All or nothing: a request for more than is left returns -1 and consumes no byte. The source
// holds a view, so the bytes must outlive it.
int memory_config_source::readn(void* buf, size_t n) {
    if (n > left_.size()) return -1;
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n != 0) memcpy(buf, left_.data(), n);
    left_.remove_prefix(n);
    return static_cast<int>(n);
}

// Reads entries of a 4-byte address, a 4-byte name length and the name until `section_length`
// bytes are used up. An empty section returns 0 and leaves the earlier map in place; any other
// replaces it. Entries stored before a failure stay in the map.
int read_legacy_hostmap(l3vpn_data* data, config_source& src, uint32_t section_length) {
    VPN_LOG_INFO_("get_xq_hostmap: data len [%u]\n", section_length);
    if (section_length == 0) return 0;
    hostmap_list& map = data->config.hostmap;
    free_hostmap_v4(map);
    uint32_t capacity = 0;
    if (!grow(map.v4, &capacity, kHostmapFirst))
        return abandon(data, src, section_length, VPN_ERR_NOMEM);
    first_entries kept("get_xq_hostmap: %u more entries dropped\n", kHostmapKept);
    uint32_t remaining = section_length;
    int last_read = 0;
    while (remaining != 0) {
        uint8_t head[kHostHeadLen];
        // Fewer than 8 bytes cannot hold another entry head. Reading a full head here would take
        // bytes of the next section, so a tail of, say, 5 bytes is drained and the section fails.
        if (remaining < kHostHeadLen) {
            VPN_LOG_ERROR_("get_xq_hostmap: failed to read ip from ssl tunnel, ret: %d\n", -1);
            return abandon(data, src, remaining, VPN_ERR_SSL_READ);
        }
        int rc = take(data, src, head, sizeof head, &last_read);
        if (rc != 0) {
            // There is no draining after a failed read: the stream itself gave out or the session
            // is stopping, so no position is left to keep.
            if (rc == VPN_ERR_SSL_READ) VPN_LOG_ERROR_("get_xq_hostmap: failed to read ip from ssl tunnel, ret: %d\n", -1);
            return rc;
        }
        // Subtracted right after each successful read, so that whichever check fails next hands
        // the exact unread rest to abandon().
        remaining -= kHostHeadLen;
        uint32_t addr;
        // The address stays in network byte order, as stored in the map and passed to dotted();
        // only the length is converted.
        memcpy(&addr, head, 4);
        uint32_t name_len = be32_at(head + 4);
        // This bound is what keeps the read below inside `name`, whose 256 bytes leave room for
        // the terminator after 255 characters.
        if (name_len > kHostNameMax) {
            VPN_LOG_ERROR_("get_xq_hostmap: host name length is too long.\n");
            return abandon(data, src, remaining, VPN_ERR_BUFFER_SMALL);
        }
        // A name running past the section would eat into the next one and make the unsigned
        // `remaining` wrap below zero.
        if (name_len > remaining) {
            VPN_LOG_ERROR_("get_xq_hostmap: failed to read host from ssl tunnel\n");
            return abandon(data, src, remaining, VPN_ERR_SSL_READ);
        }
        char name[kHostNameMax + 1] = {};
        rc = take(data, src, name, name_len, &last_read);
        if (rc != 0) {
            if (rc == VPN_ERR_SSL_READ)
                VPN_LOG_ERROR_("get_xq_hostmap: failed to read host from ssl tunnel\n");
            return rc;
        }
        remaining -= name_len;
        // Asked only after the name has been read, so a dropped entry still moves the stream on to
        // the next head.
        if (!kept.take()) continue;
        if (map.v4_count == capacity && !grow(map.v4, &capacity, map.v4_count + kHostmapStep))
            return abandon(data, src, remaining, VPN_ERR_NOMEM);
        // An entry with address zero is given the gateway's own IPv4 address.
        if (addr == 0) addr = gateway_ipv4(data);
        // Entry and name share one block, so a single free() releases both; the extra zeroed byte
        // terminates the name.
        auto* e = static_cast<hostmap_v4*>(calloc(1, sizeof(hostmap_v4) + name_len + 1));
        if (e == nullptr) return abandon(data, src, remaining, VPN_ERR_NOMEM);
        e->ip = addr;
        memcpy(e->name, name, name_len);
        // The count rises only once the entry is complete, so free_hostmap_v4() can rely on each
        // counted slot.
        map.v4[map.v4_count++] = e;
        VPN_LOG_INFO_("hostmap: [%s] <--> [%s]\n", e->name, dotted(addr).c_str());
    }
    // On success the result is the size of the last read, not the section's total: a map ending in
    // a 9-character name returns 9.
    return last_read;
}

// The section is a run of 4-byte big-endian lengths, each followed by that many characters, so one
// 3-character command takes 7 bytes. `is_launch` picks the list to replace; an empty section
// leaves that list as it was.
int read_legacy_commands(l3vpn_data* data, config_source& src, uint32_t section_length,
                         int is_launch) {
    VPN_LOG_INFO_("get_xq_launch_command: data len [%u]\n", section_length);
    if (section_length == 0) return 0;
    command_list& list = is_launch ? data->config.launch_cmd : data->config.disconnect_cmd;
    const char* kind = is_launch ? "launch" : "disconnect";
    free_commands(list);
    list.cmds = static_cast<char**>(calloc(kCommandSlots, sizeof(char*)));
    if (list.cmds == nullptr) return abandon(data, src, section_length, VPN_ERR_NOMEM);
    first_entries logged("get_xq_launch_command: %u more commands not logged\n", kEntryLines);
    uint32_t remaining = section_length;
    int last_read = 0;
    while (remaining != 0) {
        uint8_t len_bytes[4];
        if (remaining < sizeof len_bytes) {
            VPN_LOG_ERROR_("get_xq_launch_command: failed to read length from ssl tunnel, ret: %d\n", -1);
            return abandon(data, src, remaining, VPN_ERR_SSL_READ);
        }
        int rc = take(data, src, len_bytes, 4, &last_read);
        if (rc != 0) {
            if (rc == VPN_ERR_SSL_READ)
                VPN_LOG_ERROR_("get_xq_launch_command: failed to read length from ssl tunnel, ret: %d\n", -1);
            return rc;
        }
        remaining -= 4;
        uint32_t n = be32_at(len_bytes);
        // A command past the section's end would take the next message's bytes.
        if (n > remaining) {
            VPN_LOG_ERROR_("get_xq_launch_command: failed to read command from ssl tunnel\n");
            return abandon(data, src, remaining, VPN_ERR_SSL_READ);
        }
        // The gateway's length sizes the allocation: held to the sibling texts' limit.
        if (n > kLegacyTextMax) {
            VPN_LOG_ERROR_("get_xq_launch_command: command len [%u] is above %u\n", n, kLegacyTextMax);
            return abandon(data, src, remaining, VPN_ERR_BUFFER_SMALL);
        }
        // The gateway sends no terminator, so the zeroed extra byte supplies it. A length of 0 is
        // accepted and gives an empty command.
        char* text = static_cast<char*>(calloc(static_cast<size_t>(n) + 1, 1));
        if (text == nullptr) return abandon(data, src, remaining, VPN_ERR_NOMEM);
        rc = take(data, src, text, n, &last_read);
        if (rc != 0) {
            // The text is not in the list yet, so nothing else would free it.
            free(text);
            if (rc == VPN_ERR_SSL_READ) VPN_LOG_ERROR_("get_xq_launch_command: failed to read command from ssl tunnel\n");
            return rc;
        }
        remaining -= n;
        // Commands past the fifteenth are still read to keep the stream in step, then freed. The
        // flag is worked out before the count changes, so the log line and the storing agree.
        bool keep = list.count < kCommandsKept;
        if (logged.take()) VPN_LOG_INFO_(keep ? "%s command: [%s]\n" : "%s command: [%s] (dropped)\n", kind, text);
        if (keep) {
            // The list owns the text from here on and free_commands() releases it.
            list.cmds[list.count++] = text;
        } else {
            free(text);
        }
    }
    return last_read;
}

// Takes a count of 280-byte records, not a byte length. A count of 0 leaves the earlier list
// alone; otherwise both address families are cleared first, though the records fill only the IPv4
// array.
int read_legacy_networks(l3vpn_data* data, config_source& src, uint32_t record_count,
                         int is_include) {
    VPN_LOG_INFO_("get_xq_network: %s network number [%u]\n", is_include ? "include" : "exclude",
                  record_count);
    if (record_count == 0) return 0;
    l3vpn_config* cfg = &data->config;
    network_list& list = is_include ? cfg->include_networks : cfg->exclude_networks;
    free(list.v4);
    free(list.v6);
    list = network_list{};
    uint32_t capacity = 0;
    int last_read = 0;
    {
        // The inner block ends this object before the closing tunnel-mode line, so the count of
        // unlogged records is written first.
        first_entries logged("get_xq_network: %u more records not logged\n", kEntryLines);
        for (uint32_t i = 0; i < record_count; ++i) {
            uint8_t rec[kNetworkRecord];
            int rc = take(data, src, rec, sizeof rec, &last_read);
            if (rc != 0) {
                if (rc == VPN_ERR_SSL_READ) VPN_LOG_ERROR_("get_xq_network: failed to read ip from ssl tunnel, ret: %d\n", -1);
                return rc;
            }
            uint8_t type = rec[kNetworkTypeAt];
            // Types 0 and 1 are handled alike. Another type can simply be skipped because its
            // whole record has already been consumed.
            if (type != 0 && type != 1) {
                if (logged.take()) VPN_LOG_INFO_("get_xq_network: res type:%u\n", type);
                continue;
            }
            uint32_t addr;
            uint32_t mask;
            memcpy(&addr, rec, 4);
            memcpy(&mask, rec + 4, 4);
            if (logged.take()) VPN_LOG_INFO_("network: %s/%s\n", dotted(addr).c_str(), dotted(mask).c_str());
            // An include record with zero address and zero mask covers everything and switches to
            // full tunnel; the same record among the excludes does not. The flag is only set here,
            // never cleared, and the record is stored in the list as well.
            if (is_include && addr == 0 && mask == 0) cfg->full_tunnel = 1;
            // Capacity goes 0, 16, 32, 64 and so on, doubling so that long lists need few
            // reallocations.
            if (list.v4_count == capacity &&
                !grow(list.v4, &capacity, std::max(kNetworkFirst, capacity * 2)))
                return abandon(data, src, static_cast<uint64_t>(record_count - i - 1) * kNetworkRecord, VPN_ERR_NOMEM);
            network_v4& e = list.v4[list.v4_count++];
            // Host bits are cleared before storing: a last byte of 77 under a mask byte of 240
            // becomes 64. Both values are in network order, so the AND needs no conversion.
            e.net = addr & mask;
            e.mask = mask;
            e.sandbox = 0;
            e.domain[0] = '\0';
        }
    }
    VPN_LOG_INFO_(cfg->full_tunnel ? "get_xq_network: tunnel node: full tunnel\n"
                                   : "get_xq_network: tunnel node: split tunnel\n");
    return last_read;
}

// `present` is only a yes or no. The size comes from the 8-byte head: a big-endian type, then a
// big-endian text length, with one byte more than that length following in the stream.
int read_legacy_inside_proxy(l3vpn_data* data, config_source& src, uint32_t present) {
    VPN_LOG_INFO_("get_xq_inside_proxy: data len [%u]\n", present);
    if (present == 0) return 0;
    uint8_t head[kProxyHeadLen];
    int last_read = 0;
    int rc = take(data, src, head, sizeof head, &last_read);
    if (rc != 0) {
        if (rc == VPN_ERR_SSL_READ) VPN_LOG_ERROR_("get_xq_network: failed to read ip from ssl tunnel, ret: %d\n", -1);
        return rc;
    }
    l3vpn_config* cfg = &data->config;
    cfg->inside_proxy_type = be32_at(head);
    uint32_t n = be32_at(head + 4);
    VPN_LOG_INFO_("inside proxy type: %d, get_xq_inside_proxy: proxy data len: %d\n",
                  static_cast<int>(cfg->inside_proxy_type), static_cast<int>(n));
    // Added in 64 bits because a length of 0xFFFFFFFF plus one would be 0 in 32 bits, and the
    // drain would then skip nothing.
    uint64_t text_bytes = static_cast<uint64_t>(n) + 1;
    if (n > kLegacyTextMax) {
        VPN_LOG_ERROR_("get_xq_inside_proxy: proxy data len [%u] is above %u\n", n, kLegacyTextMax);
        return abandon(data, src, text_bytes, VPN_ERR_BUFFER_SMALL);
    }
    char* text = static_cast<char*>(calloc(static_cast<size_t>(text_bytes), 1));
    if (text == nullptr) return abandon(data, src, text_bytes, VPN_ERR_NOMEM);
    rc = take(data, src, text, static_cast<size_t>(text_bytes), &last_read);
    if (rc != 0) {
        free(text);
        if (rc == VPN_ERR_SSL_READ) VPN_LOG_ERROR_("get_xq_inside_proxy: failed to read inside proxy, ret: %d\n", -1);
        return rc;
    }
    // The extra byte comes from the gateway and may hold anything, so it is overwritten to make
    // sure the text ends here.
    text[n] = '\0';
    // The earlier text is released only after the new one has arrived whole, so a failed read
    // leaves it in place.
    free(cfg->inside_proxy);
    cfg->inside_proxy = text;
    VPN_LOG_INFO_("inside proxy: %s\n", text);
    return last_read;
}

// Takes a count of 4-byte addresses, reads them straight into the array and then filters them
// there. A count of 0 keeps the earlier servers.
int read_legacy_dns(l3vpn_data* data, config_source& src, uint32_t server_count) {
    VPN_LOG_INFO_("get_xq_dns: data len [%u]\n", server_count);
    if (server_count == 0) return 0;
    dns_list& dns = data->config.dns_servers;
    free(dns.v4);
    // The count stays 0 until the filter is done, so after a failure no half-read address is
    // counted as a server.
    dns.v4 = nullptr;
    dns.v4_count = 0;
    // Beyond 100 servers the rest is read and dropped.
    uint32_t kept = std::min(server_count, kDnsKept);
    dns.v4 = static_cast<uint32_t*>(calloc(std::max(kept, kDnsMinSlots), sizeof(uint32_t)));
    if (dns.v4 == nullptr)
        return abandon(data, src, static_cast<uint64_t>(server_count) * 4, VPN_ERR_NOMEM);
    int last_read = 0;
    int rc = take(data, src, dns.v4, static_cast<size_t>(kept) * 4, &last_read);
    // With 130 servers announced, 100 are stored and the other 30, 120 bytes, are dropped here.
    if (rc == 0) rc = drain(data, src, static_cast<uint64_t>(server_count - kept) * 4);
    if (rc != 0) {
        memset(dns.v4, 0, static_cast<size_t>(kept) * 4);
        if (rc == VPN_ERR_SSL_READ)
            VPN_LOG_ERROR_("get_xq_dns: failed to read ip from ssl tunnel, ret: %d\n", -1);
        return rc;
    }
    uint32_t stored = 0;
    for (uint32_t i = 0; i < kept; ++i) {
        uint32_t addr = dns.v4[i];
        std::string text = dotted(addr);
        VPN_LOG_INFO_("dns server: %s\n", text.c_str());
        // Servers whose text starts with 127.0.0. are logged but left out. Compacting in place
        // works because `stored` is never ahead of `i`, so no address is overwritten before it is
        // looked at.
        if (text.find("127.0.0.") == 0) continue;
        dns.v4[stored++] = addr;
    }
    // Clears the leftovers of the compaction: with 3 servers read and one left out, the third slot
    // would still hold a duplicate of the last address.
    memset(dns.v4 + stored, 0, static_cast<size_t>(kept - stored) * 4);
    dns.v4_count = stored;
    return last_read;
}

// The servers are read to move the stream on and are logged; nothing is stored in the
// configuration.
int read_legacy_wins(l3vpn_data* data, config_source& src, uint32_t server_count) {
    VPN_LOG_INFO_("get_xq_wins: data len [%u]\n", server_count);
    if (server_count == 0) return 0;
    // In 32 bits a count of 0x40000001 would multiply to 4 and pass the size check, while the loop
    // below would run over the full count.
    uint64_t bytes = static_cast<uint64_t>(server_count) * 4;
    if (bytes > kWinsBuffer) {
        VPN_LOG_ERROR_("get_xq_wins: buffer overflow, buf len [%u], data len [%u]\n",
                       static_cast<unsigned>(kWinsBuffer), static_cast<unsigned>(bytes));
        // Left in the stream, the servers would be read as tunnel packets.
        return abandon(data, src, bytes, VPN_ERR_BUFFER_SMALL);
    }
    uint8_t buf[kWinsBuffer];
    int last_read = 0;
    int rc = take(data, src, buf, static_cast<size_t>(bytes), &last_read);
    if (rc != 0) {
        if (rc == VPN_ERR_SSL_READ) VPN_LOG_ERROR_("get_xq_wins: failed to read ip from ssl tunnel, ret: %d\n", -1);
        return rc;
    }
    for (uint32_t i = 0; i < server_count; ++i) {
        uint32_t addr;
        memcpy(&addr, buf + 4 * i, 4);
        VPN_LOG_INFO_("wins: %s\n", dotted(addr).c_str());
    }
    return last_read;
}

// Unlike most of its siblings it returns 0 on success and not the size of the last read. An empty
// section keeps the earlier search domains, and so does a failed one.
int read_legacy_search_domain(l3vpn_data* data, config_source& src, uint32_t text_length) {
    VPN_LOG_INFO_("get_xq_search_domain: data len [%u]\n", text_length);
    if (text_length == 0) return 0;
    if (text_length > kLegacyTextMax) {
        VPN_LOG_ERROR_("get_xq_search_domain: data len [%u] is above %u\n", text_length,
                       kLegacyTextMax);
        return abandon(data, src, text_length, VPN_ERR_BUFFER_SMALL);
    }
    char* text = static_cast<char*>(calloc(static_cast<size_t>(text_length) + 1, 1));
    if (text == nullptr) {
        VPN_LOG_ERROR_("get_xq_search_domain: data len [%u], memory alloc failed\n", text_length);
        return abandon(data, src, text_length, VPN_ERR_NOMEM);
    }
    int rc = take(data, src, text, text_length, nullptr);
    if (rc != 0) {
        free(text);
        if (rc == VPN_ERR_SSL_READ)
            VPN_LOG_ERROR_("get_xq_search_domain: failed to read search domain from ssl tunnel, ret: %d\n", -1);
        return rc;
    }
    // Replaced only now that the whole text is in hand; the configuration takes ownership of it.
    free(data->config.search_domains);
    data->config.search_domains = text;
    VPN_LOG_INFO_("get_xq_search_domain: %s\n", text);
    return 0;
}

// Reads the fixed record, checks it, then runs the three section readers in the order their bytes
// follow in the stream. Changing that order would give each reader another section's bytes.
int read_legacy_common(l3vpn_data* data, config_source& src) {
    uint8_t rec[kCommonRecordLen];
    int rc = take(data, src, rec, sizeof rec, nullptr);
    if (rc != 0) {
        if (rc == VPN_ERR_SSL_READ)
            VPN_LOG_ERROR_("get_xq_config: failed to get common config data\n");
        return rc;
    }
    // The calls below follow the record's layout byte for byte, so a field added or removed must
    // be balanced by a skip.
    wire_reader r(rec, sizeof rec);
    uint32_t netpool = 0, keepalive = 0, hostmap_len = 0, launch_len = 0, disconnect_len = 0;
    uint8_t speed = 0, encrypt = 0;
    r.skip(4);
    r.u32_le(&netpool);
    r.u32_le(&keepalive);
    r.skip(28);
    r.u32_le(&hostmap_len);
    r.u32_le(&launch_len);
    r.u32_le(&disconnect_len);
    r.u8(&speed);
    r.u8(&encrypt);
    uint64_t form_len = kCommonRecordLen + static_cast<uint64_t>(hostmap_len) + launch_len + disconnect_len;
    // Both checks come before the first write to the configuration, so a refused form leaves it as
    // it was.
    if (!form_fits(form_len, "common")) return VPN_ERR_NOMEM;
    if (!layer3_enabled(netpool)) return VPN_ERR_L3VPN_GET_CONFIG;
    l3vpn_config* cfg = &data->config;
    cfg->netpool_flag = netpool;
    cfg->keepalive_interval = keepalive;
    VPN_LOG_INFO_("keep alive interval: [%d]\n", static_cast<int>(keepalive));
    cfg->allow_speed_tunnel = speed;
    cfg->speed_tunnel_encryption = encrypt;
    VPN_LOG_INFO_("speed tunnel: [%d], encrypt: [%d]\n", speed, encrypt);
    // The readers' results are not checked: a failed one keeps what it stored.
    read_legacy_hostmap(data, src, hostmap_len);
    read_legacy_commands(data, src, launch_len, 1);
    read_legacy_commands(data, src, disconnect_len, 0);
    // A section that failed still ends in 0 here, so the caller learns of a stop but not of a
    // damaged section.
    return vpn_session_stopping(&data->sess) ? VPN_ERR_INTERRUPTED : 0;
}

// Works like read_legacy_common() for the nine-field network record: sizes are checked first, then
// the fields are stored, then the sections are read in stream order.
int read_legacy_network(l3vpn_data* data, config_source& src) {
    uint8_t rec[kNetworkRecordLen];
    int rc = take(data, src, rec, sizeof rec, nullptr);
    if (rc != 0) {
        if (rc == VPN_ERR_SSL_READ)
            VPN_LOG_ERROR_("get_xq_config: failed to get network config data\n");
        return rc;
    }
    wire_reader r(rec, sizeof rec);
    uint32_t flags = 0, include = 0, exclude = 0, proxy = 0, vip = 0, mask = 0, dns = 0, wins = 0,
             domain_len = 0;
    r.u32_le(&flags);
    r.u32_le(&include);
    r.u32_le(&exclude);
    r.u32_le(&proxy);
    // Copied as raw bytes because address and mask are kept in network order, unlike the
    // little-endian counts around them.
    r.bytes(&vip, 4);
    r.bytes(&mask, 4);
    r.u32_le(&dns);
    r.u32_le(&wins);
    r.u32_le(&domain_len);
    // The inside proxy's text is held to its own limit: only its head says how long it is.
    uint64_t form_len = kNetworkRecordLen + (static_cast<uint64_t>(include) + exclude) * kNetworkRecord +
                        (proxy != 0 ? kProxyHeadLen : 0) + (static_cast<uint64_t>(dns) + wins) * 4 +
                        domain_len;
    if (!form_fits(form_len, "network")) return VPN_ERR_NOMEM;
    l3vpn_config* cfg = &data->config;
    cfg->resource_group_flag = flags;
    // Set before the include list is read; that reader can also set the flag but does not clear
    // it, so either source is enough for a full tunnel.
    if (flags & 1) {
        cfg->full_tunnel = 1;
        VPN_LOG_INFO_("tunnel mode: full tunnel\n");
    }
    if (flags & 2) VPN_LOG_INFO_("client subnet: enable\n");
    cfg->virtual_ip = vip;
    cfg->netmask = mask;
    // The gateway is the first address of the client's subnet: a last byte of 77 under a mask byte
    // of 240 gives 64 + 1 = 65. The sum is done in host order, since on a little-endian machine
    // adding 1 to the network-order value would change the first byte.
    cfg->gateway = htonl((ntohl(vip) & ntohl(mask)) + 1);
    cfg->pppoe = 0;
    VPN_LOG_INFO_("IP:%s, mask: %s\n", dotted(vip).c_str(), dotted(mask).c_str());
    VPN_LOG_INFO_("Include network list:\n");
    read_legacy_networks(data, src, include, 1);
    VPN_LOG_INFO_("Exclude network list:\n");
    read_legacy_networks(data, src, exclude, 0);
    read_legacy_inside_proxy(data, src, proxy);
    VPN_LOG_INFO_("get_xq_inside_proxy finished\n");
    read_legacy_dns(data, src, dns);
    VPN_LOG_INFO_("get_xq_dns finished\n");
    read_legacy_wins(data, src, wins);
    VPN_LOG_INFO_("get_xq_wins finished\n");
    read_legacy_search_domain(data, src, domain_len);
    VPN_LOG_INFO_("get_xq_search_domain finished\n");
    return vpn_session_stopping(&data->sess) ? VPN_ERR_INTERRUPTED : 0;
}

// Parses a common form already held in memory; the sections must follow the record in the same
// bytes. A section length pointing past the end makes that read fail instead of running over.
int legacy_common_from_bytes(l3vpn_data* data, std::string_view common) {
    memory_config_source src(common);
    return read_legacy_common(data, src);
}

int legacy_network_from_bytes(l3vpn_data* data, std::string_view network) {
    memory_config_source src(network);
    return read_legacy_network(data, src);
}

extern "C" {

// This and the C entry points below run the same readers on the session's TLS stream. Each
// consumes its section from the current position, so they must be called in the order the sections
// were sent.
int get_xq_hostmap(l3vpn_data* data, uint32_t section_length) {
    tls_config_source src(&data->sess);
    return read_legacy_hostmap(data, src, section_length);
}

int get_xq_launch_command(l3vpn_data* data, uint32_t section_length, int is_launch) {
    tls_config_source src(&data->sess);
    return read_legacy_commands(data, src, section_length, is_launch);
}

// Counts here are records of 280 bytes, where the host map and command calls take a length in
// bytes.
int get_xq_network(l3vpn_data* data, uint32_t record_count, int is_include) {
    tls_config_source src(&data->sess);
    return read_legacy_networks(data, src, record_count, is_include);
}

// Any nonzero value means that a proxy section follows; its size is not passed in.
int get_xq_inside_proxy(l3vpn_data* data, uint32_t present) {
    tls_config_source src(&data->sess);
    return read_legacy_inside_proxy(data, src, present);
}

int get_xq_dns(l3vpn_data* data, uint32_t server_count) {
    tls_config_source src(&data->sess);
    return read_legacy_dns(data, src, server_count);
}

int get_xq_wins(l3vpn_data* data, uint32_t server_count) {
    tls_config_source src(&data->sess);
    return read_legacy_wins(data, src, server_count);
}

int get_xq_search_domain(l3vpn_data* data, uint32_t text_length) {
    tls_config_source src(&data->sess);
    return read_legacy_search_domain(data, src, text_length);
}

}  // extern "C"
