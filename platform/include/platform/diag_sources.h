// What the diagnose mode learns of this computer, from Linux sources: the
// resolver's name servers (/etc/resolv.conf, read under TERVOX_SYSROOT), the
// IPv4 route table (net-tools "netstat -nr -f inet"), the machine type
// ("uname -mp"), ICMP echo (iputils "ping") and which interfaces are wired or
// wireless LAN ones. Programs are found on PATH and run directly with an
// argument vector, never through a shell.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- Programs ---------------------------------------------------------------

// Runs `argv` (argv[0] is searched on PATH when it holds no '/'), standard input
// and error on /dev/null, and hands its standard output to `on_piece` piece by
// piece: a line without its line feed (`complete` true), or, for a longer line,
// parts of `piece_max` characters and its rest (`complete` false; so is a last
// line without a line feed). `on_piece` returns false to stop reading. The
// program is waited for. false when it cannot be started.
using program_piece_fn = std::function<bool(std::string_view piece, bool complete)>;
bool run_program(const std::vector<std::string>& argv, size_t piece_max,
                 const program_piece_fn& on_piece);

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
