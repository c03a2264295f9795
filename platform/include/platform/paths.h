// Every fixed path of the system goes through tervox_path: the value of the
// environment variable TERVOX_ROOT, when set, is put in front of it, so tests
// and local runs keep everything under a root of their own. Children inherit
// the variable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::string_view kTervoxStateDir = "/var/log/Tervox";
inline constexpr std::string_view kTervoxInstallDir = "/usr/local/Tervox";
inline constexpr const char* kTervoxRootEnv = "TERVOX_ROOT";
inline constexpr const char* kTervoxSysrootEnv = "TERVOX_SYSROOT";

// The root prefix in force ("" when TERVOX_ROOT is unset), without a trailing '/'.
std::string tervox_root();

// `fixed_path` (absolute, as the system names it) under the root prefix.
std::string tervox_path(std::string_view fixed_path);

// A file of the state folder, "/var/log/Tervox/<name>", under the root prefix.
std::string tervox_state_file(std::string_view name);

// The same into a caller's buffer: 0, or -1 when it does not fit (the buffer
// then holds an empty text).
int tervox_path_into(std::string_view fixed_path, char* out, size_t size);

// System facts that are read, not owned (/sys/class/dmi, /etc/machine-id,
// /etc/os-release, /etc/resolv.conf, ...), come from under a second prefix:
// TERVOX_SYSROOT, default "/", so tests can point them at fixture trees while
// the product's own files stay under TERVOX_ROOT.
std::string tervox_sys_path(std::string_view fixed_path);
