// The portal settings of the welcome script: whether bookmarks are shown,
// the post-login checks, auto-launch and the welcome text. Whatever the page
// does not say keeps the caller's defaults.
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "aaa_internal.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_portal.h"

namespace {

constexpr char kWelcomeScript[] = "/prx/000/http/localhost/qz_welcome.js";
constexpr size_t kIntervalMax = 255;

// "var <name> = true" in the four blank forms the gateway writes.
bool says(const char* page, const char* name, const char* value) {
    static const char* const kForms[] = {"var %s = %s", "var %s=%s", "var %s= %s", "var %s =%s"};
    for (const char* form : kForms) {
        std::string text = aaa::text_printf(form, name, value);
        if (strstr(page, text.c_str()) != nullptr)
            return true;
    }
    return false;
}

// The interval text starts two characters behind '=' (the gateway writes one
// blank there) and runs to ';'.
uint32_t read_interval(const char* page) {
    const char* name = strstr(page, "_QZ_clientsecurity_postlogin_interval");
    const char* eq = name != nullptr ? strchr(name, '=') : nullptr;
    const char* semi = eq != nullptr ? strchr(eq, ';') : nullptr;
    if (semi == nullptr || semi <= eq + 2)
        return 0;
    std::string_view value(eq + 2, static_cast<size_t>(semi - (eq + 2)));
    std::string text(value.substr(0, kIntervalMax));
    return static_cast<uint32_t>(atoi(text.c_str()));
}

// The quoted text of `name`: from the first quote behind it to the character
// before the next ';' (the closing quote), at most size - 1 characters.
void read_quoted(const char* page, const char* name, char* out, size_t size) {
    memset(out, 0, size);
    const char* at = strstr(page, name);
    const char* quote = at != nullptr ? strchr(at, '"') : nullptr;
    const char* semi = quote != nullptr ? strchr(quote, ';') : nullptr;
    if (semi == nullptr || semi - 1 <= quote + 1)
        return;
    copy_cut(out, size, std::string_view(quote + 1, static_cast<size_t>(semi - 1 - (quote + 1))));
}

}  // namespace

namespace {

void read_settings(vpn_session* sess, portal_settings* settings) {
    char* reply = nullptr;
    int rc = download_page(sess, kWelcomeScript, &reply, nullptr);
    aaa::page_ptr page(reply);
    if (rc != VPN_OK || !page) {
        VPN_LOG_WARNING_("download_page qz_welcome.js, response is null or ret is not success\n");
        return;
    }
    const char* p = page.get();
    settings->show_bookmark = says(p, "_QZ_show_bookmark", "true") ? 1 : 0;
    settings->cs_postlogin_enable = says(p, "_QZ_clientsecurity_postlogin_enable", "true") ? 1 : 0;
    settings->cs_postlogin_interval = read_interval(p);
    if (says(p, "_QZ_autolaunch", "true")) {
        settings->autolaunch = 1;
    } else if (says(p, "_QZ_autolaunch", "false")) {
        settings->autolaunch = 0;
    } else {
        settings->autolaunch = -1;
        VPN_LOG_INFO_("auto launch server config is not support.\n");
    }
    if (settings->autolaunch == 1)
        read_quoted(p, "_QZ_autolaunch_url", settings->autolaunch_url,
                    sizeof settings->autolaunch_url);
    read_quoted(p, "_QZ_str_welcome_tips", settings->welcome_tips, sizeof settings->welcome_tips);
    if (g_printlogtraffic)
        VPN_LOG_INFO_("qz_welcome.js: %s", mask_http_message(p).c_str());
}

}  // namespace

extern "C" void get_settings_brisquel(vpn_session* sess, portal_settings* settings) {
    if (sess == nullptr || settings == nullptr)
        return;
    c_boundary(__func__, 0, [&] {
        read_settings(sess, settings);
        return 0;
    });
}
