// The user's connection profiles, as the desktop application keeps them in
// "/Users/<USER>/Library/Application Support/Tervox/tervox.ini" (under the
// root prefix). The agent only reads it: the default profile's gateway and
// SPA settings, for the diagnose mode.
//
// Lines end with LF (a CR stays part of its line). "default_profile=<name>"
// names the default profile; a later line "<prefix>name=<name>" gives its key
// prefix, a group path ending with a backslash ("data\1\"); its values are
// "<prefix><key>=<value>" lines.
#pragma once

#include <cstddef>

#include "dovev_vpn.h"

inline constexpr const char* kProfilePathFormat =
    "/Users/%s/Library/Application Support/Tervox/tervox.ini";
// Values and prefixes are cut to this many characters.
inline constexpr size_t kProfileValueMax = 255;
// The key prefix when the file names none.
inline constexpr const char* kDefaultProfilePrefix = "data\\1\\";

// The result of the last knock get_spa_info sent.
extern int g_spa_ret;

// The profile path of the user named by USER into `buffer`, cut to `size`. A
// missing USER, or one that is no plain name (empty, ".", "..", holding '/'),
// is logged and leaves the buffer as it was.
void getSettingFilePath(char* buffer, unsigned long size);
// The default profile's key prefix into `out` (at least 256 bytes): empty
// when the file names none; `out` untouched when the file cannot be opened.
void getDefaultProfilePrefix(char* out, const char* path);
// The value of the first line holding `key` into `out` (at least 256 bytes):
// all of that line after its first '='; empty when no line has one; `out`
// untouched when the file cannot be opened.
void getProfileItem(char* out, const char* path, const char* key);

// Reads the default profile's SPA settings, opens the sealed key and
// password, sends the knock when SPA is on (its result in g_spa_ret) and
// makes the knocked gateway the current one. With SPA off the record comes
// back zeroed and nothing is sent.
spa_para get_spa_info();
