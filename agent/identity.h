// The agent's identity values of this computer, the zero-trust value files
// and the first-line program reader. Getters report no failure: they log it
// and give what they have, usually "".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The cached device address of the posture pass ("" until a pass finds one).
extern std::string g_strIP;
// -1 until get_net_mode runs, then 1.
extern int g_netmode;

std::string get_deviceid();     // the library's device id, percent-encoded, at most 63 characters
std::string get_ip_address();   // "csip", else the first IPv4 interface address but 127.0.0.1
int get_net_mode();             // always 1
std::string get_host_name();    // percent-encoded; "DovevVPNClient" when the system has none
std::string get_user_name();    // of the real user id
std::string get_os_version();   // "Mac_OS_X_" and the OS version
std::string get_mac_address();  // the "mac:" field of the first line of "hardwareid_value"
std::string get_mac_address_linux();
std::string get_osid();         // the first line of "uuid_value"
std::string get_hd();           // the whole "hardwareid_value", trailing white space removed
std::string get_cpuid();        // "" on this platform
std::string get_devtype();      // "" on this platform
std::string get_hwid_hash();    // "" on this platform

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper case);
// `dst` holds at least 3 * strlen(src) + 1 bytes. Returns 0.
int url_escape(const char* src, char* dst);
std::string url_escape(const std::string& src);

// Copies the first line of the state file `name` (at most 4,095 characters,
// its line feed kept) into `buf` when it fits in `size` bytes with its NUL;
// otherwise `buf` is untouched.
void GetZeroTrustInfo(const char* name, char* buf, size_t size);

// The first complete output line of a program, without its line feed: "" when
// it prints none (a last line without a line feed does not count) or cannot
// be started. The program runs directly, never through a shell.
std::string get_mac_cmd_result(const std::vector<std::string>& argv);

// The first DMI identity line that contains `word`, or "".
std::string first_identity_line_with(const std::string& word);
