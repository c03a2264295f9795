// What the diagnose mode learns of this computer, from Linux sources: the
// resolver's name servers (/etc/resolv.conf, read under TERVOX_SYSROOT), the
// IPv4 route table (net-tools "netstat -nr -f inet"), the machine type
// ("uname -mp"), ICMP echo (iputils "ping") and which interfaces are wired or
// wireless LAN ones. Programs are found on PATH and run directly with an
// argument vector, never through a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_posture.h"  // run_program

// ---- Programs ---------------------------------------------------------------

// The whole standard output of a program, line feeds kept; nullopt when it
// cannot be started.
std::optional<std::string> program_output(const std::vector<std::string>& argv);

// ---- Facts ----------------------------------------------------------------------

// The address of every "nameserver" line of the resolver's settings, in file
// order; nullopt when the file cannot be read.
std::optional<std::vector<std::string>> resolver_nameservers();

// The output of "netstat -nr -f inet": a title line, the column line
// ("Destination ...") and one line per route.
std::optional<std::string> route_table_output();

// The output of "uname -mp": the machine and processor types and a line feed.
std::optional<std::string> machine_arch_output();

// One ICMP echo to `host` with a 2-second wait: "ping -c 1 -W 2" (with -6 for
// an IPv6 target) and the host after "--". Empty for a host that is empty or
// starts with '-': such a text never reaches the program.
std::vector<std::string> icmp_echo_argv(const std::string& host, bool ipv6);

// Wired and wireless LAN interfaces: names starting "en", "eth" or "wl".
bool is_lan_interface(std::string_view name);
