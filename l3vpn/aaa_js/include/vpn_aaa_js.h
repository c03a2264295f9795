/*
 * The login page script parser: a hand-written scanner over the gateway's
 * "var _QZ_name = value;" statements that fills the login-page record, re-reads
 * later method lists and reads the three secondary pages. Anything it does not
 * understand ends the parse; no script engine or JSON library is involved.
 *
 * Results: 0 success, 1 an expected token is not there, 3 a token does not fit
 * its buffer.
 */
#ifndef TERVOX_VPN_AAA_JS_H
#define TERVOX_VPN_AAA_JS_H

#include <stddef.h>

#include "vpn_aaa_records.h"

#ifdef __cplusplus
extern "C" {
#endif

enum js_scan_result {
    JS_OK = 0,
    JS_MISSING = 1,
    JS_TOO_LONG = 3,
    JS_OBJECT_CLOSED = 2, /* a "multisteps" list closed its method object */
};

/* Value kinds of get_token_value. */
enum js_value_kind {
    JS_VALUE_TEXT = 1, /* in double quotes */
    JS_VALUE_BARE = 2,
    JS_VALUE_NUMBER = 3, /* a bare word that starts with a digit */
};

/* Clears the record, sets `msg_id` to -1 and reads the page: 0, 1 for a null
 * page, or the code of the statement that could not be read (the record keeps
 * what was stored before it). */
int get_aaa_method_info(const char* page, aaa_info* info);
/* Re-reads only the method list of a later page: the count of the first list
 * that has methods (`info` replaced by the page's list), else 0 (`info`
 * unchanged); 1 for a null page. */
int update_aaa_method_info(const char* page, aaa_info* info);

/* Secondary pages: 0, 1 for an empty text, else the scanner's code. */
int get_smx_info(const char* page, smx_info* info);
int get_challenge_info(const char* page, challenge_info* info);
int get_sms_info(const char* page, sms_info* info);
/* "CONFIRM_PASSWORD" 1, "GET_MATRIX_RESOURCE_C" 2, "COMMIT_PASSWORD" 3,
 * "DECIDE_PASSWORD" 4 (exact case), anything else 0. */
int smx_action_get(const char* text);

/* Storing one value; always 0. Keys compare without regard to case. */
int process_token(const char* key, const char* value, int kind, aaa_info* info);
int process_object_token(const char* key, const char* value, int kind, aaa_info* info);
int process_object_multisteps_token(const char* key, const char* value, int kind, aaa_info* info);
int process_smx_token(const char* key, const char* value, void* record);
int process_challenge_token(const char* key, const char* value, void* record);
int process_sms_token(const char* key, const char* value, void* record);

typedef int (*simple_token_handler)(const char* key, const char* value, void* record);
/* Clears `record_size` bytes of `record`, then hands each statement of the
 * page to `handler`. */
int get_simple_token_values(const char* page, simple_token_handler handler, void* record,
                            size_t record_size);

#ifdef __cplusplus
}  // extern "C"

#include "wire_io.h"

// A cursor is a bounded view of the rest of the text; the scanners advance it.
// A NUL ends the text like the end of the view.
using js_cursor = wire_reader;

// The page as a cursor. A page that begins with "HTTP/1.1" (any case) starts
// at its first "var _QZ_" (get_method_begin: "var _QZ_aaa_method"); otherwise,
// or when there is none, at the start.
js_cursor get_js_begin(const char* page);
js_cursor get_method_begin(const char* page);

int get_token_var(js_cursor& cur);
int get_token_key(js_cursor& cur, char* out, size_t max);
int get_token_char(js_cursor& cur, char ch);
int get_token_char2(js_cursor& cur, char ch, int search);
int get_token_of_chars(js_cursor& cur, char a, char b);
int get_token_object_key(js_cursor& cur, char* out, size_t size);
int get_token_value(js_cursor& cur, char* out, int* kind, char stop, size_t size);

int get_aaa_method_objects(js_cursor& cur, aaa_info* info);
int get_token_multi_steps(js_cursor& cur, aaa_info* info);
int get_aaa_method_numbers(js_cursor& cur, aaa_info* info);
#endif

#endif /* TERVOX_VPN_AAA_JS_H */
