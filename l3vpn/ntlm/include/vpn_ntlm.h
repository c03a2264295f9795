/*
 * NTLM for the upstream HTTP proxy: the NEGOTIATE message, the proxy's
 * CHALLENGE and the AUTHENTICATE message with an NTLMv1 or NTLMv2 response,
 * carried as Base64 texts.
 *
 * Message layouts and flag names are MS-NLMP's. Every buffer is sized from
 * what it holds (names, passwords, the challenge's target information), and
 * every offset and length of a challenge is checked before it is used.
 */
#ifndef TERVOX_VPN_NTLM_H
#define TERVOX_VPN_NTLM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Negotiate flags (MS-NLMP bit positions) ----------------------------- */
#define NTLMSSP_NEGOTIATE_UNICODE 0x00000001u
#define NTLMSSP_NEGOTIATE_OEM 0x00000002u
#define NTLMSSP_REQUEST_TARGET 0x00000004u
#define NTLMSSP_NEGOTIATE_SIGN 0x00000010u
#define NTLMSSP_NEGOTIATE_SEAL 0x00000020u
#define NTLMSSP_NEGOTIATE_LM_KEY 0x00000080u
#define NTLMSSP_NEGOTIATE_NTLM 0x00000200u
#define NTLMSSP_NEGOTIATE_DOMAIN_SUPPLIED 0x00001000u
#define NTLMSSP_NEGOTIATE_WORKSTATION_SUPPLIED 0x00002000u
#define NTLMSSP_NEGOTIATE_ALWAYS_SIGN 0x00008000u
#define NTLMSSP_TARGET_TYPE_DOMAIN 0x00010000u
#define NTLMSSP_TARGET_TYPE_SERVER 0x00020000u
#define NTLMSSP_TARGET_TYPE_SHARE 0x00040000u
#define NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY 0x00080000u
#define NTLMSSP_NEGOTIATE_IDENTIFY 0x00100000u
#define NTLMSSP_NEGOTIATE_TARGET_INFO 0x00800000u
#define NTLMSSP_NEGOTIATE_VERSION 0x02000000u
#define NTLMSSP_NEGOTIATE_128 0x20000000u
#define NTLMSSP_NEGOTIATE_KEY_EXCHANGE 0x40000000u
#define NTLMSSP_NEGOTIATE_56 0x80000000u

/* ---- AV pair ids of the target information ------------------------------- */
#define NTLM_AV_EOL 0
#define NTLM_AV_NB_COMPUTER_NAME 1
#define NTLM_AV_NB_DOMAIN_NAME 2
#define NTLM_AV_DNS_COMPUTER_NAME 3
#define NTLM_AV_DNS_DOMAIN_NAME 4

/* ---- Response versions (bit 0 wins when both are set) --------------------- */
#define NTLM_VERSION_1 1
#define NTLM_VERSION_2 2

#define NTLM_NEGOTIATE_MSG_LEN 40
#define NTLM_AUTH_FIXED_LEN 88

/* The credentials of one attempt, kept from NEGOTIATE to AUTHENTICATE. */
typedef struct ntlm_ctx {
    char domain[257];
    char user[257];
    char password[4097];
} ntlm_ctx;

/* A CHALLENGE message as read. `target_info` points into the message bytes the
 * decoder was given and is valid as long as they are. */
typedef struct ntlm_challenge {
    uint32_t message_type;
    uint32_t flags;
    uint8_t server_challenge[8];
    const uint8_t* target_info;
    uint16_t target_info_len;
} ntlm_challenge;

/* ---- Message builders (Base64 text out) ---------------------------------- */

/* Makes the context from domain, user and password (at most 256, 256 and 4096
 * characters) and writes the Base64 NEGOTIATE text with its NUL; *out_len is
 * the capacity on entry and the text length plus 1 on return. 0; 42 without a
 * context pointer; 8 without memory; 1 when building or encoding fails; 23 when
 * `out` is too small (the needed length in *out_len). On 1 and 23 the context
 * is freed again. `workstation` is not used. */
int ntlm_build_negotiate_msg(ntlm_ctx** ctx, const char* workstation, const char* domain,
                             const char* user, const char* password, char* out, uint32_t* out_len);

/* The Base64 AUTHENTICATE text for the Base64 `challenge`. 0; 42 without a
 * context; 1 when the challenge is not a well-formed message of type 2 or a
 * step fails; 23 when `out` is too small (the needed length in *out_len). */
int ntlm_build_auth_msg(ntlm_ctx* ctx, const char* challenge, int version, char* out,
                        uint32_t* out_len);

/* Frees the context (its password cleared) and nulls the caller's pointer;
 * 42 when there is nothing to free. */
int ntlm_ctx_free(ntlm_ctx** ctx);

/* ---- Steps ---------------------------------------------------------------- */

/* The 40-byte NEGOTIATE message; 23 when *len is under 40. */
int ntlm_build_auth_negotiate(uint8_t* buf, uint32_t* len);

/* Reads the fixed fields of a CHALLENGE message and, when its flags announce
 * target information (NTLMSSP_NEGOTIATE_TARGET_INFO), checks that it lies
 * inside the message. 0, or 1 for a message that is too short or whose target
 * information lies outside it. The type is not checked here. */
int ntlm_decode_challenge(const uint8_t* msg, size_t len, ntlm_challenge* out);

/* Accepts a challenge and does nothing; always 0. */
int ntlm_parse_challenge(const ntlm_challenge* challenge);

/* The first AV pair with `av_id`: 0 with its value in `out` and its length in
 * *len; 17 when there is none; 23 when it is longer than *len (its length is
 * reported). */
int ntlm_get_av_value(const ntlm_challenge* challenge, uint16_t av_id, uint8_t* out, uint32_t* len);
/* The UTF-8 text (NUL-terminated, length without the NUL in *len) of the DNS
 * domain (AV pair 4) or the DNS computer name (AV pair 3); 1 when it does not
 * convert, otherwise the code of ntlm_get_av_value. */
int ntlm_get_domain(const ntlm_challenge* challenge, char* out, uint32_t* len);
int ntlm_get_workstation(const ntlm_challenge* challenge, char* out, uint32_t* len);

/* Lenient UTF-8 to UTF-16LE and back; *dst_len is the capacity in bytes on
 * entry and the bytes written on return. 0, or 1 when the conversion does not
 * complete (ill-formed input, no room). */
int utf8_to_unicode16(const char* src, uint32_t src_len, uint8_t* dst, uint32_t* dst_len);
int unicode16_to_utf8(const uint8_t* src, uint32_t src_len, char* dst, uint32_t* dst_len);

/* Password hashes: NTOWFv1 (user and domain unused) and NTOWFv2. 0, or 1 when
 * a text does not convert or a hash fails. */
int ntlm_v1_password_hash(const char* password, const char* user, const char* domain,
                          uint8_t out[16]);
int ntlm_v2_password_hash(const char* password, const char* user, const char* domain,
                          uint8_t out[16]);

/* HMAC-MD5, DESL and the DES key spread; 0, or 1 when the TLS library fails. */
int hmac_md5(const uint8_t* data, size_t len, const uint8_t* key, size_t key_len, uint8_t out[16]);
int desl(const uint8_t key[21], const uint8_t data[8], uint8_t out[24]);
void create_des_keys(const uint8_t in[7], uint8_t out[8]);

/* `count` bytes from the strong generator, with the private one as the
 * fall-back; 0, or 1 when neither gives them. */
int generate_rand_bytes(uint8_t* buf, int count);
/* Now, in 100-nanosecond units since 1601-01-01. */
uint64_t gettimestamp(void);

/* Logs, at DEBUG, the MS-NLMP name of every flag that is set. */
void ntlm_print_flags(uint32_t flags);

#ifdef __cplusplus
}  // extern "C"

#include <string>
#include <vector>

// Where the values that change from one message to the next come from. Tests
// fix them so messages compare byte for byte.
struct ntlm_sources {
    int (*rand_bytes)(uint8_t* buf, int count) = generate_rand_bytes;
    uint64_t (*timestamp)() = gettimestamp;
    // 0 with the host name in `buf`, else non-zero.
    int (*host_name)(char* buf, size_t len) = nullptr;  // null: gethostname
};
ntlm_sources& ntlm_source_settings();

struct ntlm_responses {
    std::vector<uint8_t> nt;
    std::vector<uint8_t> lm;
};

// The responses for one version; 0, or 1 when a text does not convert or a
// hash, cipher or random draw fails.
int ntlm_v1_calc_response(const ntlm_challenge* challenge, const char* user, const char* password,
                          const char* domain, ntlm_responses* out);
int ntlm_v2_calc_response(const ntlm_challenge* challenge, const char* user, const char* password,
                          const char* domain, ntlm_responses* out);

// The AUTHENTICATE message bytes; 0, or 1 when a step fails or a field does
// not fit its 16-bit length.
int ntlm_build_auth_response(const ntlm_challenge* challenge, const char* domain, const char* user,
                             const char* password, std::vector<uint8_t>* msg, int version);

// The Base64 NEGOTIATE and AUTHENTICATE texts, sized from their content;
// codes as for the C builders (never 23).
int ntlm_build_negotiate_text(ntlm_ctx** ctx, const char* domain, const char* user,
                              const char* password, std::string* text);
int ntlm_build_auth_text(ntlm_ctx* ctx, const char* challenge, int version, std::string* text);
#endif

#endif /* TERVOX_VPN_NTLM_H */
