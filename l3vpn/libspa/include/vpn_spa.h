/*
 * Single-packet authorization: the knock packets and answers, the knock, and
 * the SPA session store that the marked ClientHello and every gateway request
 * ("SPA-Session") carry.
 */
#ifndef TERVOX_VPN_SPA_H
#define TERVOX_VPN_SPA_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "vpn_conn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results of the packet library ------------------------------------------ */
#define SPA_SUCCESS 0
#define SPA_ERROR_NO_MEMORY 1
#define SPA_ERROR_RANDOM 2
#define SPA_ERROR_SPACE_NOT_ENOUGH 3
#define SPA_ERROR_NO_SECRET 6
#define SPA_ERROR_NO_DESTINATION 9
#define SPA_ERROR_BAD_ADDRESS 10
#define SPA_ERROR_FAMILY_MISMATCH 11
#define SPA_ERROR_NO_DEVICE_ID 12
#define SPA_ERROR_NO_SESSION_V1 16
#define SPA_ERROR_CRYPT 19
#define SPA_ERROR_UNKNOWN_RESPONSE 20

#define SPA_PACKET_REQUEST 0

/* ---- Records ------------------------------------------------------------------ */
#pragma pack(push, 1)
/* The SPA session value, packed little-endian. */
typedef struct spa_sess_value {
    uint16_t version;
    uint32_t rand_value;
    uint64_t sess_value;
} spa_sess_value;

/* One entry of the session store; an empty host is an empty entry. */
typedef struct spa_session_record {
    char host[256];
    char key[32];
    int32_t port;
    spa_sess_value value;
} spa_session_record;
#pragma pack(pop)

typedef struct spa_response_data {
    uint32_t err_code; /* the gateway's reason in the last error answer */
} spa_response_data;

/* The fields of a knock plaintext before they are laid out. */
typedef struct spa_plain_fields {
    uint32_t rand_value;
    uint16_t flags; /* bit 0: the addresses are IPv6 */
    uint64_t sess_value;
    char devid[64];
    char user[64];
    uint32_t enc_password_len;
    uint8_t enc_password[48];
    uint64_t time;
    uint16_t port_a;
    uint16_t port_b;
    uint8_t address[16]; /* raw, network order, left-aligned */
    uint8_t destip[16];
    uint8_t protocol;
    uint8_t mac_kind;
    uint8_t mac[32];
} spa_plain_fields;

/* One packet or one answer check; version 0x0101 or 0x0102. */
typedef struct spa_ctx {
    char secret[32];
    char password[32];
    uint16_t version;
    uint16_t saved_version;
    uint32_t saved_rand;
    uint64_t saved_session;
    uint8_t header[16];
    uint8_t plaintext[312]; /* version 1 uses the first 220 bytes */
    uint8_t answer_header[16];
    spa_response_data response_data;
    spa_plain_fields fields;
} spa_ctx;

/* ---- Contexts ------------------------------------------------------------------ */
int spa_new(spa_ctx** ctx);
int spa_new_2(spa_ctx** ctx);
int spa_destroy(spa_ctx* ctx);
int spa_destroy_2(spa_ctx* ctx);
int spa_new_with_data(spa_ctx** ctx, const char* user, const char* password, const char* devid,
                      uint16_t port_a, uint16_t port_b, const char* address, const char* destip,
                      uint8_t protocol, const char* secret, int secret_len);
int spa_new_with_data_2(spa_ctx** ctx, const char* user, const char* password,
                        const char* devid, uint16_t port_a, uint16_t port_b, const char* address,
                        const char* destip, uint8_t protocol, const char* secret, int secret_len);

/* ---- Building -------------------------------------------------------------------- */
int spa_generate_packet(spa_ctx* ctx, uint8_t* out, int* len);
int spa_generate_packet_2(spa_ctx* ctx, int new_session, uint8_t* out, int* len);
int spa_set_rand_value(spa_ctx* ctx);
int spa_set_rand_value_2(spa_ctx* ctx);
int spa_set_session_val(spa_ctx* ctx);
int spa_crypt_password(spa_ctx* ctx, int encrypt);
/* `key` is the 32-byte key field of a session record. */
int spa_crypt_session(int encrypt, const char* key, uint8_t* out, int* len, spa_sess_value* value);

/* ---- Cipher and MAC steps -------------------------------------------------------- */
void hmac_sm3(const uint8_t* data, int data_len, const uint8_t* key, int key_len,
              uint8_t out[32]);
void do_crypt(const uint8_t* in, int in_len, uint8_t* out, int* out_len, int encrypt,
              const uint8_t* key);
int do_crypt2(const uint8_t* in, int in_len, uint8_t* out, int* out_len, int encrypt,
              const uint8_t* key);

/* ---- Answers ------------------------------------------------------------------------ */
int spa_decrypt_response(spa_ctx* ctx, const uint8_t* answer, int len, int* response_type);
int spa_generate_response_err(spa_ctx* ctx, uint32_t err_code, uint8_t* out, int size,
                              int* out_len);

/* ---- Session store -------------------------------------------------------------------- */
#define SPA_SESSION_MAX 256
extern spa_session_record g_spa_session[SPA_SESSION_MAX];

int get_spa_index_id(void);
int get_spa_index_size(void);
void set_spa_session(const char* host, int port, int action, uint16_t version,
                     uint32_t rand_value, uint64_t sess_value, const char* key);
void dovev_set_host_info(const char* host, int port);
void dovev_set_spa_sess_hex(spa_sess_value value);
int dovev_set_spa_sess_encrypt_key(const char* key, int len);
int dovev_get_spa_sess(char* out, int size);
spa_session_record* dovev_set_spa_sess_hex2(uint32_t rand_value, uint64_t sess_value,
                                            uint16_t version);
spa_sess_value dovev_get_spa_sess_hex(void);
int dovev_get_spa_sess_encrypt_key(char* out, int len);
int dovev_get_spa_sess_encrypt(uint8_t* out, int size);
int dovev_get_spa_sess_32Hex(int type, uint8_t* out, int size);
void dovev_clear_spa_info(void);
void save_spa_info_to_reg(const char* host_port, const char* sess_hex);
void clear_spa_info_to_reg(void);

/* ---- Knock ------------------------------------------------------------------------------ */
extern host_memory_info g_spa_memory_info;
/* The knock's name cache is read and written under a lock of its own: a knock
 * fills it while a stop empties it. */
void spa_memory_info_clear(void);
host_memory_info spa_memory_info_get(void);
extern spa_ctx* g_ctx_spa_error;

int dovev_vpn_start_spa(const char* username, const char* pass, const char* deviceid,
                        int spa_port, int vpn_port, const char* spahost, const char* vpnhost,
                        const char* enc_key, int timeout, int retry);
int get_spa_data_2(const char* ip, int spa_port, const char* user, const char* pass,
                   const char* devid, int vpn_port, const char* destip, const char* key,
                   uint8_t* out, int size, int* out_len, int pass_no, int passes);
int get_spa_data(const char* user, const char* pass, const char* devid, int port,
                 const char* destip, const char* key, uint8_t* out, int size, int* out_len);
int send_spa_data(const char* host, int spa_port, int vpn_port, const uint8_t* packet,
                  int packet_len, int timeout, int attempts, int check);
int udp_recv_from_spa(int sock, char* buf, int size, int seconds);

#ifdef __cplusplus
}  // extern "C"
#endif

static_assert(sizeof(spa_sess_value) == 14, "spa_sess_value layout");
static_assert(sizeof(spa_session_record) == 306, "spa_session_record layout");
static_assert(offsetof(spa_session_record, key) == 256, "spa_session_record layout");
static_assert(offsetof(spa_session_record, port) == 288, "spa_session_record layout");
static_assert(offsetof(spa_session_record, value) == 292, "spa_session_record layout");

#endif /* TERVOX_VPN_SPA_H */
