// The ICMP side of the internet connection check.
#pragma once

#include <string_view>

#include "dovev_vpn.h"

// Applies one output line of ping to the target's result: an address in
// parentheses becomes the first address, "time=" marks the answer with its
// round-trip time (whole milliseconds, at least 1).
void read_ping_line(std::string_view line, NetworkCheckResult* result);
