// The outside targets of the diagnose mode, settings of the installation:
// build defaults (CMake TERVOX_DIAG_*), each overridden by the settings file
// "/usr/local/Tervox/diagnose.conf" (under the root prefix) when it names it.
//
// The file holds "key=value" lines; blank lines and lines starting with '#'
// are skipped. Keys:
//   public1_host  probe 1 of [net], a public NTP server's name
//   public2_addr  probe 2 of [net], a public resolver's IPv4 address
//   ntp_host      the NTP server of the time test
//   ntp_port      its UDP port
// A value that is not usable (an empty or over-long name, a probe 2 that is
// no IPv4 address, a port outside 1-65535) is logged and the default kept.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kDiagSettingsFile = "/usr/local/Tervox/diagnose.conf";

struct diag_settings {
    std::string public1_host;
    std::string public2_addr;
    std::string ntp_host;
    uint16_t ntp_port = 0;
};

// The build defaults.
diag_settings diag_default_settings();
// The settings in force: the file read again on every call.
diag_settings diag_current_settings();
