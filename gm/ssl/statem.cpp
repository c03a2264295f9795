// What both handshake sides share: reading messages and ChangeCipherSpec off
// the records, the transcript, Finished, peer verification and alerts.
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "gm/ossl_ptr.h"
#include "cert_cache.h"
#include "hs_msg.h"
#include "ssl_local.h"

namespace gmtls {

// Returns 1 once the state is ok, or the first result of zero or below from a flush or a step.
// Progress lives in s->state, so after a read or write that could not finish, a further call tries
// the same step again. A connection that is fatal or in the error state is refused at once.
int ssl_statem_run(SSL* s) {
    if (s->state == hs_state::error || s->fatal) {
        GM_ERR("ssl_statem_run", SSL_R_PROTOCOL_IS_SHUTDOWN);
        return -1;
    }
    // One state at a time; what a state queued goes out before the next one runs.
    for (;;) {
        // Flushing comes before the test for ok, so a Finished queued by the step that ended the
        // handshake still goes out before 1 is returned.
        if (s->rl.wbuf_len > 0) {
            int r = rl_flush(s);
            if (r <= 0)
                return r;
        }
        if (s->state == hs_state::ok)
            return 1;
        int r = s->server == 1 ? ossl_statem_server_step(s) : ossl_statem_client_step(s);
        if (r <= 0)
            return r;
    }
}

// Clearing frees the transcript and wipes the key block, so this may run only when no Finished is
// left to make or check.
void ssl_handshake_done(SSL* s) {
    s->cipher = s->hs.new_cipher;
    ssl_handshake_clear(s);
    s->state = hs_state::ok;
}

// Returns 1 when reading may go on, 0 when the peer closed or sent a fatal alert, and -1 when the
// alert itself is refused.
int ssl_process_alert(SSL* s) {
    record_layer& rl = s->rl;
    // An alert is two bytes, level then description, and must fill its record: one split over two
    // records or two packed into one are refused.
    if (rl.rlen != 2 || rl.roff != 0) {
        SSLfatal(s, SSL_AD_UNEXPECTED_MESSAGE, "ssl3_read_bytes", SSL_R_INVALID_ALERT);
        return -1;
    }
    const uint8_t level = rl.rdata[0], desc = rl.rdata[1];
    rl_release_record(s);
    if (level == SSL3_AL_WARNING) {
        s->last_alert_desc = desc;
        // Counted before the description is looked at, so a close_notify counts too. Nothing in
        // this function resets the count.
        if (++rl.warn_alerts == kMaxWarnAlerts) {
            SSLfatal(s, SSL_AD_UNEXPECTED_MESSAGE, "ssl3_read_bytes", SSL_R_TOO_MANY_WARN_ALERTS);
            return -1;
        }
        if (desc == SSL_AD_CLOSE_NOTIFY) {
            s->shutdown |= SSL_RECEIVED_SHUTDOWN;
            return 0;
        }
        if (desc == SSL_AD_NO_RENEGOTIATION) {
            // We never ask to renegotiate, so a refusal answers nothing of ours.
            SSLfatal(s, SSL_AD_HANDSHAKE_FAILURE, "ssl3_read_bytes", SSL_R_NO_RENEGOTIATION);
            return -1;
        }
        return 1;
    }
    if (level == SSL3_AL_FATAL) {
        s->last_alert_desc = desc;
        // OpenSSL numbers received alerts from SSL_AD_REASON_OFFSET, which is 1000, so a
        // handshake_failure alert (40) is queued as reason 1040.
        put_error("ssl3_read_bytes", SSL_AD_REASON_OFFSET + desc, OPENSSL_FILE, OPENSSL_LINE);
        ERR_add_error_data(2, "SSL alert number ", std::to_string(desc).c_str());
        s->fatal = true;
        s->state = hs_state::error;
        s->shutdown |= SSL_RECEIVED_SHUTDOWN | SSL_SENT_SHUTDOWN;
        return 0;
    }
    SSLfatal(s, SSL_AD_ILLEGAL_PARAMETER, "ssl3_read_bytes", SSL_R_UNKNOWN_ALERT_TYPE);
    return -1;
}

// Delivers the next message or ChangeCipherSpec without consuming the message: out->body points
// into hs.msg and holds only until that buffer changes. Bytes already buffered are tried before a
// new record is read, because one record may carry several messages and one message may span
// several records.
int ssl_get_unit(SSL* s, const msg_expect* expect, size_t n_expect, bool ccs_ok, hs_unit* out) {
    auto& msg = s->hs.msg;
    record_layer& rl = s->rl;
    for (;;) {
        if (msg.size() >= kHandshakeHeaderLen) {
            const uint8_t type = msg[0];
            // The length is 24 bits, big-endian: bytes 00 01 2c give 300, so the message is
            // complete once the buffer holds the header and 300 more bytes.
            const size_t len = (size_t{msg[1]} << 16) | (size_t{msg[2]} << 8) | msg[3];
            // A client ignores an empty HelloRequest while it is in a handshake.
            if (s->server != 1 && type == SSL3_MT_HELLO_REQUEST && len == 0) {
                // Erased here without going through ssl_consume_unit, so an ignored HelloRequest
                // never enters the transcript.
                msg.erase(msg.begin(), msg.begin() + kHandshakeHeaderLen);
                continue;
            }
            const msg_expect* e = nullptr;
            for (size_t i = 0; i < n_expect; ++i)
                if (expect[i].type == type)
                    e = &expect[i];
            // With n_expect 0, as ssl_read_ccs passes it, every handshake type ends here and only
            // a ChangeCipherSpec can succeed.
            if (e == nullptr) {
                SSLfatal(s, SSL_AD_UNEXPECTED_MESSAGE, "read_state_machine",
                         SSL_R_UNEXPECTED_MESSAGE);
                return -1;
            }
            // Checked as soon as the header is in, so an oversized message is refused before its
            // body is collected.
            if (len > e->max_len) {
                SSLfatal(s, SSL_AD_ILLEGAL_PARAMETER, "tls_get_message_header",
                         SSL_R_EXCESSIVE_MESSAGE_SIZE);
                return -1;
            }
            if (msg.size() >= kHandshakeHeaderLen + len) {
                *out = hs_unit{false, type, msg.data() + kHandshakeHeaderLen, len};
                return 1;
            }
        }
        int r = rl_read_record(s);
        if (r <= 0)
            return r;
        switch (rl.rtype) {
            case SSL3_RT_HANDSHAKE:
                msg.insert(msg.end(), rl.rdata + rl.roff, rl.rdata + rl.rlen);
                rl_release_record(s);
                break;
            case SSL3_RT_CHANGE_CIPHER_SPEC: {
                // Never inside a message, one byte of value 1, and only where expected.
                bool well_formed = msg.empty() && rl.rlen == 1 && rl.rdata[0] == SSL3_MT_CCS;
                // The result of the check was taken beforehand, because it reads the record that
                // is released here.
                rl_release_record(s);
                if (!well_formed) {
                    SSLfatal(s, SSL_AD_UNEXPECTED_MESSAGE, "tls_get_message_header",
                             SSL_R_BAD_CHANGE_CIPHER_SPEC);
                    return -1;
                }
                if (!ccs_ok) {
                    SSLfatal(s, SSL_AD_UNEXPECTED_MESSAGE, "read_state_machine",
                             SSL_R_CCS_RECEIVED_EARLY);
                    return -1;
                }
                *out = hs_unit{true, 0, nullptr, 0};
                return 1;
            }
            case SSL3_RT_ALERT:
                r = ssl_process_alert(s);
                if (r <= 0)
                    return r;
                break;
            default:
                rl_release_record(s);
                SSLfatal(s, SSL_AD_UNEXPECTED_MESSAGE, "ssl3_read_bytes", SSL_R_UNEXPECTED_RECORD);
                return -1;
        }
    }
}

// Call this after the message has been processed: the erase invalidates u.body, and a Finished or
// certificate signature is checked against a transcript that does not yet hold its own message. A
// ChangeCipherSpec is not a handshake message, so it is neither hashed nor in the buffer.
bool ssl_consume_unit(SSL* s, const hs_unit& u) {
    if (u.ccs)
        return true;
    auto& msg = s->hs.msg;
    const size_t n = kHandshakeHeaderLen + u.len;
    if (!ssl_transcript_add(s, msg.data(), n)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, "ssl3_finish_mac", ERR_R_EVP_LIB);
        return false;
    }
    // Only this message is removed; the start of a following one may already sit behind it.
    msg.erase(msg.begin(), msg.begin() + static_cast<long>(n));
    return true;
}

// Frames the body, adds header and body to the transcript and queues them as a handshake record.
// ssl_statem_run flushes the queue before its next step. A body of 300 bytes gets the length bytes
// 00 01 2c.
bool ssl_send_message(SSL* s, uint8_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> m(kHandshakeHeaderLen + body.size());
    m[0] = type;
    m[1] = static_cast<uint8_t>(body.size() >> 16);
    m[2] = static_cast<uint8_t>(body.size() >> 8);
    m[3] = static_cast<uint8_t>(body.size());
    if (!body.empty())
        memcpy(m.data() + kHandshakeHeaderLen, body.data(), body.size());
    if (!ssl_transcript_add(s, m.data(), m.size()) ||
        rl_write_bytes(s, SSL3_RT_HANDSHAKE, m.data(), m.size()) != 1) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, "write_state_machine", ERR_R_INTERNAL_ERROR);
        return false;
    }
    return true;
}

// The order is fixed: ChangeCipherSpec goes out under the old write state, then the write keys
// change, so that Finished is the first message under the new ones.
bool ssl_send_ccs_and_finished(SSL* s) {
    const uint8_t ccs = SSL3_MT_CCS;
    if (rl_write_bytes(s, SSL3_RT_CHANGE_CIPHER_SPEC, &ccs, 1) != 1 ||
        !ssl_change_cipher_state(s, true)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, "tls_construct_change_cipher_spec",
                 ERR_R_INTERNAL_ERROR);
        return false;
    }
    std::vector<uint8_t> body(kFinishedLen);
    // The MAC covers the transcript up to here; ssl_send_message adds our own Finished only
    // afterwards, which the peer's Finished then covers.
    if (!ssl_finished_mac(s, s->server == 1, body.data())) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, "tls_construct_finished", ERR_R_INTERNAL_ERROR);
        return false;
    }
    return ssl_send_message(s, SSL3_MT_FINISHED, body);
}

// The read keys change before another record is read, since the peer's Finished already comes
// under the new ones. There is nothing to consume, as ssl_get_unit has released the record.
int ssl_read_ccs(SSL* s) {
    hs_unit u{};
    int r = ssl_get_unit(s, nullptr, 0, true, &u);
    if (r <= 0)
        return r;
    if (!ssl_change_cipher_state(s, false)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, "tls_process_change_cipher_spec", ERR_R_INTERNAL_ERROR);
        return -1;
    }
    return 1;
}

// Reads one message of exactly this type. A ChangeCipherSpec in its place is fatal, because ccs_ok
// is false.
int ssl_read_message(SSL* s, uint8_t type, size_t max_len, bool (*process)(SSL*, const hs_unit&)) {
    const msg_expect e[] = {{type, max_len}};
    hs_unit u{};
    int r = ssl_get_unit(s, e, 1, false, &u);
    if (r <= 0)
        return r;
    // The handler runs first and the message joins the transcript only if it succeeds. Handlers
    // report their own failure, so this only turns it into -1.
    return process(s, u) && ssl_consume_unit(s, u) ? 1 : -1;
}

int ssl_read_finished(SSL* s) {
    return ssl_read_message(s, SSL3_MT_FINISHED, kFinishedMaxLen, ssl_check_finished);
}

bool ssl_check_finished(SSL* s, const hs_unit& u) {
    byte_span got;
    hs_error err;
    if (!parse_finished(u.body, u.len, &got, &err)) {
        SSLfatal(s, err.alert, "tls_process_finished", err.reason);
        return false;
    }
    uint8_t expect[kFinishedLen];
    // The flag is the reverse of the one used for sending: a client (server not 1) asks for the
    // server's value, and a server for the client's.
    if (!ssl_finished_mac(s, s->server != 1, expect)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, "tls_process_finished", ERR_R_INTERNAL_ERROR);
        return false;
    }
    // A constant-time compare, so the time taken does not tell how many leading bytes matched.
    if (CRYPTO_memcmp(expect, got.data, kFinishedLen) != 0) {
        SSLfatal(s, SSL_AD_DECRYPT_ERROR, "tls_process_finished", SSL_R_DIGEST_CHECK_FAILED);
        return false;
    }
    return true;
}

// Splits the list into the signing certificate and the rest: entries A, B, C give *first = A and
// *rest = B, C. If an empty list is allowed, *first is left as it was and *rest is an empty stack.
bool ssl_decode_cert_list(SSL* s, const hs_unit& u, bool allow_empty, const char* func,
                          int asn1_alert, X509Ptr* first, X509StackPtr* rest) {
    std::vector<byte_span> ders;
    hs_error err;
    if (!parse_certificate(u.body, u.len, allow_empty, &ders, &err)) {
        SSLfatal(s, err.alert, func, err.reason);
        return false;
    }
    rest->reset(sk_X509_new_null());
    if (!*rest) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_MALLOC_FAILURE);
        return false;
    }
    for (size_t i = 0; i < ders.size(); ++i) {
        size_t consumed = 0;
        X509Ptr x = cert_cache_parse(ders[i].data, ders[i].len, &consumed);
        if (!x) {
            SSLfatal(s, asn1_alert, func, ERR_R_ASN1_LIB);
            return false;
        }
        // The decoder must take exactly the entry.
        if (consumed != ders[i].len) {
            SSLfatal(s, SSL_AD_DECODE_ERROR, func, SSL_R_CERT_LENGTH_MISMATCH);
            return false;
        }
        if (i == 0) {
            *first = std::move(x);
        } else if (!sk_X509_push(rest->get(), x.get())) {
            SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_MALLOC_FAILURE);
            return false;
        } else {
            // The stack owns the certificate once the push succeeds; before that, x still frees it
            // on the error path.
            x.release();
        }
    }
    return true;
}

// The first entry of chain is the encryption certificate. Both certificates are verified with the
// whole chain at hand, and the outcome is recorded even under SSL_VERIFY_NONE, where a failure
// does not stop the handshake.
int ssl_verify_peer_chain(SSL* s, X509* sign, STACK_OF(X509) * chain, const char* func) {
    long result = X509_V_OK;
    bool ok = true;
    const int n = chain == nullptr ? 0 : sk_X509_num(chain);
    if (n > 0)
        ok = ssl_verify_cert(s, sk_X509_value(chain, 0), chain, true, &result) == 1;
    else if (s->server != 1)
        ok = false;  // a server without an encryption certificate cannot be verified
    if (sign != nullptr) {
        long sign_result = X509_V_OK;
        bool sign_ok = ssl_verify_cert(s, sign, chain, false, &sign_result) == 1;
        // The first failure wins: an error from the encryption certificate is not replaced by one
        // from the signing certificate.
        if (!sign_ok && result == X509_V_OK)
            result = sign_result;
        ok = ok && sign_ok;
    }
    s->verify_result = result;
    s->session->verify_result = result;
    if (!ok && s->verify_mode != SSL_VERIFY_NONE) {
        SSLfatal(s, ssl_verify_alarm_type(result), func, SSL_R_CERTIFICATE_VERIFY_FAILED);
        return 0;
    }
    // These security checks run whatever the verify mode. A result other than 1 ends the loop and
    // serves as the reason code below.
    int rv = sign != nullptr ? ssl_security_cert(nullptr, s, sign, true) : 1;
    for (int i = 0; rv == 1 && i < n; ++i)
        rv = ssl_security_cert(nullptr, s, sk_X509_value(chain, i), i == 0);
    if (rv != 1) {
        SSLfatal(s, SSL_AD_HANDSHAKE_FAILURE, func, rv);
        return 0;
    }
    return 1;
}

// Builds the bytes the ServerKeyExchange signature covers: client random, server random, params
// and, for ECC suites, the encryption certificate behind a three-byte length. Returns their
// number, or 0 on failure. Signer and verifier must build identical bytes.
size_t construct_key_exchange_tbs(SSL* s, std::vector<uint8_t>* out, const uint8_t* params,
                                  size_t params_len) {
    std::vector<uint8_t> der;
    const bool ecc = ssl_suite_is_ecc(s->hs.new_cipher);
    if (ecc) {
        // The server's encryption certificate: the client's peer certificate, the server's own.
        X509* enc = s->server == 1 ? s->cert->key->x509 : s->session->peer;
        int n = enc == nullptr ? -1 : i2d_X509(enc, nullptr);
        // i2d_X509 moves the pointer it is given past what it wrote, so it gets p, not the
        // vector's own data pointer.
        unsigned char* p = nullptr;
        if (n > 0) {
            der.resize(static_cast<size_t>(n));
            p = der.data();
        }
        if (n <= 0 || i2d_X509(enc, &p) != n) {
            fprintf(stderr, "%s %s:%u - i2d_X509 failed - %d: %s\n", "construct_key_exchange_tbs",
                    __FILE__, static_cast<unsigned>(__LINE__), errno, strerror(errno));
            return 0;
        }
    }
    out->clear();
    out->reserve(2 * kRandomLen + params_len + 3 + der.size());
    out->insert(out->end(), s->hs.client_random, s->hs.client_random + kRandomLen);
    out->insert(out->end(), s->hs.server_random, s->hs.server_random + kRandomLen);
    out->insert(out->end(), params, params + params_len);
    if (ecc) {
        out->push_back(static_cast<uint8_t>(der.size() >> 16));
        out->push_back(static_cast<uint8_t>(der.size() >> 8));
        out->push_back(static_cast<uint8_t>(der.size()));
        out->insert(out->end(), der.begin(), der.end());
    }
    return out->size();
}

// Runs both before a handshake starts and after it ends, so it must cope with a state that is
// already clear: freeing a null context does nothing, and the pointer is set to null so that a
// second run cannot free it twice.
void ssl_handshake_clear(SSL* s) {
    handshake_state& hs = s->hs;
    EVP_MD_CTX_free(hs.transcript);
    hs.transcript = nullptr;
    gmc::sm2_ephemeral_clear(&hs.own_ephemeral);
    hs.have_own_ephemeral = false;
    OPENSSL_cleanse(hs.pms, sizeof hs.pms);
    OPENSSL_cleanse(hs.key_block, sizeof hs.key_block);
    hs.have_pms = false;
}

}  // namespace gmtls
