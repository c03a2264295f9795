// The server side of the GM handshake.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "gm/ossl_ptr.h"
#include "gm_crypto_ops.h"
#include "hs_msg.h"
#include "ssl_local.h"

namespace gmtls {
namespace {

constexpr size_t kClientHelloMax = 131396;
constexpr size_t kClientKeyExchangeMax = 2048;
constexpr size_t kCertVerifyMax = 514;

// Certificate types a request names: rsa_sign, dss_sign, ecdsa_sign.
const std::vector<uint8_t> kRequestCertTypes = {1, 2, 64};

bool process_client_hello(SSL* s, const hs_unit& u) {
    const char* func = "tls_process_client_hello";
    client_hello ch;
    hs_error err;
    if (!parse_client_hello(u.body, u.len, &ch, &err)) {
        SSLfatal(s, err.alert, func, err.reason);
        return false;
    }
    // GM: whatever the field says, the framing is TLS 1.1.
    int client_version =
        s->handshake_type == HANDSHAKE_TYPE_SM2 ? kTls11Version : ch.client_version;
    int min_ver = 0, max_ver = 0;
    if (!ssl_get_min_max_version(s, &min_ver, &max_ver) || client_version < kTls11Version ||
        kTls11Version < min_ver || kTls11Version > max_ver) {
        SSLfatal(
            s, SSL_AD_PROTOCOL_VERSION, "ssl_choose_server_version",
            client_version < kTls11Version ? SSL_R_VERSION_TOO_LOW : SSL_R_UNSUPPORTED_PROTOCOL);
        return false;
    }
    s->version = kTls11Version;
    s->rl.first_record = false;
    memcpy(s->hs.client_random, ch.random, kRandomLen);
    s->hs.peer_reneg_signalled =
        ch.reneg_ext || std::find(ch.cipher_suites.begin(), ch.cipher_suites.end(),
                                  kSuiteRenegotiationScsv) != ch.cipher_suites.end();
    s->hs.peer_groups = ch.groups;
    s->hs.peer_ec_point_formats = ch.ec_point_formats;

    std::vector<const SSL_CIPHER*> offered;
    for (uint16_t id : ch.cipher_suites) {
        const SSL_CIPHER* c = ssl_cipher_by_id(0x03000000u | id);
        if (c != nullptr && ssl_cipher_available(c))
            offered.push_back(c);
    }
    const SSL_CIPHER* c = ssl3_choose_cipher(s, offered, s->cipher_list);
    if (c == nullptr) {
        SSLfatal(s, SSL_AD_HANDSHAKE_FAILURE, "tls_post_process_client_hello",
                 SSL_R_NO_SHARED_CIPHER);
        return false;
    }
    s->hs.new_cipher = c;
    s->session->cipher = c;
    if (!tls_choose_sigalg(s, 1))
        return false;
    if (RAND_bytes(s->hs.server_random, kRandomLen) != 1) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        return false;
    }
    return true;
}

bool construct_server_hello(SSL* s) {
    server_hello_params p{};
    p.version =
        static_cast<uint16_t>(s->handshake_type == HANDSHAKE_TYPE_SM2 ? GMTLS_VERSION : s->version);
    p.random = s->hs.server_random;
    p.cipher_suite = static_cast<uint16_t>(s->hs.new_cipher->id & 0xffff);
    p.reneg_ext = s->hs.peer_reneg_signalled;
    p.ec_point_formats = s->hs.peer_ec_point_formats;
    std::vector<uint8_t> body;
    if (!build_server_hello(p, &body)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, "tls_construct_server_hello", ERR_R_INTERNAL_ERROR);
        return false;
    }
    return ssl_send_message(s, SSL3_MT_SERVER_HELLO, body);
}

bool construct_server_certificate(SSL* s) {
    const char* func = "tls_construct_server_certificate";
    std::vector<uint8_t> body;
    if (s->hs.cert_idx < 0) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        return false;
    }
    CERT_PKEY* sign = s->hs.cert_sign >= 0 ? &s->cert->pkeys[s->hs.cert_sign] : nullptr;
    if (!ssl3_output_cert_chain_ext(s, &body, &s->cert->pkeys[s->hs.cert_idx], sign)) {
        if (!s->fatal)
            SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        return false;
    }
    return ssl_send_message(s, SSL3_MT_CERTIFICATE, body);
}

bool construct_server_key_exchange(SSL* s) {
    const char* func = "tls_construct_server_key_exchange";
    std::vector<uint8_t> params;
    if (!ssl_suite_is_ecc(s->hs.new_cipher)) {
        if (s->hs.have_own_ephemeral) {
            SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
            return false;
        }
        int group = tls1_shared_group(s, -2);
        if (group == 0) {
            SSLfatal(s, SSL_AD_HANDSHAKE_FAILURE, func, SSL_R_UNSUPPORTED_ELLIPTIC_CURVE);
            return false;
        }
        s->hs.have_own_ephemeral =
            group == kGroupSm2 && gmc::sm2_ephemeral_generate(&s->hs.own_ephemeral);
        if (!s->hs.have_own_ephemeral) {
            SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_EC_LIB);
            return false;
        }
        const uint8_t* point = s->hs.own_ephemeral.pub;
        // curve_type, then the group as a zero byte and one byte.
        params = {kCurveTypeNamed, 0, static_cast<uint8_t>(group),
                  static_cast<uint8_t>(gmc::kSm2PointLen)};
        params.insert(params.end(), point, point + gmc::kSm2PointLen);
    }
    const int idx = s->handshake_type == HANDSHAKE_TYPE_SM2 && s->hs.cert_sign >= 0
                        ? s->hs.cert_sign
                        : s->hs.cert_idx;
    EVP_PKEY* key = idx >= 0 ? s->cert->pkeys[idx].privatekey : nullptr;
    std::vector<uint8_t> tbs;
    if (key == nullptr || !s->hs.sigalg_set || gmc::sm3() == nullptr) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        return false;
    }
    if (construct_key_exchange_tbs(s, &tbs, params.data(), params.size()) == 0) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        return false;
    }
    size_t sig_len = gmc::max_signature_size(key);
    std::vector<uint8_t> sig(sig_len);
    if (sig_len == 0 || !gmc::sm2_sign(key, tbs.data(), tbs.size(), sig.data(), &sig_len)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        return false;
    }
    std::vector<uint8_t> body;
    if (!build_body(&body, params.size() + 2 + sig_len, [&](wire_writer& w) {
            w.bytes(params.data(), params.size());
            size_t at = w.open_prefix(2);
            w.bytes(sig.data(), sig_len).close_prefix(at, 2);
        })) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        return false;
    }
    return ssl_send_message(s, SSL3_MT_SERVER_KEY_EXCHANGE, body);
}

bool construct_server_flight(SSL* s) {
    if (!construct_server_hello(s) || !construct_server_certificate(s) ||
        !construct_server_key_exchange(s))
        return false;
    if ((s->verify_mode & SSL_VERIFY_PEER) != 0) {
        std::vector<uint8_t> body;
        if (!build_certificate_request(kRequestCertTypes, &body)) {
            SSLfatal(s, SSL_AD_INTERNAL_ERROR, "tls_construct_certificate_request",
                     ERR_R_INTERNAL_ERROR);
            return false;
        }
        if (!ssl_send_message(s, SSL3_MT_CERTIFICATE_REQUEST, body))
            return false;
        s->hs.cert_request = true;
    }
    return ssl_send_message(s, SSL3_MT_SERVER_DONE, {});
}

bool process_client_certificate(SSL* s, const hs_unit& u) {
    const char* func = "tls_process_client_certificate";
    X509Ptr sign;
    X509StackPtr chain;
    if (!ssl_decode_cert_list(s, u, true, func, SSL_AD_DECODE_ERROR, &sign, &chain))
        return false;
    SSL_SESSION* sess = s->session;
    X509_free(sess->peer_ext);
    sess->peer_ext = sign.release();
    // A single certificate is the client's signing certificate: it authenticates
    // the client and verifies its CertificateVerify, with no encryption pair.
    if (sess->peer_ext == nullptr) {
        if ((s->verify_mode & SSL_VERIFY_PEER) &&
            (s->verify_mode & SSL_VERIFY_FAIL_IF_NO_PEER_CERT)) {
            SSLfatal(s, SSL_AD_HANDSHAKE_FAILURE, func, SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE);
            return false;
        }
        s->hs.expect_cert_verify = false;
        return true;
    }
    if (!ssl_verify_peer_chain(s, sess->peer_ext, chain.get(), func))
        return false;
    X509* enc = nullptr;
    if (sk_X509_num(chain.get()) > 0) {
        enc = sk_X509_shift(chain.get());
        if (X509_get0_pubkey(enc) == nullptr) {
            X509_free(enc);
            SSLfatal(s, SSL_AD_HANDSHAKE_FAILURE, func, SSL_R_UNKNOWN_CERTIFICATE_TYPE);
            return false;
        }
    }
    X509_free(sess->peer);
    sess->peer = enc;
    sk_X509_pop_free(sess->peer_chain, X509_free);
    sess->peer_chain = chain.release();
    s->hs.expect_cert_verify = true;
    return true;
}

bool process_client_key_exchange(SSL* s, const hs_unit& u) {
    const char* func = "tls_process_client_key_exchange";
    const bool ecdhe = !ssl_suite_is_ecc(s->hs.new_cipher);
    byte_span field;
    hs_error err;
    if (!ecdhe) {
        EVP_PKEY* key = s->cert->pkeys[SSL_PKEY_SM2_ENC].privatekey;
        if (key == nullptr || !(EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "SM2"))) {
            SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, SSL_R_MISSING_RSA_CERTIFICATE);
            return false;
        }
        if (!parse_client_key_exchange(u.body, u.len, false, &field, &err)) {
            SSLfatal(s, err.alert, func, err.reason);
            return false;
        }
        uint8_t pms[kPreMasterLen];
        size_t pms_len = 0;
        if (!gmc::sm2_decrypt(key, field.data, field.len, pms, sizeof pms, &pms_len)) {
            SSLfatal(s, SSL_AD_DECRYPT_ERROR, func, ERR_R_INTERNAL_ERROR);
            return false;
        }
        bool ok = pms_len == kPreMasterLen && pms[0] == 0x01 && pms[1] == 0x01;
        if (!ok) {
            SSLfatal(s, SSL_AD_DECRYPT_ERROR, func, SSL_R_DECRYPTION_FAILED);
        } else if (!ssl_generate_master_secret(s, pms, pms_len)) {
            SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
            ok = false;
        }
        OPENSSL_cleanse(pms, sizeof pms);
        return ok;
    }
    if (!parse_client_key_exchange(u.body, u.len, true, &field, &err)) {
        SSLfatal(s, err.alert, func, err.reason);
        return false;
    }
    if (!s->hs.have_own_ephemeral) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, SSL_R_MISSING_TMP_ECDH_KEY);
        return false;
    }
    if (field.len != gmc::kSm2PointLen || !gmc::sm2_point_on_curve(field.data, field.len)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_EC_LIB);
        return false;
    }
    int ok = ssl_derive(s, &s->hs.own_ephemeral, field.data, 1);
    gmc::sm2_ephemeral_clear(&s->hs.own_ephemeral);
    s->hs.have_own_ephemeral = false;
    return ok == 1;
}

bool process_cert_verify(SSL* s, const hs_unit& u) {
    const char* func = "tls_process_cert_verify";
    EVP_PKEY* key = X509_get0_pubkey(s->session->peer_ext);
    if (key == nullptr || ssl_cert_lookup_by_pkey(key, nullptr) == nullptr) {
        SSLfatal(s, SSL_AD_ILLEGAL_PARAMETER, func, SSL_R_SIGNATURE_FOR_NON_SIGNING_CERTIFICATE);
        return false;
    }
    byte_span sig;
    hs_error err;
    if (!parse_cert_verify(u.body, u.len, gmc::max_signature_size(key), &sig, &err)) {
        SSLfatal(s, err.alert, func, err.reason);
        return false;
    }
    uint8_t d[32];
    if (!ssl_transcript_digest(s, d)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_EVP_LIB);
        return false;
    }
    if (!gmc::sm2_verify(key, sig.data, sig.len, d, sizeof d)) {
        SSLfatal(s, SSL_AD_DECRYPT_ERROR, func, SSL_R_BAD_SIGNATURE);
        return false;
    }
    return true;
}

}  // namespace

int ossl_statem_server_step(SSL* s) {
    int r = 1;
    switch (s->state) {
        case hs_state::before:
            ssl_handshake_clear(s);
            s->state = hs_state::sr_client_hello;
            break;
        case hs_state::sr_client_hello:
            if ((r = ssl_read_message(s, SSL3_MT_CLIENT_HELLO, kClientHelloMax,
                                      process_client_hello)) <= 0)
                return r;
            s->state = hs_state::sw_flight;
            break;
        case hs_state::sw_flight:
            if (!construct_server_flight(s))
                return -1;
            s->state = s->hs.cert_request ? hs_state::sr_client_cert : hs_state::sr_key_exchange;
            break;
        case hs_state::sr_client_cert:
            if ((r = ssl_read_message(s, SSL3_MT_CERTIFICATE, s->max_cert_list,
                                      process_client_certificate)) <= 0)
                return r;
            s->state = hs_state::sr_key_exchange;
            break;
        case hs_state::sr_key_exchange:
            if ((r = ssl_read_message(s, SSL3_MT_CLIENT_KEY_EXCHANGE, kClientKeyExchangeMax,
                                      process_client_key_exchange)) <= 0)
                return r;
            s->state = s->hs.expect_cert_verify ? hs_state::sr_cert_verify : hs_state::sr_ccs;
            break;
        case hs_state::sr_cert_verify:
            if ((r = ssl_read_message(s, SSL3_MT_CERTIFICATE_VERIFY, kCertVerifyMax,
                                      process_cert_verify)) <= 0)
                return r;
            s->state = hs_state::sr_ccs;
            break;
        case hs_state::sr_ccs:
            if ((r = ssl_read_ccs(s)) <= 0)
                return r;
            s->state = hs_state::sr_finished;
            break;
        case hs_state::sr_finished:
            if ((r = ssl_read_finished(s)) <= 0)
                return r;
            s->state = hs_state::sw_finished;
            break;
        case hs_state::sw_finished:
            if (!s->hs.finished_sent) {
                // Done only once the flush between steps has sent it all.
                if (!ssl_send_ccs_and_finished(s))
                    return -1;
                s->hs.finished_sent = true;
                break;
            }
            ssl_handshake_done(s);
            break;
        default:
            GM_ERR("ossl_statem_server_step", SSL_R_PROTOCOL_IS_SHUTDOWN);
            return -1;
    }
    return 1;
}

}  // namespace gmtls
