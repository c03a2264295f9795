// What the agent's posture checks learn of this computer, and the one way the
// agent runs a program: directly, with an argument vector, never through a
// shell. System facts are read under TERVOX_SYSROOT (platform/paths.h), so
// tests point the checks at fixture trees.
//
// Linux sources of the facts the checks were written for:
//   - processes: procps "ps aux" (/bin/ps) and "ps -ef";
//   - ports in use: /proc/net/{tcp,tcp6,udp,udp6}, as "lsof -i:PORT" lists them;
//   - firewall: an enabled nftables, ufw or firewalld unit;
//   - directory domain: sssd or Samba joined to Active Directory;
//   - USB devices, Bluetooth controllers, the DMI identity, the OS release.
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

// The whole output lines of a program; nullopt when it cannot be started.
std::optional<std::vector<std::string>> program_lines(const std::vector<std::string>& argv);

// ---- Processes ----------------------------------------------------------------

// "ps aux" (the program /bin/ps) and "ps -ef" (ps on PATH): their whole lines,
// header included; nullopt when the listing cannot be taken.
enum class process_listing_form { aux, ef };
std::optional<std::vector<std::string>> process_listing(process_listing_form form);

// ---- Ports ------------------------------------------------------------------

// Whether a TCP or UDP socket that a descriptor still holds (IPv4 or IPv6) has
// `port` as its local or its remote port.
bool port_in_use(int port);

// ---- Security settings ---------------------------------------------------------

// The firewall's state as report lines: "Firewall is enabled. (<unit>)" when an
// nftables, ufw (with ENABLED=yes in its settings) or firewalld unit is enabled
// under /etc/systemd/system/*.wants/, else "Firewall is disabled. (State = 0)";
// nullopt when the unit folders cannot be read.
std::optional<std::vector<std::string>> firewall_report();

// The Active Directory domain this computer is joined to: an sssd domain
// section with "id_provider = ad", else Samba's "security = ads" with its realm
// (or workgroup). false when it is joined to none.
bool joined_domain(std::string* name);

// ---- Devices -------------------------------------------------------------------

// "Speed: <speed>" for each USB device other than a root hub, in name order;
// nullopt when the device folder exists but cannot be read.
std::optional<std::vector<std::string>> usb_speed_report();

// "State: On" or "State: Off" for each Bluetooth controller, in name order: on
// when every radio switch of the controller has soft and hard 0.
std::optional<std::vector<std::string>> bluetooth_report();

// The first lines of the DMI identity files sys_vendor, product_name,
// product_version, board_vendor and bios_vendor that can be read.
std::vector<std::string> dmi_identity_lines();

// ---- Operating system ------------------------------------------------------------

// VERSION_ID of the OS release file, without its quotes ("" when the file
// names none); nullopt when the file cannot be read.
std::optional<std::string> os_version_id();

// ---- Reachability ----------------------------------------------------------------

// The program and arguments of one ICMP echo to `host`: one request, a wait of
// 1 s for its reply and 3 s in all, the host after "--".
std::vector<std::string> ping_once_argv(const std::string& host);
