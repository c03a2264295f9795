// The engine's records and the calls its parts share.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gm/ossl_ptr.h"
#include "gm_crypto_ops.h"
#include "gm_ssl/ssl.h"
#include "record_crypto.h"
#include "record_mac.h"

namespace gmtls {

inline constexpr int kTls11Version = TLS1_1_VERSION;  // the framing of GM TLS
inline constexpr int kAnyVersion = 0x10000;           // version-flexible methods

// Algorithm bits of the suite records.
inline constexpr uint32_t SSL_kRSA = 0x1;
inline constexpr uint32_t SSL_kECDHE = 0x4;
inline constexpr uint32_t SSL_aRSA = 0x1;
inline constexpr uint32_t SSL_aECDSA = 0x8;
inline constexpr uint32_t SSL_SM1 = 0x400000;
inline constexpr uint32_t SSL_SMS4 = 0x800000;
inline constexpr uint32_t SSL_SM3 = 0x400;
inline constexpr uint32_t SSL_HIGH = 0x08;
inline constexpr uint32_t SSL_NOT_DEFAULT = 0x20;
inline constexpr uint32_t kGmSuiteFlags = 0x0C0C;  // SM3 handshake digest and PRF

inline constexpr uint32_t kSuiteEcdheSm1 = 0x0300E001;
inline constexpr uint32_t kSuiteEccSm1 = 0x0300E003;
inline constexpr uint32_t kSuiteEcdheSm4 = 0x0300E011;
inline constexpr uint32_t kSuiteEccSm4 = 0x0300E013;

inline constexpr uint16_t kGroupSm2 = 31;

// Sizes of the suites' record protection and key schedule.
inline constexpr size_t kMacKeyLen = 32;
inline constexpr size_t kCipherKeyLen = 16;
inline constexpr size_t kCipherBlockLen = 16;
inline constexpr size_t kMasterSecretLen = 48;
inline constexpr size_t kPreMasterLen = 48;
inline constexpr size_t kRandomLen = 32;
inline constexpr size_t kFinishedLen = 12;
inline constexpr size_t kMaxSessionIdLen = 32;

// Record and message limits.
inline constexpr size_t kRecordHeaderLen = 5;
inline constexpr size_t kMaxPlainLen = 16384;
inline constexpr size_t kMaxEncryptedLen = kMaxPlainLen + 2048;
inline constexpr size_t kMaxPadding = 256;
inline constexpr size_t kMaxEmptyRecords = 32;
inline constexpr int kMaxWarnAlerts = 5;
inline constexpr size_t kHandshakeHeaderLen = 4;
inline constexpr size_t kDefaultMaxCertList = 100 * 1024;
inline constexpr size_t kFinishedMaxLen = 64;

struct SSL_METHOD {
    int version;  // kAnyVersion for the version-flexible methods
    int flags;
    uint64_t mask;
    bool can_connect;
    bool can_accept;
};

struct SSL_CIPHER {
    int valid;
    const char* name;
    const char* stdname;
    uint32_t id;
    uint32_t algorithm_mkey;
    uint32_t algorithm_auth;
    uint32_t algorithm_enc;
    uint32_t algorithm_mac;
    int min_tls;
    int max_tls;
    int min_dtls;
    int max_dtls;
    uint32_t algo_strength;
    uint32_t algorithm2;
    int strength_bits;
    int alg_bits;
};

struct CERT_PKEY {
    X509* x509;
    EVP_PKEY* privatekey;
    STACK_OF(X509) * chain;
    unsigned char* serverinfo;
    size_t serverinfo_length;
};

struct CERT {
    CERT_PKEY* key;       // current slot
    CERT_PKEY* key_sign;  // current signing slot, or null
    CERT_PKEY pkeys[SSL_PKEY_NUM];
    X509_STORE* chain_store;
    X509_STORE* verify_store;
};

struct SSL_SESSION {
    std::atomic<int> references;
    const SSL_CIPHER* cipher;
    uint8_t master_key[kMasterSecretLen];
    size_t master_key_length;
    uint8_t session_id[kMaxSessionIdLen];
    size_t session_id_length;
    X509* peer;
    X509* peer_ext;
    STACK_OF(X509) * peer_chain;
    long verify_result;
};

struct SSL_CTX {
    const SSL_METHOD* method;
    // Connections of one context live on many threads: each takes and drops a reference.
    std::atomic<int> references;
    int handshake_type;
    uint64_t options;
    uint32_t mode;
    int verify_mode;
    SSL_verify_cb verify_callback;
    X509_VERIFY_PARAM* param;
    X509_STORE* cert_store;
    CERT* cert;
    STACK_OF(X509) * extra_certs;
    std::vector<const SSL_CIPHER*> cipher_list;
    std::vector<uint16_t> groups;
    pem_password_cb* default_passwd_callback;
    void* default_passwd_callback_userdata;
    int (*client_cert_cb)(SSL*, X509**, EVP_PKEY**);
    int security_level;
    sign_hook_fn sign_hook;
    void* sign_hook_arg;
    size_t max_cert_list;
};

// One direction's record protection.
struct record_cipher {
    record_crypto crypto;  // key set; the IV changes per record
    uint64_t seq;
    bool active;
};

// A received record opened with others from one read, waiting to be handed on.
struct opened_record {
    uint8_t type;
    int wire_version;  // its header's, which sets the mode when it is reached
    size_t at;         // its plaintext's offset in rbuf
    size_t len;        // its plaintext's length
    bool bad;          // its padding or MAC failed: the stream ends there
};

struct record_layer {
    // Reading: records read into rbuf, decrypted in place. Behind application
    // data, whatever whole application records the same read brought are
    // opened together and handed on in order.
    std::vector<uint8_t> rbuf;
    size_t rbuf_have;    // bytes read so far
    size_t rbuf_opened;  // bytes of the records in ropened; not yet opened behind them
    std::vector<opened_record> ropened;
    size_t ropened_next;  // the next of ropened to hand on
    bool rrec_ready;
    uint8_t rtype;
    const uint8_t* rdata;  // the plaintext inside rbuf
    size_t rlen;
    size_t roff;  // bytes of it already consumed
    bool first_record;
    size_t empty_records;
    int warn_alerts;
    record_cipher rd;

    // Writing: whole records queued in wbuf, sent from wbuf_sent on.
    std::vector<uint8_t> wbuf;
    size_t wbuf_len;
    size_t wbuf_sent;
    size_t wpend_app;      // application bytes the queued records carry
    bool wpend_app_valid;  // a write returned before those went out
    size_t wnum;           // bytes of an unfinished write already queued or sent
    record_cipher wr;
};

// Where the handshake stands.
enum class hs_state {
    before,
    // client
    cw_client_hello,
    cr_server_hello,
    cr_server_cert,
    cr_key_exchange,
    cr_cert_req_or_done,
    cr_server_done,
    cw_flight,
    cr_ccs,
    cr_finished,
    // server
    sr_client_hello,
    sw_flight,
    sr_client_cert,
    sr_key_exchange,
    sr_cert_verify,
    sr_ccs,
    sr_finished,
    sw_finished,
    // both
    ok,
    error,
};

struct handshake_state {
    uint8_t client_random[kRandomLen];
    uint8_t server_random[kRandomLen];
    const SSL_CIPHER* new_cipher;
    EVP_MD_CTX* transcript;  // SM3 over every handshake message so far
    std::vector<uint8_t> msg;
    size_t msg_need;  // header plus body length once the header is in
    uint32_t mask_k;
    uint32_t mask_a;
    // Client: the server asked for a certificate; 1 when one was sent, 2 when the list was empty.
    bool cert_request;
    int cert_req;
    // The slot used for the handshake and its signing slot (-1 when none).
    int cert_idx;
    int cert_sign;
    bool sigalg_set;
    std::vector<uint16_t> peer_groups;
    bool peer_ec_point_formats;
    bool peer_reneg_signalled;
    gmc::sm2_ephemeral own_ephemeral;  // the ECDHE suites' r, R_A
    bool have_own_ephemeral;
    uint8_t peer_point[65];
    bool have_peer_point;
    uint8_t pms[kPreMasterLen];
    bool have_pms;
    uint8_t key_block[2 * (kMacKeyLen + kCipherKeyLen + kCipherBlockLen)];
    uint8_t peer_finished[kFinishedLen];
    bool expect_cert_verify;
    bool finished_sent;
};

struct SSL {
    SSL_CTX* ctx;
    const SSL_METHOD* method;
    int server;  // 1 server, 0 client (from the method until a state is set)
    int handshake_type;
    int version;  // the negotiated (or fixed) protocol version
    uint64_t options;
    uint32_t mode;
    int verify_mode;
    SSL_verify_cb verify_callback;
    X509_VERIFY_PARAM* param;
    long verify_result;
    CERT* cert;
    std::vector<const SSL_CIPHER*> cipher_list;
    std::vector<uint16_t> groups;
    size_t max_cert_list;

    char xtsign_user[2048];
    char xtsign_imei[2608];
    const char* infosec_enc_cert_file;
    const char* infosec_sign_cert_file;
    infosec_sign_fn infosec_sign;
    sign_hook_fn sign_hook;
    void* sign_hook_arg;

    BIO* rbio;
    BIO* wbio;
    record_layer rl;
    hs_state state;
    handshake_state hs;
    SSL_SESSION* session;
    const SSL_CIPHER* cipher;  // in use, once the handshake is done

    int rwstate;   // SSL_NOTHING, SSL_READING or SSL_WRITING of the last call
    int shutdown;  // SSL_SENT_SHUTDOWN, SSL_RECEIVED_SHUTDOWN
    bool fatal;    // a fatal alert was sent or received
    bool eof;      // the transport ended
    int last_alert_desc;
};

// ---- errors and alerts (ssl_err.cpp) ----
// Puts (library SSL, reason) on the error queue under the function string.
void put_error(const char* func, int reason, const char* file, int line);
#define GM_ERR(func, reason) ::gmtls::put_error((func), (reason), __FILE__, __LINE__)
// A fatal alert: the error, the alert (sent as far as the transport allows) and
// the connection's end.
void ssl_fatal(SSL* s, int alert, const char* func, int reason, const char* file, int line);
#define SSLfatal(s, al, func, reason) \
    ::gmtls::ssl_fatal((s), (al), (func), (reason), __FILE__, __LINE__)
// The alert a certificate verification error maps to.
int ssl_verify_alarm_type(long verify_error);
void ensure_library_init();

// ---- records (rec_layer.cpp) ----
void rl_init(record_layer* rl);
void rl_free(record_layer* rl);
// Brings in the next record: 1 ready, else <= 0 (want read, end of stream or fatal).
int rl_read_record(SSL* s);
void rl_release_record(SSL* s);
// Application bytes opened and not yet handed on.
size_t rl_pending_app_data(const SSL* s);
// Whether a record can be handed on without reading: one opened, or a whole
// one read ahead and not yet opened.
bool rl_has_whole_record(const SSL* s);
// Queues records of `type` carrying `len` bytes (fragmented); 1 or 0.
int rl_write_bytes(SSL* s, uint8_t type, const uint8_t* data, size_t len);
// Sends what is queued: 1 all out, else <= 0.
int rl_flush(SSL* s);
int rl_send_alert(SSL* s, int level, int desc);
// Installs the keys of one direction; `write` picks the direction.
bool rl_set_cipher(SSL* s, bool write, const EVP_CIPHER* cipher, const uint8_t* mac_key,
                   const uint8_t* key, const uint8_t* iv);
// The version written in record headers and MACs now.
int rl_wire_version(const SSL* s);

// ---- suites (ssl_ciph.cpp) ----
const SSL_CIPHER* ssl_cipher_by_id(uint32_t id);
bool ssl_cipher_available(const SSL_CIPHER* c);
bool ssl_is_gm_suite(uint32_t id);
bool ssl_suite_is_ecc(const SSL_CIPHER* c);  // ECC key transport; else ECDHE
const EVP_CIPHER* ssl_suite_cipher(const SSL_CIPHER* c);
bool ssl_create_cipher_list(const char* str, std::vector<const SSL_CIPHER*>* out);
const SSL_CIPHER* ssl3_choose_cipher(SSL* s, const std::vector<const SSL_CIPHER*>& clnt,
                                     const std::vector<const SSL_CIPHER*>& srvr);
void ssl_set_masks(SSL* s);
int ssl_check_srvr_sm2_cert_and_alg(X509* x, SSL* s);
int ssl_derive(SSL* s, const gmc::sm2_ephemeral* own, const uint8_t* peer_point, int gensecret);

// ---- signature schemes and groups (sigalg.cpp) ----
struct SIGALG_LOOKUP {
    const char* name;
    uint16_t sigalg;
    int hash_nid;
    int sig_nid;
    int sig_idx;
    int curve;
};
extern const SIGALG_LOOKUP kSigalgSm2Sm3;
const SIGALG_LOOKUP* tls1_get_legacy_sigalg(const SSL* s, int idx);
int tls_choose_sigalg(SSL* s, int fatalerrs);
int tls1_shared_group(SSL* s, int nmatch);
bool tls1_set_groups_list(const char* str, std::vector<uint16_t>* out);
const std::vector<uint16_t>& tls1_default_groups();
bool tls1_group_allowed(const SSL* s, uint16_t group);

// ---- certificates (ssl_cert.cpp) ----
struct SSL_CERT_LOOKUP {
    int nid;
    uint32_t amask;
};
CERT* ssl_cert_new();
CERT* ssl_cert_dup(const CERT* c);
void ssl_cert_free(CERT* c);
const SSL_CERT_LOOKUP* ssl_cert_lookup_by_idx(size_t idx);
const SSL_CERT_LOOKUP* ssl_cert_lookup_by_pkey(const EVP_PKEY* pk, size_t* pidx);
bool ssl_has_cert(const CERT* c, int idx);
int ssl_cert_get_cert_store(CERT* c, X509_STORE** out, int chain);
void ssl_cert_set_cert_store(CERT* c, X509_STORE* store, int chain, int ref);
// Makes the store's issuers carry the default SM2 id, so their signatures check.
void ssl_store_prepare(X509_STORE* store);
int ssl_security_cert(const SSL_CTX* ctx, const SSL* s, X509* x, bool is_ee);
// Verifies `leaf` with `untrusted` against the connection's trust settings;
// `enc_cert` when the leaf is the peer's encryption certificate. Returns 1
// verified, 0 not; the result goes to *verify_result.
int ssl_verify_cert(SSL* s, X509* leaf, STACK_OF(X509) * untrusted, bool enc_cert,
                    long* verify_result);
int ssl3_output_cert_chain_ext(SSL* s, std::vector<uint8_t>* body, CERT_PKEY* enc, CERT_PKEY* sign);
X509* parse_cert_file(const char* path);

// ---- key schedule (key_schedule.cpp) ----
bool tls1_prf_sm3(const uint8_t* secret, size_t secret_len, const char* label, const uint8_t* s1,
                  size_t s1_len, const uint8_t* s2, size_t s2_len, uint8_t* out, size_t out_len);
bool ssl_generate_master_secret(SSL* s, const uint8_t* pms, size_t pms_len);
bool ssl_setup_key_block(SSL* s);
// Installs the new keys of one direction from the key block.
bool ssl_change_cipher_state(SSL* s, bool write);
bool ssl_finished_mac(SSL* s, bool from_server, uint8_t out[kFinishedLen]);
bool ssl_transcript_digest(SSL* s, uint8_t out[32]);
bool ssl_transcript_add(SSL* s, const uint8_t* msg, size_t len);

// ---- handshake (statem*.cpp) ----
// The enabled protocol versions, as the library picks them from the options.
bool ssl_get_min_max_version(const SSL* s, int* min_ver, int* max_ver);
int ssl_statem_run(SSL* s);
// One step of a side's handshake: 1 to go on, else <= 0.
int ossl_statem_client_step(SSL* s);
int ossl_statem_server_step(SSL* s);
// The handshake is over: the suite goes into use and its secrets go.
void ssl_handshake_done(SSL* s);
// An alert record just read: 1 ignored warning, 0 close_notify or a fatal alert, -1 refused.
int ssl_process_alert(SSL* s);
// A whole handshake message (type, body) or a ChangeCipherSpec.
struct hs_unit {
    bool ccs;
    uint8_t type;
    const uint8_t* body;
    size_t len;
};
// The messages a state accepts, each with the largest body it may have.
struct msg_expect {
    uint8_t type;
    size_t max_len;
};
// Reads the next unit: a message of an expected type, or a ChangeCipherSpec
// where `ccs_ok`. 1 ready, else <= 0 (want read, closed or fatal).
int ssl_get_unit(SSL* s, const msg_expect* expect, size_t n_expect, bool ccs_ok, hs_unit* out);
// Drops the unit just processed, adding a message to the transcript first.
bool ssl_consume_unit(SSL* s, const hs_unit& u);
// The signed data of ServerKeyExchange; 0 on failure.
size_t construct_key_exchange_tbs(SSL* s, std::vector<uint8_t>* out, const uint8_t* params,
                                  size_t params_len);
// Builds and queues one handshake message; the body goes into the transcript too.
bool ssl_send_message(SSL* s, uint8_t type, const std::vector<uint8_t>& body);
bool ssl_send_ccs_and_finished(SSL* s);
bool ssl_check_finished(SSL* s, const hs_unit& u);
// Reads the one message a state expects and processes it; 1 or <= 0.
int ssl_read_message(SSL* s, uint8_t type, size_t max_len, bool (*process)(SSL*, const hs_unit&));
// The peer's ChangeCipherSpec (installing the read keys), then its Finished; 1 or <= 0.
int ssl_read_ccs(SSL* s);
int ssl_read_finished(SSL* s);
int ssl_verify_peer_chain(SSL* s, X509* sign, STACK_OF(X509) * chain, const char* func);
// A Certificate message's list: the first certificate and the rest. An entry
// that does not decode gets `asn1_alert`.
bool ssl_decode_cert_list(SSL* s, const hs_unit& u, bool allow_empty, const char* func,
                          int asn1_alert, X509Ptr* first, X509StackPtr* rest);
void ssl_handshake_clear(SSL* s);
bool ssl_has_signer(const SSL* s);
bool ssl_sign_cert_verify(SSL* s, EVP_PKEY* key, const uint8_t* d, size_t d_len, uint8_t* sig,
                          size_t* sig_len);

}  // namespace gmtls
