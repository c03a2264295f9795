// The login page: its statements into `aaa_info`, its method list with the
// methods' steps, and the re-reading of a later page's method list.
#include <string.h>

#include <memory>
#include <new>

#include "js_text.h"
#include "vpn_aaa_js.h"
#include "vpn_log.h"

namespace {

// Reads a login page's script statements into an aaa_info with one cursor that moves forward
// through the text. get_aaa_method_info clears the record, then sends the method list to
// read_method_list and other statements to process_token. Objects in the list go through
// read_members, which calls a store function for each plain member; the store writes to
// methods[method_num], so the count moves on after an object is complete. update_aaa_method_info
// looks for the method list alone on a later page and replaces the record when that list reads
// well.
constexpr size_t kKeyBuffer = 256;
constexpr size_t kListValueBuffer = 256;
constexpr size_t kStatementValueBuffer = 4096;

bool is_true(const char* value) {
    return js_ieq(value, "true");
}

// One failing step of a method list: logged with the name of the reader.
int list_failed(const char* tag, const char* step, int rc) {
    VPN_LOG_WARNING_("%s: %s failed", tag, step);
    return rc;
}

using member_store = int (*)(const char*, const char*, int, aaa_info*);

// The members of one object, from after its "{" through its "}".
int read_members(js_cursor& cur, aaa_info* info, member_store store, bool allow_steps,
                 const char* tag) {
    // One turn reads key, ':', value and separator. There is no other way out than '}', a finished
    // step list or a failure.
    for (;;) {
        char key[kKeyBuffer];
        int rc = get_token_object_key(cur, key, sizeof key);
        if (rc != JS_OK)
            return list_failed(tag, "get_token_object_key", rc);
        // Steps are accepted inside a method but not inside a step, where read_members is called
        // with `allow_steps` false. There, "multisteps" would be read as an ordinary key.
        if (allow_steps && js_ieq(key, "multisteps")) {
            rc = get_token_multi_steps(cur, info);
            // The step reader has already consumed the method's own '}', so looking for a
            // separator here would eat into the text after the object.
            if (rc == JS_OBJECT_CLOSED)
                return JS_OK;
            if (rc != JS_OK)
                return list_failed(tag, "get_token_multi_steps", rc);
            // The steps ran out with the text: the ':' test below fails.
        }
        if (get_token_char(cur, ':') != JS_OK)
            return list_failed(tag, "get_token_char", JS_MISSING);
        char value[kListValueBuffer];
        int kind = 0;
        rc = get_token_value(cur, value, &kind, ',', sizeof value);
        if (rc != JS_OK)
            return list_failed(tag, "get_token_value", rc);
        // The value is stored before its separator is checked, so a list that fails later leaves
        // partly filled slots behind. get_aaa_method_numbers works on a copy for this reason.
        store(key, value, kind, info);
        if (get_token_of_chars(cur, ',', '}') != JS_OK)
            return list_failed(tag, "get_token_of_chars", JS_MISSING);
        // The check above leaves the separator unread; js_take consumes it and tells whether
        // another member follows.
        if (js_take(cur) == '}')
            return JS_OK;
    }
}

// The list after "_QZ_aaa_method": "= [ {...}, ... ] ;".
int read_method_list(js_cursor& cur, aaa_info* info, const char* tag) {
    if (get_token_char(cur, '=') != JS_OK || get_token_char(cur, '[') != JS_OK)
        return list_failed(tag, "get_token_char", JS_MISSING);
    // A page may hold a second list: its methods count on from the first,
    // and a record that is full already takes none of them.
    bool full = info->method_num >= AAA_MAX_METHODS;
    // The loop is entered with a free slot at methods[method_num], which the store functions rely
    // on: they do not test the index themselves.
    while (!full && !js_at_end(cur)) {
        if (get_token_char(cur, '{') != JS_OK) {
            // This accepts an empty list, and also a comma left before the closing bracket, since
            // the loop comes back here after a ','.
            if (get_token_char(cur, ']') == JS_OK)
                break;
            return list_failed(tag, "get_token_char", JS_MISSING);
        }
        int rc = read_members(cur, info, process_object_token, true, tag);
        if (rc != JS_OK)
            return rc;
        if (get_token_of_chars(cur, ',', ']') != JS_OK)
            return list_failed(tag, "get_token_of_chars", JS_MISSING);
        char sep = js_take(cur);
        // Counted once the whole object and its separator have been read. Until then method_num is
        // the index of the slot being filled, for its steps as well.
        ++info->method_num;
        VPN_LOG_DEBUG_("get_aaa_method_objects aaa.method_num:%d", info->method_num);
        if (sep == ']')
            break;
        // The list goes on after a ',' but there is no slot left. If the last slot is followed by
        // ']', the branch above has already ended the loop and the normal ';' check applies.
        if (info->method_num >= AAA_MAX_METHODS) {
            full = true;
            break;
        }
    }
    if (full) {
        // The rest of a full list is never looked at.
        get_token_char2(cur, ';', 1);
        return JS_OK;
    }
    // Text that ends inside the list also arrives here, and fails because no ';' follows.
    if (get_token_char(cur, ';') != JS_OK)
        return list_failed(tag, "get_token_char", JS_MISSING);
    return JS_OK;
}

// A statement other than the method list: "= value ;". The value lands in
// `value` (kStatementValueBuffer bytes).
int read_statement_value(js_cursor& cur, char* value, int* kind) {
    // The caller has read the name already. `value` must have room for kStatementValueBuffer
    // bytes, as no size is passed in.
    if (get_token_char(cur, '=') != JS_OK)
        return JS_MISSING;
    int rc = get_token_value(cur, value, kind, ';', kStatementValueBuffer);
    if (rc != JS_OK)
        return rc;
    return get_token_char(cur, ';');
}

}  // namespace

int get_aaa_method_objects(js_cursor& cur, aaa_info* info) {
    return read_method_list(cur, info, "get_aaa_method_objects");
}

// Starts right after the "multisteps" key and reads ": [ {...}, ... ] }", including the brace of
// the method object. JS_OBJECT_CLOSED reports that brace as consumed, while JS_OK means the text
// ran out. An empty list fails, since a '{' is required first.
int get_token_multi_steps(js_cursor& cur, aaa_info* info) {
    if (get_token_char(cur, ':') != JS_OK || get_token_char(cur, '[') != JS_OK)
        return JS_MISSING;
    // method_num does not change while the steps are read, so this reference stays on the method
    // that read_members is filling.
    aaa_method& method = info->methods[info->method_num];
    for (;;) {
        if (js_at_end(cur))
            return JS_OK;
        if (get_token_char(cur, '{') != JS_OK)
            return JS_MISSING;
        int rc = read_members(cur, info, process_object_multisteps_token, false,
                              "get_token_multi_steps");
        if (rc != JS_OK)
            return rc;
        // The separator is required even after a step that will not be kept, so a malformed tail
        // fails the list whatever the number of steps.
        if (get_token_of_chars(cur, ',', ']') != JS_OK)
            return JS_MISSING;
        char sep = js_take(cur);
        // A third and later step is read and checked but not kept.
        if (method.step_count < AAA_MAX_STEPS)
            ++method.step_count;
        if (sep == ']')
            break;
    }
    // "multisteps" is always the last member of its method object.
    if (get_token_char(cur, '}') != JS_OK)
        return JS_MISSING;
    return JS_OBJECT_CLOSED;
}

// Stores one statement by its name; a name not listed is skipped and the result is 0 either way.
// When a name occurs twice, the later statement overwrites the earlier one, with the exception of
// the upgrade flag noted below. `kind` is not used.
extern "C" int process_token(const char* key, const char* value, int /*kind*/, aaa_info* info) {
    // Wrapped in a lambda so the conversion runs just in the branches that want a number.
    auto number = [&] { return js_number(value); };
    if (js_ieq(key, "_QZ_hardwareid_on")) {
        info->hardwareid_on = is_true(value) ? 1 : 0;
    } else if (js_ieq(key, "_QZ_qv_hardwareid_type")) {
        info->hardwareid_type = static_cast<uint8_t>(number());
    } else if (js_ieq(key, "_QZ_aaa_rank_on")) {
        info->rank_on = is_true(value) ? 1 : 0;
    } else if (js_ieq(key, "_QZ_aaa_rank_method_idx")) {
        info->rank_method_idx = static_cast<uint8_t>(number());
    } else if (js_ieq(key, "_QZ_aaa_defmethod_idx")) {
        info->defmethod_idx = static_cast<uint8_t>(number());
    } else if (js_ieq(key, "_QZ_msg_id")) {
        info->msg_id = static_cast<int32_t>(number());
    } else if (js_ieq(key, "_QZ_str_errormsg_login")) {
        // This statement fills two fields from the same value: the message number and the text. A
        // later "_QZ_msg_id" replaces the number and leaves the text.
        info->msg_id = static_cast<int32_t>(number());
        copy_field(info->str_errormsg_login, value);
    } else if (js_ieq(key, "_QZ_clientsecurity_on")) {
        info->clientsecurity_on = is_true(value) ? 1 : 0;
    } else if (js_ieq(key, "_QZ_favorite_name")) {
        copy_field(info->favorite_name, value);
    } else if (js_ieq(key, "_QZ_qv_senddevid")) {
        info->senddevid = static_cast<uint8_t>(number());
    } else if (js_ieq(key, "_QZ_qv_flag")) {
        info->qv_flag = static_cast<uint32_t>(number());
    } else if (js_ieq(key, "_QZ_qv_client_certverify")) {
        info->server_cert_check_on = static_cast<uint8_t>(number());
    } else if (js_ieq(key, "_QZ_qv_client_updateoem")) {
        info->client_update_oem_on = static_cast<uint8_t>(number());
    } else if (js_ieq(key, "_QZ_str_portal_language")) {
        copy_field(info->portal_language, value);
    } else if (js_ieq(key, "_QZ_access_token")) {
        copy_field(info->access_token, value);
    } else if (js_ieq(key, "_QZ_aaa_twodimen_verify")) {
        copy_field(info->twodimen_verify, value);
    } else if (js_ieq(key, "_QZ_str_errormsg")) {
        copy_field(info->str_errormsg, value);
    } else if (js_ieq(key, "_QZ_vpn_client_upgrade")) {
        // Shares its field with "_QZ_qv_client_updateoem", so the order on the page decides which
        // value stays. A value other than true leaves the field untouched.
        if (is_true(value))
            info->client_update_oem_on = 95;
    } else if (js_ieq(key, "_QZ_server_ver")) {
        copy_field(info->server_ver, value);
    } else if (js_ieq(key, "_QZ_support_sandbox")) {
        info->support_sandbox = static_cast<uint8_t>(number());
    } else if (js_ieq(key, "_QZ_login_tips")) {
        copy_field(info->login_tips, value);
    }
    return 0;
}

extern "C" int process_object_token(const char* key, const char* value, int /*kind*/,
                                    aaa_info* info) {
    // The caller must make sure method_num is below AAA_MAX_METHODS; read_method_list does so
    // before it reads an object.
    aaa_method& m = info->methods[info->method_num];
    if (js_ieq(key, "name")) {
        copy_field(m.name, value);
    } else if (js_ieq(key, "method_disp")) {
        copy_field(m.method_disp, value);
    } else if (js_ieq(key, "authserver")) {
        copy_field(m.authserver, value);
    } else if (js_ieq(key, "server_disp")) {
        copy_field(m.server_disp, value);
    } else if (js_ieq(key, "vcode_url")) {
        copy_field(m.vcode_url, value);
    } else if (js_ieq(key, "td_pic_url")) {
        copy_field(m.td_pic_url, value);
    } else if (js_ieq(key, "td_pic_msg")) {
        copy_field(m.td_pic_msg, value);
    } else if (js_ieq(key, "sms_send_url")) {
        copy_field(m.sms_send_url, value);
    } else if (js_ieq(key, "thirdpart_url")) {
        copy_field(m.thirdpart_url, value);
    } else if (js_ieq(key, "cert_id_value")) {
        copy_field(m.cert_id_value, value);
    } else if (js_ieq(key, "authtype")) {
        m.authtype = static_cast<uint32_t>(js_number(value));
    } else if (js_ieq(key, "authaction")) {
        m.authaction = static_cast<uint32_t>(js_number(value));
    } else if (js_ieq(key, "httptype")) {
        m.httptype = static_cast<uint32_t>(js_number(value));
    } else if (js_ieq(key, "cert_id_type")) {
        // A value other than these two leaves the type as it was, which is 0 in a freshly cleared
        // record.
        if (js_ieq(value, "getid"))
            m.cert_id_type = 2;
        else if (js_ieq(value, "showid"))
            m.cert_id_type = 1;
    } else if (js_ieq(key, "forgetpass")) {
        // Compared with strcmp, so "True" does not set the flag. The flag is not reset for other
        // values either.
        if (strcmp(value, "true") == 0)
            m.forgetpass = 1;
    }
    return 0;
}

extern "C" int process_object_multisteps_token(const char* key, const char* value, int /*kind*/,
                                               aaa_info* info) {
    aaa_method& m = info->methods[info->method_num];
    // Extra steps are dropped here without an error, which keeps the index below within the array
    // while read_members still checks their syntax.
    if (m.step_count >= AAA_MAX_STEPS)
        return 0;
    // step_count is raised by get_token_multi_steps after the step's closing brace, so the members
    // of one step all land in the same entry.
    aaa_method_step& step = m.steps[m.step_count];
    if (js_ieq(key, "authserver"))
        copy_field(step.authserver, value);
    else if (js_ieq(key, "server_disp"))
        copy_field(step.server_disp, value);
    else if (js_ieq(key, "authtype"))
        step.authtype = static_cast<uint32_t>(js_number(value));
    else if (js_ieq(key, "action"))
        step.action = static_cast<uint32_t>(js_number(value));
    return 0;
}

extern "C" int get_aaa_method_info(const char* page, aaa_info* info) {
    if (page == nullptr || info == nullptr)
        return JS_MISSING;
    memset(info, 0, sizeof *info);
    // Zero could be a real message number, so -1 stands for "no message on the page".
    info->msg_id = -1;
    js_cursor cur = get_js_begin(page);
    while (!js_at_end(cur)) {
        // A page ends its statements with anything else, a function say.
        char key[kKeyBuffer];
        int rc = js_next_statement(cur, key, sizeof key);
        // A negative result means there are no more statements and is the normal end; a positive
        // one is a failure. What was stored before a failure stays in `info`.
        if (rc != JS_OK)
            return rc < 0 ? JS_OK : rc;
        if (js_ieq(key, "_QZ_aaa_method")) {
            rc = get_aaa_method_objects(cur, info);
            if (rc != JS_OK)
                return rc;
            // The list reader has consumed its own ';', so the next turn starts at a new
            // statement.
            continue;
        }
        char value[kStatementValueBuffer];
        int kind = 0;
        rc = read_statement_value(cur, value, &kind);
        if (rc != JS_OK)
            return rc;
        process_token(key, value, kind, info);
    }
    return JS_OK;
}

// Returns the number of methods in the new list, or 0 when it is empty, malformed or memory is
// short. `info` is unchanged whenever the result is 0.
int get_aaa_method_numbers(js_cursor& cur, aaa_info* info) {
    // The list is read into a copy, so a list that fails half-way leaves the
    // record as it was. The record is large: on the heap.
    std::unique_ptr<aaa_info> work(new (std::nothrow) aaa_info);
    if (!work) {
        VPN_LOG_ERROR_("get_aaa_method_numbers: out of memory");
        return 0;
    }
    memcpy(work.get(), info, sizeof *info);
    // Just the first method is cleared completely. Later slots keep their old fields, so a member
    // the new list does not mention retains its earlier value there.
    memset(&work->methods[0], 0, sizeof work->methods[0]);
    // Limits the loop to the array in case the count in the record is larger.
    unsigned old_count = info->method_num < AAA_MAX_METHODS ? info->method_num : AAA_MAX_METHODS;
    for (unsigned i = 0; i < old_count; ++i)
        work->methods[i].step_count = 0;
    // The new list replaces the old one and so starts at slot 0, unlike a second list on the first
    // page, which is appended.
    work->method_num = 0;
    if (read_method_list(cur, work.get(), "get_aaa_method_numbers") != JS_OK)
        return 0;
    // The whole record is copied back, but just the method fields can differ: the list readers
    // write nowhere else.
    if (work->method_num >= 1)
        memcpy(info, work.get(), sizeof *info);
    VPN_LOG_INFO_("get_aaa_method_numbers finished, new method num:%d", work->method_num);
    return work->method_num;
}

// Returns the new number of methods, or 0 when no usable list was found. A null argument returns
// 1, so the caller must rule that out before reading the result as a count.
extern "C" int update_aaa_method_info(const char* page, aaa_info* info) {
    if (page == nullptr || info == nullptr)
        return 1;
    js_cursor cur = get_js_begin(page);
    while (!js_at_end(cur)) {
        char key[kKeyBuffer];
        if (js_next_statement(cur, key, sizeof key) != JS_OK)
            break;
        if (js_ieq(key, "_QZ_aaa_method")) {
            // After an unusable list the search goes on from where the reader stopped, so a later
            // list on the page can still be taken.
            int count = get_aaa_method_numbers(cur, info);
            if (count > 0)
                return count;
            continue;
        }
        char value[kStatementValueBuffer];
        int kind = 0;
        // The value is read just to get past the statement and is then discarded. The other
        // settings from the first page stay as they are.
        if (read_statement_value(cur, value, &kind) != JS_OK)
            break;
    }
    return 0;
}
