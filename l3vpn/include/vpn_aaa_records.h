/*
 * The login records: the login page as the script parser reads it
 * (`aaa_info` with its methods and their steps), the three secondary pages,
 * and the records handed to the application with login events. They cross
 * the application interface as blocks of bytes, so they are packed and their
 * sizes and the offsets callers read are fixed.
 */
#ifndef TERVOX_VPN_AAA_RECORDS_H
#define TERVOX_VPN_AAA_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Gateway kinds (`server_type` of the page and of the session). */
enum aaa_server_type {
    AAA_SERVER_UNKNOWN = 0,
    AAA_SERVER_HVL = 1, /* closed the connection instead of answering the script */
    AAA_SERVER_XQ = 2,  /* answered the script */
};

#define AAA_MAX_METHODS 10
#define AAA_MAX_STEPS 2

#pragma pack(push, 1)

typedef struct aaa_method_step {
    char authserver[513];
    char server_disp[513];
    uint32_t authtype;
    uint32_t action;
} aaa_method_step;

typedef struct aaa_method {
    char name[513];
    char method_disp[513];
    char authserver[513];
    char server_disp[513];
    uint32_t authtype;
    uint32_t authaction;
    uint32_t cert_id_type; /* 0 none, 1 "showid", 2 "getid" */
    char cert_id_value[257];
    uint32_t step_count; /* 0-2 */
    aaa_method_step steps[AAA_MAX_STEPS];
    char vcode_url[513];
    char td_pic_url[513];
    char td_pic_msg[513];
    char sms_send_url[513];
    char thirdpart_url[513];
    uint32_t forgetpass;
    uint32_t httptype;
} aaa_method;

typedef struct aaa_info {
    uint32_t server_type;
    uint8_t hardwareid_on;
    uint8_t hardwareid_type;
    uint8_t clientsecurity_on;
    uint8_t rank_on;
    uint8_t senddevid;
    uint32_t qv_flag;
    uint8_t rank_method_idx;
    uint8_t defmethod_idx;
    uint8_t method_num; /* 0-10 */
    int32_t msg_id;     /* -1 when the page gives none */
    aaa_method methods[AAA_MAX_METHODS];
    char str_errormsg_login[2048];
    char favorite_name[64];
    uint8_t server_cert_check_on;
    char portal_language[63];
    uint8_t client_update_oem_on;
    char access_token[256];
    char twodimen_verify[256];
    char str_errormsg[2048];
    char server_ver[260];
    uint8_t support_sandbox;
    uint8_t reserved;
    char login_tips[16384];
} aaa_info;

/* The matrix-password page (event 17). */
typedef struct smx_info {
    uint32_t action; /* 1 CONFIRM_PASSWORD, 2 GET_MATRIX_RESOURCE_C, 3 COMMIT_PASSWORD,
                        4 DECIDE_PASSWORD, 0 anything else */
    char boxCount[8];
    char charcheck[8];
    char smxRecpNo[16];
    char matrixResource[32];
    char posPassword[128];
    char str_title[64];
    char error_msg[128];
} smx_info;

/* The challenge page (event 15). */
typedef struct challenge_info {
    char str_info_chal[256];
    char str_errmsg_chal[256];
} challenge_info;

/* The SMS page (events 19 and 204). */
typedef struct sms_info {
    char str_otp_result[256];
    char str_otp_message[256];
    char str_sms_interval[256];
    char str_phone_number[256];
} sms_info;

/* The method used by the last successful login (`auth_method`). */
typedef struct login_info {
    char server[513];
    char step1_server[513];
    char step2_server[513];
    char password[513];
    char password2[513];
    char password3[513];
    uint32_t type;
    uint32_t step1_type;
    uint32_t step2_type;
} login_info;

/* Handed to the application with event 205 (outside identity provider). */
typedef struct oauth_session_req {
    int32_t kind;
    char password[256];
    char password2[256];
    char password3[256];
} oauth_session_req;

/* Handed to the application with event 51. */
typedef struct sandbox_info {
    uint32_t sandbox_enable;
    char access_token[256];
} sandbox_info;

#pragma pack(pop)

#ifdef __cplusplus
}  // extern "C"
#define TERVOX_AAA_ASSERT static_assert
#else
#define TERVOX_AAA_ASSERT _Static_assert
#endif

TERVOX_AAA_ASSERT(sizeof(aaa_method_step) == 1034, "aaa_method_step layout");
TERVOX_AAA_ASSERT(offsetof(aaa_method_step, authtype) == 1026, "aaa_method_step layout");
TERVOX_AAA_ASSERT(sizeof(aaa_method) == 6966, "aaa_method layout");
TERVOX_AAA_ASSERT(offsetof(aaa_method, authtype) == 2052, "aaa_method layout");
TERVOX_AAA_ASSERT(offsetof(aaa_method, cert_id_value) == 2064, "aaa_method layout");
TERVOX_AAA_ASSERT(offsetof(aaa_method, step_count) == 2321, "aaa_method layout");
TERVOX_AAA_ASSERT(offsetof(aaa_method, steps) == 2325, "aaa_method layout");
TERVOX_AAA_ASSERT(offsetof(aaa_method, vcode_url) == 4393, "aaa_method layout");
TERVOX_AAA_ASSERT(offsetof(aaa_method, forgetpass) == 6958, "aaa_method layout");
TERVOX_AAA_ASSERT(offsetof(aaa_method, httptype) == 6962, "aaa_method layout");
TERVOX_AAA_ASSERT(sizeof(aaa_info) == 91063, "aaa_info layout");
TERVOX_AAA_ASSERT(offsetof(aaa_info, qv_flag) == 9, "aaa_info layout");
TERVOX_AAA_ASSERT(offsetof(aaa_info, method_num) == 15, "aaa_info layout");
TERVOX_AAA_ASSERT(offsetof(aaa_info, msg_id) == 16, "aaa_info layout");
TERVOX_AAA_ASSERT(offsetof(aaa_info, methods) == 20, "aaa_info layout");
TERVOX_AAA_ASSERT(offsetof(aaa_info, str_errormsg_login) == 69680, "aaa_info layout");
TERVOX_AAA_ASSERT(offsetof(aaa_info, favorite_name) == 71728, "aaa_info layout");
TERVOX_AAA_ASSERT(offsetof(aaa_info, server_cert_check_on) == 71792, "aaa_info layout");
TERVOX_AAA_ASSERT(offsetof(aaa_info, client_update_oem_on) == 71856, "aaa_info layout");
TERVOX_AAA_ASSERT(offsetof(aaa_info, access_token) == 71857, "aaa_info layout");
TERVOX_AAA_ASSERT(offsetof(aaa_info, str_errormsg) == 72369, "aaa_info layout");
TERVOX_AAA_ASSERT(offsetof(aaa_info, server_ver) == 74417, "aaa_info layout");
TERVOX_AAA_ASSERT(offsetof(aaa_info, support_sandbox) == 74677, "aaa_info layout");
TERVOX_AAA_ASSERT(offsetof(aaa_info, login_tips) == 74679, "aaa_info layout");
TERVOX_AAA_ASSERT(sizeof(smx_info) == 388, "smx_info layout");
TERVOX_AAA_ASSERT(offsetof(smx_info, posPassword) == 68, "smx_info layout");
TERVOX_AAA_ASSERT(sizeof(challenge_info) == 512, "challenge_info layout");
TERVOX_AAA_ASSERT(sizeof(sms_info) == 1024, "sms_info layout");
TERVOX_AAA_ASSERT(sizeof(login_info) == 3090, "login_info layout");
TERVOX_AAA_ASSERT(offsetof(login_info, type) == 3078, "login_info layout");
TERVOX_AAA_ASSERT(sizeof(oauth_session_req) == 772, "oauth_session_req layout");
TERVOX_AAA_ASSERT(sizeof(sandbox_info) == 260, "sandbox_info layout");

#undef TERVOX_AAA_ASSERT

#endif /* TERVOX_VPN_AAA_RECORDS_H */
