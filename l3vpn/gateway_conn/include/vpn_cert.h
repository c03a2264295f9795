/*
 * Client certificate files: one PKCS#12 file (or PKCS#12 bytes in memory)
 * read into a session record's first pair and chain, two PKCS#12 files for
 * the two GM pairs (paths joined by '|', passwords by "|!@#|"), and a PEM/DER
 * certificate-and-key reader.
 *
 * Ownership: `x509`, `pkey`, `chain`, `x509_ext` and `pkey_ext` of a record
 * each hold a reference of their own (one SM2 pair in both slots holds two).
 * A re-read frees what it replaces; vpn_session_certs_release frees them all.
 * A copy of a record shares the pointers until it calls
 * vpn_session_certs_take_refs.
 */
#ifndef TERVOX_VPN_CERT_H
#define TERVOX_VPN_CERT_H

#include <openssl/types.h>

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results: 0 read; 1 no certificate given or the source cannot be opened;
 * 32 tries used up; 33 no password given or the content cannot be parsed;
 * 34 not PKCS#12; 42 bad PEM/DER argument. */
int parse_session_cert_file(vpn_session* sess);
int parse_session_pfx_files(vpn_session* sess);
/* One file, no prompt. On success the outputs are new references for the
 * caller; the chain may be null. */
int parse_pfx_file(const char* path, const char* password, X509** cert, EVP_PKEY** key,
                   STACK_OF(X509)** chain);
int parse_cert_and_key_file(vpn_session* sess);
int pem_password_callback(char* buf, int size, int rwflag, void* password);
/* Raises SDK event 9 into the session's password; 0 when a new one is there. */
int do_input_cert_pass_callback(vpn_session* sess);
int cert_is_root_ca(X509* cert);
int dovev_check_cert_pwd_correct(const char* path, const char* password);

/* Takes the record's own references to the five certificate pointers it
 * holds (after a copy of another record). */
void vpn_session_certs_take_refs(vpn_session* sess);
/* Frees the five certificate pointers of a record and clears them. */
void vpn_session_certs_release(vpn_session* sess);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_CERT_H */
