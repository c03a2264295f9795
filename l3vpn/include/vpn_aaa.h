/*
 * The gateway login: the entry the session thread calls, method discovery,
 * the login state machine with its request and steps, the after-login steps
 * and logout, client verification, the reply readers and the zero-trust
 * information. Results are SDK codes (0 success) unless a function says
 * otherwise.
 */
#ifndef TERVOX_VPN_AAA_H
#define TERVOX_VPN_AAA_H

#include <stddef.h>
#include <stdint.h>

#include "vpn_aaa_records.h"
#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results beyond the error table. */
enum aaa_result {
    AAA_ERR_PASSWORD_REFUSED = 79, /* the password change was refused ten times */
    AAA_ERR_LOCKED = 118,          /* the gateway locked the account; the login is tried again */
    AAA_ERR_QR_TIMEOUT = 132,      /* the polling time was used up */
    AAA_ERR_QR_STOPPED = 133,      /* a polling login was stopped */
    AAA_ERR_SWITCH_NORMAL = 139,   /* switch from the QR code to the normal login */
    AAA_ERR_CLIENT_UPGRADE = 143,
    AAA_ERR_PASSWORD_CHANGED = 144,
    AAA_ERR_NO_METHOD_LEFT = 850,
    AAA_MSG_NO_METHOD_LEFT = 850, /* gateway message ids of a polling failure */
    AAA_MSG_QR_FAILED = 851,
};

/* Page kinds of the login state machine (the Location of a step's reply). */
enum aaa_page_kind {
    AAA_PAGE_NONE = 0,
    AAA_PAGE_LOGIN = 1,
    AAA_PAGE_REGISTER = 2,
    AAA_PAGE_AUTOLAUNCH = 3,
    AAA_PAGE_WELCOME = 4,
    AAA_PAGE_PASSCHANGE = 5,
    AAA_PAGE_LDAPPASSCHANGE = 6,
    AAA_PAGE_SMX = 7,
    AAA_PAGE_CHALLENGE = 8,
    AAA_PAGE_SMS = 9,
    AAA_PAGE_SWITCH_NORMAL = 10,
};

/* One call of login_xq: the state every step reads and updates. */
typedef struct login_ctx {
    uint32_t process_url;      /* the page kind to handle next */
    char* response;            /* the last reply a step handed over; owned */
    uint32_t redirect;         /* 1 when that reply was a 301 or 302 */
    aaa_method* chosen_method; /* of `aaa_info`; not owned; may be null */
    uint32_t do_callback;      /* 1: the next login pass asks for credentials */
    struct aaa_info* aaa_info; /* the caller's login page; may be null */
    uint32_t loopnum;          /* passes of a polling login */
    uint64_t start_ms;         /* clock of the second polling pass */
    uint64_t now_ms;           /* clock of the current polling pass */
} login_ctx;

/* The zero-trust results: the posture check result (the query of the second
 * login-script request) and the welcome result (the query of postlogin). */
typedef struct zt_result {
    char check[65537];
    char cs_welcome[65537];
} zt_result;

/* ---- Globals ------------------------------------------------------------- */
extern login_info auth_method;       /* the method of the last successful login */
extern int g_new_sms_flag;           /* 1 while a try uses the single-step SMS wait */
extern int gUnresolvedFlag;          /* the page's qv_flag has bit 0x4 */
extern int g_print_login_loop_log;   /* failed login passes of the current login_xq */
extern char g_otp_code_cookie[1024]; /* session cookie of an authentication-server answer */
extern char g_qz_qr_uuid[256];       /* QR login id of the last type-3 message */
extern zt_result g_zt_result;

/* Marks a password position the chosen method does not use; the gateway
 * recognises it. Not a credential. */
#define AAA_DUMMY_PASSWORD "~~=qvk=?once?=~my~=|pen|=:hollowfencepost:=[quietly]=<>{};.,"

/* ---- Login entry --------------------------------------------------------- */
int login_vpn_server(vpn_session* sess, char* token, int token_len);
int is_client_cert_auth_failed(int code);
int do_client_update_check(vpn_session* sess, int update_code);
int do_client_security_check(vpn_session* sess, aaa_info* info);
int vpn_need_auth_info(vpn_session* sess, aaa_info* info);
int vpn_has_callback(vpn_session* sess);
void set_auth_info(vpn_session* sess, aaa_info* info);
void set_netauth_token(const char* text, char* dst, int dst_size);
int save_netauth_token(const char* text);

/* ---- Method discovery ---------------------------------------------------- */
int get_aaa_method(vpn_session* sess, aaa_info* info);
int get_alias_site_cookie(vpn_session* sess, char* cookie_out, int cookie_size);
int update_aaa_method(const char* page, aaa_info* info);
aaa_method* choose_method(const char* name, aaa_info* info);
void copy_auth_input(vpn_session* sess, const auth_input* in);
int app_login_use_devid(vpn_session* sess);
int get_user_resource(vpn_session* sess, char* out, int out_size);
int get_user_resource_list(const char* page, char* out, int out_size);

/* ---- Reply readers --------------------------------------------------------- */
int is_http_redirect(const char* reply);
int is_http_200(const char* reply);
int is_http_302_found(const char* reply);
int is_http_200_ok(const char* reply);
int get_page_location(const char* reply, char* out, int* size_in_out);
int is_client_security_url(const char* reply);
int get_session_cookie(const char* reply, char* out, int size);
int get_qz_qruuid(const char* reply, char* out, int size);
int get_return_value_from_cookie(const char* reply, char* out, int size);
int get_acs_mode_msg(const char* key, const char* reply, char* out, int out_size);
int get_roles_from_cookie(const char* reply, char* out, int size);
int get_username_from_cookie(const char* reply, char* out, int size);
/* The first `key` in `page`; the value runs to the first ";" or CRLF. At most
 * size - 1 characters, terminated. 0, 18 (key or line end missing) or 23. */
int get_cookie(const char* page, const char* key, char* out, int size, int keep_key);

/* ---- Gateway requests ------------------------------------------------------ */
int download_page(vpn_session* sess, const char* path, char** reply_out, uint32_t* len_out);
int logout_dev_all_session(vpn_session* sess);
int get_qrcode(vpn_session* sess, const char* host, unsigned port, const char* path,
               char** reply_out, uint32_t* len_out);
int get_auth_msg(int kind, vpn_session* sess, const char* host, unsigned port, const char* path,
                 const char* auth_value, const char* body, char** reply_out, uint32_t* len_out);
int update_session_nav(vpn_session* sess);

/* ---- Grid-card and CA-link readers ----------------------------------------- */
int get_position_index(const char* heading, int* pos_out);
int get_dynamic_number(const char* page, char* out, int out_size);
int get_secgrid(const char* text, char* out, int out_size);
int get_serverca_url(const char* json, char* out, int out_size);

/* ---- Login state machine and its steps ------------------------------------- */
int login_xq(vpn_session* sess, aaa_info* info, uint32_t first_kind, uint32_t* aaa_method_num);
int get_url_category(const char* location);
int convert_aaa_error(int msg_id);
int get_aaa_err_msg_id(const char* reply, char* error_text);

int build_login_req(vpn_session* sess, aaa_method* method, int is_register, char** request_out);
void set_dummy_password(aaa_method* method, vpn_session* sess);
int not_need_password(uint32_t authtype, uint32_t action);

int do_normal_login(vpn_session* sess, login_ctx* ctx, uint32_t* aaa_method_num);
int do_devid_register(vpn_session* sess, login_ctx* ctx);
int do_change_password(vpn_session* sess, login_ctx* ctx);
int do_smx(vpn_session* sess, login_ctx* ctx);
int do_challenge(vpn_session* sess, login_ctx* ctx, uint32_t* aaa_method_num);
int do_sms(vpn_session* sess, login_ctx* ctx);
/* The matrix request, sized from its content (the caller frees it): 0, 1 for
 * an action outside 1 to 4, 8 when it cannot be allocated. */
int build_smx_req(vpn_session* sess, const smx_info* smx, const auth_input* answer,
                  char** request_out, int cancel);

/* ---- After login and logout ------------------------------------------------ */
void do_after_session_create(vpn_session* sess, login_ctx* ctx);
void set_ad_pass_index(vpn_session* sess, const aaa_method* method);
int get_session_id_from_cookie(const char* reply, char* out, int size);
int do_after_login(vpn_session* sess, const aaa_method* method, const char* reply);
int post_csrule_login(vpn_session* sess);
int logout_vpn_server(vpn_session* sess);
int get_resp_with_req(vpn_session* sess, const char* host, unsigned port, const char* path,
                      char** reply_out, uint32_t* len_out);
void do_sandbox_check(vpn_session* sess, sandbox_info* info);
void do_spa_sync_pass_check(vpn_session* sess);
void get_err_msg_from_resp(const char* page, const char* key, int page_len, char* dest, int* len);

/* ---- Client verification --------------------------------------------------- */
const char* get_url_cv_global(const vpn_session* sess);
int get_global_cv(vpn_session* sess);
const char* get_url_cv_user(const vpn_session* sess);
int get_user_cv(vpn_session* sess);
int check_client_cert_auth_result(const char* reply);
/* `dst` holds three bytes per byte of `src` and one more. */
int url_escape(const char* src, char* dst);
int is_sslhandshake_need_FFFF(vpn_session* sess);

/* ---- Client-security files -------------------------------------------------- */
int get_client_security_settings(vpn_session* sess, const aaa_info* info, char** reply_out,
                                 uint32_t* len_out);
int get_vpn_file_version(vpn_session* sess, char** reply_out, uint32_t* len_out);

/* ---- Zero-trust information ------------------------------------------------- */
void InitZeroTrustInfo(void);
void InitZeroTrustResult(void);
int GetCheckPolicyInfo(const char* page);
int GetUnauthUsername(const char* page, char* out, int* size);
int GetUnauthSession(const char* page, char* out, int* size);
void GetZeroTrustInfo(const char* name, char* out, int size);
void get_csresult(char* out, int size);
int zero_trust_check(int mode);

/* ---- Mobile authentication (the channel of a mobile-authentication user) ---- */
int mauth_download(const char* host, unsigned port, const char* request, const char* protocol,
                   const char* pin, char* out, int out_size);
void mauth_free(int mode);

#ifdef __cplusplus
}  // extern "C"

// The clock and the sleep of the polling logins (QR code, outside approval)
// and of the SMS waits. Tests replace them; nothing else does.
struct login_timing {
    uint32_t (*now_ms)();  // wall clock in ms, cut to 32 bits
    void (*sleep_ms)(unsigned ms);
};
login_timing& login_timing_settings();
#endif

#endif /* TERVOX_VPN_AAA_H */
