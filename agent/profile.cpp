// Reading the per-user profile and the SPA knock of its default profile.
#include "profile.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "agent_log.h"
#include "password_seal.h"
#include "platform/paths.h"
#include "vpn_spa.h"

int g_spa_ret = 0;

namespace {

constexpr size_t kPathBufLen = 1024;
// One byte more than the longest value, for the closing NUL: 256.
constexpr size_t kValueBufLen = kProfileValueMax + 1;
constexpr std::string_view kDefaultProfileKey = "default_profile=";
// In the file this reads \name= with a single backslash, the one that closes the profile's key
// prefix.
constexpr std::string_view kNameKey = "\\name=";

// A user name that names one folder below /Users.
bool plain_user_name(std::string_view user) {
    // USER comes from the environment; without these tests a value such as "../x" would lead the
    // path out of /Users.
    return !user.empty() && user != "." && user != ".." &&
           user.find('/') == std::string_view::npos;
}

// `out` must hold at least 256 bytes: a text of 300 characters is stored as its first 255 and a
// NUL.
void copy_cut(char* out, std::string_view text) {
    size_t n = text.size() < kProfileValueMax ? text.size() : kProfileValueMax;
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The leading decimal number of a value, its low 16 bits (0 without digits).
uint16_t leading_port(const char* text) {
    // "4433" gives 4433; "70000" wraps to 4464.
    return static_cast<uint16_t>(strtol(text, nullptr, 10));
}

// A sealed value as stored, with one mark character on each side, opened in
// place; 1 or 2 characters stay as they are.
void open_sealed(char* field, size_t field_size) {
    size_t len = strnlen(field, field_size);
    if (len <= 2)
        return;
    // Drops the two marks: a stored text of 10 characters hands its middle 8 to DecryptPassword.
    std::string sealed(field + 1, len - 2);
    std::string plain = DecryptPassword(sealed);
    // The whole field is wiped first, since a plain text shorter than the sealed one would leave
    // the old tail behind it. OPENSSL_cleanse is used because a plain memset on memory that is not
    // read again may be optimized away.
    OPENSSL_cleanse(field, field_size);
    snprintf(field, field_size, "%s", plain.c_str());
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(sealed.data(), sealed.size());
}

// The profile value of `prefix` + `name` into a 256-byte buffer.
void read_item(char* out, const char* path, const std::string& prefix, const char* name) {
    std::string key = prefix + name;
    // getProfileItem leaves its buffer alone when the file cannot be opened. Callers reuse one
    // buffer for several keys, so without this an earlier value would pass for the new one.
    out[0] = '\0';
    getProfileItem(out, path, key.c_str());
}

}  // namespace

// The last log line prints the buffer even when no path was written, so the caller has to pass one
// that already holds a terminated string, as get_spa_info does with its zeroed array.
void getSettingFilePath(char* buffer, unsigned long size) {
    if (buffer == nullptr || size == 0)
        return;
    const char* user = getenv("USER");
    if (user == nullptr || !plain_user_name(user)) {
        AGENT_LOG_ERROR("cannot get tervox.ini path\n");
    } else {
        char fixed[kPathBufLen];
        snprintf(fixed, sizeof fixed, kProfilePathFormat, user);
        snprintf(buffer, size, "%s", tervox_path(fixed).c_str());
    }
    AGENT_LOG_INFO("getSettingFilePath: tervox.ini path=[%s]\n", buffer);
}

// The key is looked for anywhere in a line, so callers pass it with its prefix: "data\1\port" does
// not match the line "data\1\spa_port=...", because the backslash stands directly before "port".
void getProfileItem(char* out, const char* path, const char* key) {
    AGENT_LOG_INFO("getProfileItem: key is %s\n", key);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        AGENT_LOG_ERROR("Unable to open profile file[%s]\n", path);
        return;
    }
    std::string value;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(key) == std::string::npos)
            continue;
        // The first '=' of the whole line, wherever the key stands in it.
        size_t eq = line.find('=');
        // A line with the key but no value does not end the search; a later line may still supply
        // one.
        if (eq == std::string::npos || eq + 1 == line.size())
            continue;
        value = line.substr(eq + 1);
        break;
    }
    if (value.empty())
        AGENT_LOG_WARNING("Unable to find the key or the value is empty.\n");
    copy_cut(out, value);
    OPENSSL_cleanse(value.data(), value.size());
}

void getDefaultProfilePrefix(char* out, const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        AGENT_LOG_ERROR("Unable to open profile file[%s]\n", path);
        return;
    }
    std::string name;
    std::string line;
    while (std::getline(in, line)) {
        // The first such line decides, even when its name is empty; the prefix then stays empty
        // and the caller falls back to its default.
        size_t at = line.find(kDefaultProfileKey);
        if (at != std::string::npos) {
            name = line.substr(at + kDefaultProfileKey.size());
            break;
        }
    }
    AGENT_LOG_INFO("getDefaultProfilePrefix: the default_profile name is %s.\n", name.c_str());

    std::string prefix;
    if (name.empty()) {
        AGENT_LOG_WARNING("Unable to find default_profile in the file or the value is empty.\n");
    } else {
        // Read on from the default_profile line. The name must be the whole
        // rest of the line: "Work2" is not the profile "Work".
        std::string search = std::string(kNameKey) + name;
        while (std::getline(in, line)) {
            size_t at = line.find(search);
            if (at != std::string::npos && line.size() == at + search.size()) {
                // `at` is the position of the backslash before "name=", and the + 1 keeps it. For
                // "data\2\name=Work" it is 6, which gives the seven characters "data\2\".
                prefix = line.substr(0, at + 1);
                break;
            }
        }
    }
    if (prefix.empty())
        AGENT_LOG_WARNING(
            "Unable to find default_profile prefix in the file or the value is empty.\n");
    AGENT_LOG_INFO("getDefaultProfilePrefix: default_profile=%s\n", prefix.c_str());
    copy_cut(out, prefix);
}

spa_para get_spa_info() {
    spa_para para;
    // Zeroed first, because the early return below hands the record back as it is.
    memset(&para, 0, sizeof para);
    char path[kPathBufLen] = {};
    char prefix_buf[kPathBufLen] = {};
    getSettingFilePath(path, sizeof path);
    getDefaultProfilePrefix(prefix_buf, path);
    std::string prefix = prefix_buf[0] != '\0' ? prefix_buf : kDefaultProfilePrefix;

    char value[kValueBufLen];
    read_item(value, path, prefix, "enable_spa");
    // An empty value covers a missing key as well as a profile that cannot be opened. Apart from
    // that, only the exact text "false" turns SPA off; "0" or "False" leaves it on.
    if (value[0] == '\0' || strcmp(value, "false") == 0) {
        AGENT_LOG_WARNING("get_spa_info: enable_spa: %s, don't get spa info\n", value);
        return para;
    }

    read_item(value, path, prefix, "spa_address");
    std::string_view address = value;
    size_t colon = address.find(':');
    // Two colons or more make an IPv6 literal, taken whole; its port is "port".
    bool has_port = colon != std::string_view::npos &&
                    address.find(':', colon + 1) == std::string_view::npos;
    std::string host(has_port ? address.substr(0, colon) : address);
    if (has_port) {
        para.vpn_port = leading_port(value + colon + 1);
    } else {
        char port[kValueBufLen];
        read_item(port, path, prefix, "port");
        para.vpn_port = leading_port(port);
    }
    snprintf(para.vpn_host, sizeof para.vpn_host, "%s", host.c_str());
    snprintf(para.spa_host, sizeof para.spa_host, "%s", host.c_str());

    read_item(value, path, prefix, "spa_port");
    para.spa_port = leading_port(value);
    // These three are read straight into the record, so each field needs room for 256 bytes.
    read_item(para.username, path, prefix, "spa_username");
    read_item(para.enc_key, path, prefix, "spa_share_password");
    read_item(para.userpass, path, prefix, "spa_password");
    // The knock takes both secrets in plain form, so they are opened before it. The returned
    // record still holds them that way, and the caller must treat it as secret.
    open_sealed(para.enc_key, sizeof para.enc_key);
    open_sealed(para.userpass, sizeof para.userpass);
    para.timeout = 1;
    para.retry = 1;

    g_spa_ret = tervox_start_spa(para);
    // Runs whatever the knock returned; a failure shows only in g_spa_ret and the log.
    dovev_set_host_info(para.vpn_host, para.vpn_port);
    // The key and the password are logged by length only.
    AGENT_LOG_INFO("get_spa_info: vpn_host:%s, vpn_port:%d, spa_host:%s, spa_port:%d, "
                   "username:%s, enc_key len:%d, userpass len:%d, timeout:%d, retry:%d, "
                   "spa_ret:%d\n",
                   para.vpn_host, para.vpn_port, para.spa_host, para.spa_port, para.username,
                   static_cast<int>(strlen(para.enc_key)), static_cast<int>(strlen(para.userpass)),
                   static_cast<int>(para.timeout), static_cast<int>(para.retry), g_spa_ret);
    return para;
}
