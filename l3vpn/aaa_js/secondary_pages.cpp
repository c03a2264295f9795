// The three secondary login pages (matrix password, challenge, SMS): plain
// statements whose values land in small records.
#include <string.h>

#include "js_text.h"
#include "vpn_aaa_js.h"
#include "vpn_log.h"
#include "vpn_mask.h"

namespace {

constexpr size_t kKeyBuffer = 256;
constexpr size_t kValueBuffer = 256;

// Values of these keys are credentials of the matrix card: only their length
// reaches the log.
bool is_secret_key(const char* key) {
    return js_ieq(key, "_QZ_posPassword") || js_ieq(key, "_QZ_matrixResource");
}

}  // namespace

extern "C" int smx_action_get(const char* text) {
    if (text == nullptr)
        return 0;
    if (strcmp(text, "CONFIRM_PASSWORD") == 0)
        return 1;
    if (strcmp(text, "GET_MATRIX_RESOURCE_C") == 0)
        return 2;
    if (strcmp(text, "COMMIT_PASSWORD") == 0)
        return 3;
    if (strcmp(text, "DECIDE_PASSWORD") == 0)
        return 4;
    return 0;
}

extern "C" int process_smx_token(const char* key, const char* value, void* record) {
    smx_info* smx = static_cast<smx_info*>(record);
    if (js_ieq(key, "_QZ_action"))
        smx->action = static_cast<uint32_t>(smx_action_get(value));
    else if (js_ieq(key, "_QZ_boxCount"))
        copy_field(smx->boxCount, value);
    else if (js_ieq(key, "_QZ_charcheck"))
        copy_field(smx->charcheck, value);
    else if (js_ieq(key, "_QZ_smxRecpNo"))
        copy_field(smx->smxRecpNo, value);
    else if (js_ieq(key, "_QZ_matrixResource"))
        copy_field(smx->matrixResource, value);
    else if (js_ieq(key, "_QZ_posPassword"))
        copy_field(smx->posPassword, value);
    else if (js_ieq(key, "_QZ_str_title"))
        copy_field(smx->str_title, value);
    else if (js_ieq(key, "_QZ_error_msg"))
        copy_field(smx->error_msg, value);
    return 0;
}

extern "C" int process_challenge_token(const char* key, const char* value, void* record) {
    challenge_info* chal = static_cast<challenge_info*>(record);
    if (js_ieq(key, "_QZ_str_info_chal"))
        copy_field(chal->str_info_chal, value);
    else if (js_ieq(key, "_QZ_str_errmsg_chal"))
        copy_field(chal->str_errmsg_chal, value);
    return 0;
}

extern "C" int process_sms_token(const char* key, const char* value, void* record) {
    sms_info* sms = static_cast<sms_info*>(record);
    if (js_ieq(key, "_QZ_str_otp_result"))
        copy_field(sms->str_otp_result, value);
    else if (js_ieq(key, "_QZ_str_otp_message"))
        copy_field(sms->str_otp_message, value);
    else if (js_ieq(key, "_QZ_str_sms_interval"))
        copy_field(sms->str_sms_interval, value);
    else if (js_ieq(key, "_QZ_str_phone_number"))
        copy_field(sms->str_phone_number, value);
    return 0;
}

extern "C" int get_simple_token_values(const char* page, simple_token_handler handler, void* record,
                                       size_t record_size) {
    if (record != nullptr)
        memset(record, 0, record_size);
    if (page == nullptr || page[0] == '\0' || handler == nullptr || record == nullptr)
        return JS_MISSING;
    js_cursor cur = get_js_begin(page);
    while (!js_at_end(cur)) {
        char key[kKeyBuffer];
        int rc = js_next_statement(cur, key, sizeof key);
        if (rc != JS_OK)
            return rc < 0 ? JS_OK : rc;
        if (get_token_char(cur, '=') != JS_OK)
            return JS_MISSING;
        char value[kValueBuffer];
        int kind = 0;
        rc = get_token_value(cur, value, &kind, ';', sizeof value);
        if (rc != JS_OK)
            return rc;
        if (get_token_char(cur, ';') != JS_OK)
            return JS_MISSING;
        VPN_LOG_DEBUG_("key: [%s]", key);
        VPN_LOG_DEBUG_("value: [%s]", is_secret_key(key) ? mask_secret(value).text : value);
        rc = handler(key, value, record);
        if (rc != 0)
            return rc;
    }
    return JS_OK;
}

extern "C" int get_smx_info(const char* page, smx_info* info) {
    return get_simple_token_values(page, process_smx_token, info, sizeof *info);
}

extern "C" int get_challenge_info(const char* page, challenge_info* info) {
    return get_simple_token_values(page, process_challenge_token, info, sizeof *info);
}

extern "C" int get_sms_info(const char* page, sms_info* info) {
    return get_simple_token_values(page, process_sms_token, info, sizeof *info);
}
