// The client configuration JSON of the zero-trust entry: keys in any case
// (cJSON_GetObjectItem ignores it), missing keys leave their fields.
#include <cjson/cJSON.h>
#include <string.h>

#include <memory>

#include "vpn_get_config.h"
#include "vpn_log.h"
#include "vpn_text_copy.h"

namespace {

// Turns a gateway reply into a brisquel_config record in two steps: one call cuts the reply down
// to its JSON text, the other parses that text and copies the known keys into the caller's record.
// The parse reads three parts in turn, the version entry of one platform, the common settings and
// the profile list, and a part that is absent does not fail the call. Values of an unexpected type
// are passed over like missing ones. The cJSON tree lives only as long as the parse, so text is
// copied into the record's own arrays.
struct json_free {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// N is deduced from the destination array, so copy_field gets its real size and a plain pointer
// does not compile here. The cJSON type check accepts null, which covers an absent key; a number
// or an object leaves the field alone.
template <size_t N>
void take_text(const cJSON* obj, const char* key, char (&field)[N]) {
    const cJSON* item = cJSON_GetObjectItem(obj, key);
    if (cJSON_IsString(item) && item->valuestring != nullptr)
        copy_field(field, item->valuestring);
}

// Takes true and false as 1 and 0 besides numbers. valueint drops a fraction and stops at the int
// range, so 1.9 gives 1 and 3000000000 gives 2147483647. A number in quotes is a string and leaves
// the field alone.
void take_int(const cJSON* obj, const char* key, int32_t* field) {
    const cJSON* item = cJSON_GetObjectItem(obj, key);
    if (cJSON_IsNumber(item))
        *field = item->valueint;
    else if (cJSON_IsBool(item))
        *field = cJSON_IsTrue(item) ? 1 : 0;
}

// The version keys of a platform number; false for none.
bool version_keys(int options, const char** key, const char** url_key) {
    // 2 and 3 share the ios keys; 6 and 10 have no row, so they end in false with both outputs
    // untouched.
    static const struct {
        int options;
        const char* key;
        const char* url_key;
    } kPlatforms[] = {
        {1, "win", "win_url"},
        {2, "ios", "ios_url"},
        {3, "ios", "ios_url"},
        {4, "android", "android_url"},
        {5, "mac", "mac_url"},
        {7, "ubuntu", "ubuntu_url"},
        {8, "redhat", "redhat_url"},
        {9, "centos", "centos_url"},
        {11, "uos", "uos_url"},
        {12, "kylin", "kylin_url"},
        {13, "uos_arm64", "uos_arm64_url"},
        {14, "kylin_arm64", "kylin_arm64_url"},
    };
    for (const auto& p : kPlatforms)
        if (p.options == options) {
            *key = p.key;
            *url_key = p.url_key;
            return true;
        }
    return false;
}

void read_common(const cJSON* c, brisquel_config* cfg) {
    take_text(c, "default_profile", cfg->default_profile);
    take_text(c, "windows_username", cfg->windows_username);
    take_text(c, "windows_password", cfg->windows_password);
    take_text(c, "language", cfg->language);
    take_text(c, "intranet_ip", cfg->intranet_ip);
    take_int(c, "mtu_value", &cfg->mtu_value);
    take_int(c, "vx_size_h", &cfg->vx_size_h);
    take_int(c, "vx_size_w", &cfg->vx_size_w);
    take_int(c, "autoconnect", &cfg->autoconnect);
    take_int(c, "use_network_card_options", &cfg->use_network_card_options);
    take_int(c, "enable_client_subnet", &cfg->enable_client_subnet);
    take_int(c, "vx_use_terminal_size", &cfg->vx_use_terminal_size);
    take_int(c, "lockscreen", &cfg->lockscreen);
    take_int(c, "autorun", &cfg->autorun);
    take_int(c, "autorun_only_outside", &cfg->autorun_only_outside);
    take_int(c, "intranet_port", &cfg->intranet_port);
    take_int(c, "tunnel_type", &cfg->tunnel_type);
    take_int(c, "ssl_protocol", &cfg->ssl_protocol);
}

// Writes only the keys it finds, so a slot that was filled before keeps its older values for the
// rest. An array entry that is not an object has no keys and changes nothing, yet it still takes
// up a slot.
void read_profile(const cJSON* p, brisquel_profile* out) {
    take_text(p, "name", out->name);
    take_text(p, "host", out->host);
    take_text(p, "bestip", out->bestip);
    take_text(p, "allhost", out->allhost);
    take_text(p, "alias", out->alias);
    take_text(p, "authmethod", out->authmethod);
    take_text(p, "username", out->username);
    take_text(p, "password", out->password);
    take_text(p, "password2", out->password2);
    take_text(p, "password3", out->password3);
    take_text(p, "cert", out->cert);
    take_text(p, "certpassword", out->certpassword);
    take_text(p, "acmvalue", out->acmvalue);
    take_text(p, "acmdesc", out->acmdesc);
    take_text(p, "prx_host", out->prx_host);
    take_text(p, "prx_port", out->prx_port);
    take_text(p, "prx_username", out->prx_username);
    take_text(p, "prx_password", out->prx_password);
    take_text(p, "prx_domain", out->prx_domain);
    take_text(p, "tunnel_dns", out->tunnel_dns);
    take_int(p, "tunnel_type", &out->tunnel_type);
    take_int(p, "cert_detect_id", &out->cert_detect_id);
    take_int(p, "port", &out->port);
    take_int(p, "prx_enable_id", &out->prx_enable_id);
    take_int(p, "prx_address_id", &out->prx_address_id);
    take_int(p, "remember_enabled", &out->remember_enabled);
    take_int(p, "auth_type", &out->auth_type);
    take_int(p, "reconn_count", &out->reconn_count);
    take_int(p, "reconn_time", &out->reconn_time);
    take_int(p, "reconn_sess_invalid", &out->reconn_sess_invalid);
    take_int(p, "auto_open_system_browser", &out->auto_open_system_browser);
}

}  // namespace

extern "C" {

int get_brisquel_config_content(const char* reply, char* out, int size) {
    if (reply == nullptr || out == nullptr || size < 0)
        return 1;
    const char* start = strchr(reply, '{');
    // The capacity counts the terminator, so size 0 still leaves room for an empty string.
    // Starting at the brace drops the status line and headers that get_url_resp leaves in front of
    // the JSON.
    copy_cut(out, static_cast<size_t>(size) + 1, start != nullptr ? start : reply);
    return 0;
}

// The record must be initialised by the caller, above all profile_count: without a "profiles"
// array the count stays as it came in, and the log loop at the end runs over that many slots.
int get_brisquel_config_info(const char* json, brisquel_config* cfg, int options) {
    if (json == nullptr || cfg == nullptr) {
        VPN_LOG_ERROR_("get_brisquel_config_info: js_content or brisquel_config is null\n");
        return 1;
    }
    std::unique_ptr<cJSON, json_free> root(cJSON_Parse(json));
    if (!root) {
        VPN_LOG_ERROR_("get_config_info: failed to parse json msg\n");
        return 1;
    }
    const cJSON* version = cJSON_GetObjectItem(root.get(), "version");
    if (version == nullptr) {
        VPN_LOG_WARNING_("get_config_info: failed to parse json msg config version.\n");
    } else {
        const char* key = nullptr;
        const char* url_key = nullptr;
        // A platform without a row costs only the two version fields; the common settings and
        // profiles are still read and the call still returns 0.
        if (version_keys(options, &key, &url_key)) {
            take_text(version, key, cfg->version);
            take_text(version, url_key, cfg->version_url);
        } else {
            VPN_LOG_WARNING_("invalid options: %d\n", options);
        }
    }
    const cJSON* common = cJSON_GetObjectItem(root.get(), "commoncfg");
    if (common == nullptr)
        VPN_LOG_WARNING_("get_config_info: failed to parse json msg: config commoncfg.\n");
    else
        read_common(common, cfg);
    const cJSON* profiles = cJSON_GetObjectItem(root.get(), "profiles");
    if (cJSON_IsArray(profiles)) {
        // Restarting at 0 makes the new list replace the old one, and an empty array leaves no
        // profiles. A missing or non-array "profiles" does not get here, so the earlier list
        // stays.
        cfg->profile_count = 0;
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, profiles) {
            // Tested before the slot is taken, so the last index used is BRISQUEL_PROFILE_MAX - 1.
            // Further entries are dropped without an error.
            if (cfg->profile_count >= BRISQUEL_PROFILE_MAX)
                break;
            brisquel_profile* p = &cfg->profiles[cfg->profile_count++];
            read_profile(item, p);
        }
    }
    VPN_LOG_INFO_("config version: %s, default profile: %s, windows user: %s, tunnel type: %d\n",
                  cfg->version, cfg->default_profile, cfg->windows_username, cfg->tunnel_type);
    for (int i = 0; i < cfg->profile_count; ++i) {
        const brisquel_profile& p = cfg->profiles[i];
        VPN_LOG_INFO_(
            "profile %d: host: %s, name: %s, allhost: %s, port: %d, reconn_time: %d, "
            "remember_enabled: %d\n",
            i, p.host, p.name, p.allhost, p.port, p.reconn_time, p.remember_enabled);
    }
    return 0;
}

}  // extern "C"
