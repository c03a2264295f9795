// The kernel's socket tables (/proc/net/{tcp,udp}{,6}) and the small text
// readers the platform layers share. Private to platform/.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc_query.h"

namespace platform_detail {

// One row of a socket table, reduced to what the queries need.
struct net_socket {
    bool is_ipv4 = false;     // IPv4, or IPv6 with an IPv4-mapped local address
    uint32_t local_ipv4 = 0;  // network byte order, when is_ipv4
    uint16_t local_port = 0;
    uint16_t remote_port = 0;
    uint64_t inode = 0;       // 0: no descriptor holds it any more (TIME_WAIT and the like)
};

// The whole of a small file (read to its end, going on after interruptions).
bool read_whole_file(const char* path, std::string* out);

template <typename T>
bool parse_number(std::string_view text, int base, T* value) {
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// The next blank-separated field of `rest`, which moves past it.
std::string_view next_field(std::string_view* rest);

// "  0: 0100007F:1F90 00000000:0000 0A ... uid timeout inode ..."
bool parse_socket_row(std::string_view row, bool ipv6, net_socket* out);

// Every row of the IPv4 and IPv6 tables of `type`, read from `proc_net` (the
// folder that holds them); a missing table (IPv6 switched off) adds nothing.
// `*any_read` tells whether at least one table could be read.
std::vector<net_socket> read_socket_tables(proc_sock_type type, const std::string& proc_net,
                                           bool* any_read = nullptr);

}  // namespace platform_detail
