// Name lookups of the stack, shared by the netdb calls.
#pragma once

#include <sys/socket.h>

#include <cstdint>

extern "C" {
#include <lwip/err.h>
#include <lwip/ip_addr.h>
}

#include "stack_log.h"

namespace tunlayer {

enum class want_family { v4, v6, any };

bool family_matches(want_family fam, const ip_addr_t& addr);

// The system's socket address for addr and port (host order); returns its
// length, which is what the stack's calls accept.
socklen_t to_sockaddr(const ip_addr_t& addr, uint16_t port, struct sockaddr_storage* out);

// The newest static entry for the name that matches the family.
bool host_table_find(const char* name, want_family fam, ip_addr_t* out);

enum class dns_outcome {
    found,
    not_found,  // a server answered that there is no such address
    no_answer,  // no server gave a usable reply in time
};

// Asks the configured servers, A before AAAA when either will do.
dns_outcome dns_lookup(const char* name, want_family fam, ip_addr_t* out);

// Address text, then the host table, then DNS. ERR_OK, ERR_ARG for a name no
// lookup can take, ERR_VAL when nothing was found.
err_t resolve_host(const char* name, want_family fam, ip_addr_t* out);

}  // namespace tunlayer
