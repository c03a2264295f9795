// The link of the SM2 certificate-authority certificate in the gateway's
// JSON list of CA links.
#include <string.h>

#include "aaa_internal.h"
#include "vpn_json.h"
#include "vpn_log.h"

extern "C" int get_serverca_url(const char* json, char* out, int out_size) {
    if (json == nullptr || out == nullptr || out_size < 1)
        return 1;
    json_ptr root(cJSON_Parse(json));
    if (!root) {
        VPN_LOG_WARNING_("get_serverca_url: failed to parse json msg");
        return 1;
    }
    // An object's members count as the items of a list.
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, root.get()) {
        const cJSON* href = cJSON_GetObjectItemCaseSensitive(item, "href");
        if (cJSON_IsString(href) && href->valuestring != nullptr)
            copy_cut(out, static_cast<size_t>(out_size), href->valuestring);
        const cJSON* desc = cJSON_GetObjectItemCaseSensitive(item, "description");
        if (desc == nullptr)
            continue;
        if (cJSON_IsString(desc) && desc->valuestring != nullptr &&
            strstr(desc->valuestring, "sm2ca") != nullptr)
            return 0;
        memset(out, 0, static_cast<size_t>(out_size));
    }
    return 0;
}
