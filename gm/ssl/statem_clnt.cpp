// The client side of the GM handshake.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "gm/ossl_ptr.h"
#include "gm_crypto_ops.h"
#include "hs_msg.h"
#include "ssl_local.h"

namespace gmtls {
namespace {

// Upper limits on the body length, which ssl_get_unit enforces from the header alone.
constexpr size_t kServerHelloMax = 20000;
constexpr size_t kServerKeyExchangeMax = 102400;

// Pairs a protocol version with the option bit that turns it off; ssl_get_min_max_version relies
// on the order of the table.
struct version_entry {
    int version;
    uint64_t disabled_by;
};
// Highest first, as the library walks them; SSL 3.0 is not built.
constexpr version_entry kVersions[] = {
    {TLS1_3_VERSION, SSL_OP_NO_TLSv1_3},
    {TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
    {TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
    {TLS1_VERSION, SSL_OP_NO_TLSv1},
};

// Each step below has sent its alert when it returns false.
bool process_server_hello(SSL* s, const hs_unit& u) {
    // Only what later steps need is copied out of sh, since its source is the message buffer,
    // which is erased after this handler returns.
    server_hello sh;
    hs_error err;
    if (!parse_server_hello(u.body, u.len, &sh, &err)) {
        SSLfatal(s, err.alert, "tls_process_server_hello", err.reason);
        return false;
    }
    // GM: the version field is read and ignored; the framing is TLS 1.1.
    int version = s->handshake_type == HANDSHAKE_TYPE_SM2 ? kTls11Version : sh.version;
    // Whatever the configured range, the version must be TLS 1.1 and the range must contain it.
    // With TLS 1.1 switched off, even an SM2 handshake, where the version is forced, fails here.
    int min_ver = 0, max_ver = 0;
    if (version != kTls11Version || !ssl_get_min_max_version(s, &min_ver, &max_ver) ||
        version < min_ver || version > max_ver) {
        SSLfatal(s, SSL_AD_PROTOCOL_VERSION, "ssl_choose_client_version",
                 SSL_R_UNSUPPORTED_PROTOCOL);
        return false;
    }
    s->version = version;
    s->rl.first_record = false;
    memcpy(s->hs.server_random, sh.random, kRandomLen);
    memcpy(s->session->session_id, sh.session_id, sh.session_id_len);
    s->session->session_id_length = sh.session_id_len;

    // OpenSSL cipher ids carry 0x03 in the top byte above the two-byte suite, so suite 0x1234 is
    // looked up as 0x03001234.
    const SSL_CIPHER* c = ssl_cipher_by_id(0x03000000u | sh.cipher_suite);
    if (c == nullptr) {
        SSLfatal(s, SSL_AD_ILLEGAL_PARAMETER, "tls_process_server_hello",
                 SSL_R_UNKNOWN_CIPHER_RETURNED);
        return false;
    }
    // A known suite is not enough: it must be one from our own list, be available, and cover the
    // negotiated version.
    const auto& offered = s->cipher_list;
    if (std::find(offered.begin(), offered.end(), c) == offered.end() || !ssl_cipher_available(c) ||
        version < c->min_tls || version > c->max_tls) {
        SSLfatal(s, SSL_AD_ILLEGAL_PARAMETER, "tls_process_server_hello",
                 SSL_R_WRONG_CIPHER_RETURNED);
        return false;
    }
    // A server that does not show the renegotiation extension is accepted only with
    // SSL_OP_LEGACY_SERVER_CONNECT set.
    if (!sh.reneg_ext && (s->options & SSL_OP_LEGACY_SERVER_CONNECT) == 0) {
        SSLfatal(s, SSL_AD_HANDSHAKE_FAILURE, "tls_process_server_hello",
                 SSL_R_UNSAFE_LEGACY_RENEGOTIATION_DISABLED);
        return false;
    }
    // Set only after every check has passed. The certificate and key exchange handlers choose
    // their path by this suite, so ServerHello has to be processed before them.
    s->hs.new_cipher = c;
    s->session->cipher = c;
    return true;
}

// The server sends its signing certificate first and its encryption certificate second. The first
// ends up in sess->peer_ext, the second in sess->peer, and everything after the first in
// sess->peer_chain.
bool process_server_certificate(SSL* s, const hs_unit& u) {
    const char* func = "tls_process_server_certificate";
    X509Ptr sign;
    X509StackPtr chain;
    if (!ssl_decode_cert_list(s, u, false, func, SSL_AD_BAD_CERTIFICATE, &sign, &chain))
        return false;
    SSL_SESSION* sess = s->session;
    X509_free(sess->peer_ext);
    // The session takes ownership before verification, so a rejected certificate stays in the
    // session and is not freed here.
    sess->peer_ext = sign.release();
    if (!ssl_verify_peer_chain(s, sess->peer_ext, chain.get(), func))
        return false;

    // A borrowed pointer into chain. It can still be null here, as verification may let a missing
    // certificate pass under SSL_VERIFY_NONE, and the null key below then ends the handshake.
    X509* enc = sk_X509_num(chain.get()) > 0 ? sk_X509_value(chain.get(), 0) : nullptr;
    EVP_PKEY* pkey = enc != nullptr ? X509_get0_pubkey(enc) : nullptr;
    if (pkey == nullptr || EVP_PKEY_missing_parameters(pkey)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, SSL_R_UNABLE_TO_FIND_PUBLIC_KEY_PARAMETERS);
        return false;
    }
    const SSL_CERT_LOOKUP* clu = ssl_cert_lookup_by_pkey(pkey, nullptr);
    if (clu == nullptr) {
        SSLfatal(s, SSL_AD_ILLEGAL_PARAMETER, func, SSL_R_UNKNOWN_CERTIFICATE_TYPE);
        return false;
    }
    // This tests the encryption certificate's key type against the suite; the signing certificate
    // gets the same test in ssl3_check_cert_and_algorithm.
    if ((clu->amask & s->hs.new_cipher->algorithm_auth) == 0) {
        SSLfatal(s, SSL_AD_ILLEGAL_PARAMETER, func, SSL_R_WRONG_CERTIFICATE_TYPE);
        return false;
    }
    // The certificate is held twice, by sess->peer and by the chain, so it needs a reference of
    // its own before the chain is handed over.
    X509_up_ref(enc);
    X509_free(sess->peer);
    sess->peer = enc;
    sk_X509_pop_free(sess->peer_chain, X509_free);
    sess->peer_chain = chain.release();
    return true;
}

// Checks the server's signature and, for ECDHE suites, keeps the server's ephemeral point. For ECC
// suites there is no point to keep, and the signature covers the encryption certificate instead.
bool process_key_exchange(SSL* s, const hs_unit& u) {
    const char* func = "tls_process_key_exchange";
    const bool ecdhe = !ssl_suite_is_ecc(s->hs.new_cipher);
    server_key_exchange ske;
    hs_error err;
    if (!parse_server_key_exchange(u.body, u.len, ecdhe, &ske, &err)) {
        SSLfatal(s, err.alert, func, err.reason);
        return false;
    }
    if (ecdhe) {
        // Whatever the named curve says, the GM suites use sm2p256v1, if we offered it.
        if (!tls1_group_allowed(s, kGroupSm2)) {
            SSLfatal(s, SSL_AD_ILLEGAL_PARAMETER, func, SSL_R_WRONG_CURVE);
            return false;
        }
        // The length is tested first because exactly kSm2PointLen bytes are copied below. A point
        // off the curve must not reach ssl_derive, where our ephemeral key is applied to it.
        if (ske.point.len != gmc::kSm2PointLen ||
            !gmc::sm2_point_on_curve(ske.point.data, ske.point.len)) {
            SSLfatal(s, SSL_AD_ILLEGAL_PARAMETER, func, SSL_R_BAD_ECPOINT);
            return false;
        }
        // Stored before the signature is checked, but a bad signature is fatal, so
        // construct_client_key_exchange never gets to use an unsigned point.
        memcpy(s->hs.peer_point, ske.point.data, gmc::kSm2PointLen);
        s->hs.have_peer_point = true;
    }
    // The signing certificate verifies the server's signature.
    EVP_PKEY* key =
        s->session->peer_ext != nullptr ? X509_get0_pubkey(s->session->peer_ext) : nullptr;
    if (key == nullptr || tls1_get_legacy_sigalg(s, SSL_PKEY_SM2_SIGN) == nullptr) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        return false;
    }
    // A signature longer than this key can produce is a malformed message, so it gets decode_error
    // rather than the decrypt_error of a failed verification.
    if (ske.signature.len > gmc::max_signature_size(key)) {
        SSLfatal(s, SSL_AD_DECODE_ERROR, func, SSL_R_WRONG_SIGNATURE_LENGTH);
        return false;
    }
    std::vector<uint8_t> tbs;
    if (construct_key_exchange_tbs(s, &tbs, ske.params.data, ske.params.len) == 0) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        return false;
    }
    // Both randoms are part of the signed bytes, which ties the signature to this handshake and
    // keeps one from an earlier handshake from passing.
    if (!gmc::sm2_verify(key, ske.signature.data, ske.signature.len, tbs.data(), tbs.size())) {
        SSLfatal(s, SSL_AD_DECRYPT_ERROR, func, SSL_R_BAD_SIGNATURE);
        return false;
    }
    return true;
}

// The CA names are only checked for being well formed and are not kept, so they play no part in
// which certificate the client picks. What remains is the cert_request flag that cw_flight reads.
bool process_certificate_request(SSL* s, const hs_unit& u) {
    const char* func = "tls_process_certificate_request";
    certificate_request cr;
    hs_error err;
    if (!parse_certificate_request(u.body, u.len, &cr, &err)) {
        SSLfatal(s, err.alert, func, err.reason);
        return false;
    }
    for (const auto& dn : cr.ca_names) {
        const unsigned char* p = dn.data;
        X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(dn.len));
        // d2i_X509_NAME moves p past what it decoded. An entry of 40 bytes whose name takes only
        // 38 leaves p two short of the end and is refused.
        bool exact = name != nullptr && p == dn.data + dn.len;
        X509_NAME_free(name);
        if (!exact) {
            SSLfatal(s, SSL_AD_DECODE_ERROR, func, SSL_R_CA_DN_LENGTH_MISMATCH);
            return false;
        }
    }
    s->hs.cert_request = true;
    return true;
}

// After ServerHelloDone: the signing certificate must suit the suite.
bool ssl3_check_cert_and_algorithm(SSL* s) {
    const char* func = "ssl3_check_cert_and_algorithm";
    const SSL_CIPHER* c = s->hs.new_cipher;
    X509* sign = s->session->peer_ext;
    // A missing signing certificate and one of an unknown key type both leave clu null, and share
    // one error.
    const SSL_CERT_LOOKUP* clu =
        sign != nullptr ? ssl_cert_lookup_by_pkey(X509_get0_pubkey(sign), nullptr) : nullptr;
    if (clu == nullptr || (clu->amask & c->algorithm_auth) == 0) {
        SSLfatal(s, SSL_AD_HANDSHAKE_FAILURE, func, SSL_R_MISSING_SIGNING_CERT);
        return false;
    }
    if ((clu->amask & SSL_aECDSA) != 0 && !ssl_check_srvr_sm2_cert_and_alg(sign, s)) {
        SSLfatal(s, SSL_AD_HANDSHAKE_FAILURE, func, SSL_R_BAD_ECC_CERT);
        return false;
    }
    return true;
}

// The CERT stores pointers into its pkeys array, while ssl_has_cert wants a slot number, which the
// pointer difference gives. Either an encryption or a signing pair is enough.
bool client_has_certificate(SSL* s) {
    CERT* c = s->cert;
    return ssl_has_cert(c, static_cast<int>(c->key - c->pkeys)) ||
           (c->key_sign != nullptr && ssl_has_cert(c, static_cast<int>(c->key_sign - c->pkeys)));
}

// Decides what the client answers a certificate request with: 1 a certificate, 2 none.
bool prepare_client_certificate(SSL* s) {
    bool have = client_has_certificate(s);
    // The callback is asked only when nothing is configured yet.
    if (!have && s->ctx->client_cert_cb != nullptr) {
        X509* x = nullptr;
        EVP_PKEY* k = nullptr;
        int i = s->ctx->client_cert_cb(s, &x, &k);
        if (i == 1 && x != nullptr && k != nullptr) {
            // Both halves must install, and the slots are then looked at again, because the pair
            // may land in a slot that key and key_sign do not select.
            have = SSL_use_certificate(s, x) == 1 && SSL_use_PrivateKey(s, k) == 1 &&
                   client_has_certificate(s);
        } else if (i == 1) {
            GM_ERR("tls_prepare_client_certificate", SSL_R_BAD_DATA_RETURNED_BY_CALLBACK);
        }
        // The callback hands its references over to us, so they are dropped here whether or not
        // the pair was installed.
        X509_free(x);
        EVP_PKEY_free(k);
        // A callback that failed is no handshake failure: have stays false and the client answers
        // without a certificate, so its errors must not linger in the queue.
        ERR_clear_error();
    }
    if (have && !tls_choose_sigalg(s, 1))
        return false;
    // Holding a certificate is not enough: without a chosen signature algorithm CertificateVerify
    // could not be made, so the answer is then 2.
    s->hs.cert_req = have && s->hs.sigalg_set ? 1 : 2;
    return true;
}

// A request must be answered even without a certificate; with cert_req 2 both pairs are null when
// the list is built.
bool construct_client_certificate(SSL* s) {
    const char* func = "tls_construct_client_certificate";
    CERT_PKEY* enc = s->hs.cert_req == 1 ? s->cert->key : nullptr;
    CERT_PKEY* sign = s->hs.cert_req == 1 ? s->cert->key_sign : nullptr;
    std::vector<uint8_t> body;
    // With a signer installed there must be a pair to answer the request with.
    if ((s->infosec_sign != nullptr && enc == nullptr && sign == nullptr) ||
        !ssl3_output_cert_chain_ext(s, &body, enc, sign)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        return false;
    }
    return ssl_send_message(s, SSL3_MT_CERTIFICATE, body);
}

// ECC suites encrypt a random premaster secret to the server's encryption key; ECDHE suites send
// our ephemeral point and derive the secret from the server's. Errors set ok rather than return,
// so that every path reaches the wiping at the end.
bool construct_client_key_exchange(SSL* s) {
    const char* func = "tls_construct_client_key_exchange";
    std::vector<uint8_t> body;
    uint8_t pms[kPreMasterLen];
    bool ok = false;
    if (ssl_suite_is_ecc(s->hs.new_cipher)) {
        X509* peer = s->session->peer;
        EVP_PKEY* pub = peer != nullptr ? X509_get0_pubkey(peer) : nullptr;
        std::vector<uint8_t> ct;
        pms[0] = 0x01;  // whatever version the hello carried
        pms[1] = 0x01;
        if (pub == nullptr || !(EVP_PKEY_is_a(pub, "EC") || EVP_PKEY_is_a(pub, "SM2"))) {
            SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        } else if (RAND_bytes(pms + 2, kPreMasterLen - 2) != 1) {
            SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_MALLOC_FAILURE);
        } else if (!gmc::sm2_encrypt(pub, pms, kPreMasterLen, &ct)) {
            SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, SSL_R_BAD_RSA_ENCRYPT);
        } else {
            // The ciphertext goes behind a two-byte length: 150 bytes of it make a body of 152.
            ok = build_body(&body, 2 + ct.size(), [&](wire_writer& w) {
                size_t at = w.open_prefix(2);
                w.bytes(ct.data(), ct.size()).close_prefix(at, 2);
            });
            if (!ok)
                SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        }
    } else {
        const uint8_t* point = s->hs.own_ephemeral.pub;
        constexpr size_t point_len = gmc::kSm2PointLen;
        // A new key pair is made for each message. It stays in hs.own_ephemeral until
        // ssl_handshake_clear wipes it.
        s->hs.have_own_ephemeral = gmc::sm2_ephemeral_generate(&s->hs.own_ephemeral);
        if (!s->hs.have_peer_point || !s->hs.have_own_ephemeral) {
            SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        } else if (ssl_derive(s, &s->hs.own_ephemeral, s->hs.peer_point, 0)) {
            // ssl_derive leaves its result in hs.pms; the copy lets both kinds of suite share the
            // master secret step below.
            memcpy(pms, s->hs.pms, kPreMasterLen);
            // Four bytes come before the point: curve type, two bytes of curve number and the
            // point's length.
            ok = build_body(&body, 4 + point_len, [&](wire_writer& w) {
                w.u8(kCurveTypeNamed).u16_be(0).u8(point_len).bytes(point, point_len);
            });
            if (!ok)
                SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        }
    }
    if (ok)
        ok = ssl_send_message(s, SSL3_MT_CLIENT_KEY_EXCHANGE, body);
    // The master secret has to exist before ssl_send_ccs_and_finished, which comes later in the
    // same step.
    if (ok && !ssl_generate_master_secret(s, pms, kPreMasterLen)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        ok = false;
    }
    // Both copies of the premaster secret are wiped whether or not the message went out, as only
    // the master secret is needed from here on.
    OPENSSL_cleanse(pms, sizeof pms);
    OPENSSL_cleanse(s->hs.pms, sizeof s->hs.pms);
    s->hs.have_pms = false;
    return ok;
}

// Proves possession of the signing key by signing the digest of all handshake messages so far. It
// must follow ClientKeyExchange, which the digest covers, and come before anything else is added
// to the transcript.
bool construct_cert_verify(SSL* s) {
    const char* func = "tls_construct_cert_verify";
    // A separate signing slot is preferred; a negative value means that none was chosen, and then
    // the general slot is tried.
    const int idx = s->hs.cert_sign >= 0 ? s->hs.cert_sign : s->hs.cert_idx;
    EVP_PKEY* key = idx >= 0 ? s->cert->pkeys[idx].privatekey : nullptr;
    // A signer holds the private part itself; without one the key must have it.
    bool usable = key != nullptr && (ssl_has_signer(s) || gmc::has_private_key(key));
    uint8_t d[32];
    if (!s->hs.sigalg_set || !usable || !ssl_transcript_digest(s, d)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        return false;
    }
    // The buffer gets the largest size this key can need. The signer then lowers sig_len to the
    // real length, and only that many bytes are sent.
    size_t sig_len = gmc::max_signature_size(key);
    std::vector<uint8_t> sig(sig_len);
    if (sig_len == 0 || !ssl_sign_cert_verify(s, key, d, sizeof d, sig.data(), &sig_len)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_EVP_LIB);
        return false;
    }
    std::vector<uint8_t> body;
    if (!build_body(&body, 2 + sig_len, [&](wire_writer& w) {
            size_t at = w.open_prefix(2);
            w.bytes(sig.data(), sig_len).close_prefix(at, 2);
        })) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        return false;
    }
    return ssl_send_message(s, SSL3_MT_CERTIFICATE_VERIFY, body);
}

bool construct_client_hello(SSL* s) {
    const char* func = "tls_construct_client_hello";
    int min_ver = 0, max_ver = 0;
    if (!ssl_get_min_max_version(s, &min_ver, &max_ver)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, SSL_R_NO_PROTOCOLS_AVAILABLE);
        return false;
    }
    client_hello_params p;
    bool maxverok = false;
    for (const SSL_CIPHER* c : s->cipher_list) {
        // A suite is offered if its version range overlaps ours. With ours at TLS 1.0 to 1.2, a
        // suite for TLS 1.3 only is skipped.
        if (!ssl_cipher_available(c) || c->min_tls > max_ver || c->max_tls < min_ver)
            continue;
        if (c->max_tls >= max_ver)
            maxverok = true;
        p.cipher_suites.push_back(static_cast<uint16_t>(c->id & 0xffff));
    }
    // At least one offered suite must reach the highest enabled version. With TLS 1.3 as maximum
    // and only suites that end at TLS 1.2, the hello is refused although the list is not empty.
    if (p.cipher_suites.empty() || !maxverok) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, "ssl_cipher_list_to_bytes", SSL_R_NO_CIPHERS_AVAILABLE);
        if (!maxverok)
            ERR_add_error_data(1, "No ciphers enabled for max supported SSL/TLS version");
        return false;
    }
    // The random stays in the handshake state because construct_key_exchange_tbs needs the same
    // bytes to check the server's signature.
    if (RAND_bytes(s->hs.client_random, kRandomLen) != 1) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        return false;
    }
    p.version =
        static_cast<uint16_t>(s->handshake_type == HANDSHAKE_TYPE_SM2 ? GMTLS_VERSION : max_ver);
    p.random = s->hs.client_random;
    p.groups = s->groups;
    std::vector<uint8_t> body;
    if (!build_client_hello(p, &body)) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, func, ERR_R_INTERNAL_ERROR);
        return false;
    }
    return ssl_send_message(s, SSL3_MT_CLIENT_HELLO, body);
}

}  // namespace

// Returns false when no version is left enabled. Client hello and server hello both go through
// here, so the range offered and the range accepted agree while the options stay the same.
bool ssl_get_min_max_version(const SSL* s, int* min_ver, int* max_ver) {
    if (s->method->version != kAnyVersion) {
        // A fixed method speaks the TLS 1.1 framing only.
        if ((s->options & s->method->mask) != 0)
            return false;
        *min_ver = *max_ver = kTls11Version;
        return true;
    }
    // The lowest run of enabled versions without a hole, as the library picks it.
    int version = 0;
    // Starting as if after a hole makes the first enabled version open a run. With only TLS 1.1
    // disabled, 1.3 and 1.2 form a run, 1.1 breaks it and 1.0 opens a new one that replaces it, so
    // the range is 1.0 to 1.0. With only 1.3 disabled it is 1.0 to 1.2.
    bool hole = true;
    *min_ver = 0;
    for (const auto& v : kVersions) {
        if ((s->options & v.disabled_by) != 0) {
            hole = true;
        } else if (!hole) {
            *min_ver = v.version;
        } else {
            version = v.version;
            *min_ver = version;
            hole = false;
        }
    }
    *max_ver = version;
    return version != 0;
}

// Performs one state and moves on only when it succeeded. A read that returns zero or below leaves
// s->state alone, so the next call resumes the same read with the bytes already in hs.msg.
int ossl_statem_client_step(SSL* s) {
    hs_unit u{};
    int r = 1;
    switch (s->state) {
        case hs_state::before:
            ssl_handshake_clear(s);
            s->state = hs_state::cw_client_hello;
            break;
        case hs_state::cw_client_hello:
            if (!construct_client_hello(s))
                return -1;
            s->state = hs_state::cr_server_hello;
            break;
        case hs_state::cr_server_hello:
            if ((r = ssl_read_message(s, SSL3_MT_SERVER_HELLO, kServerHelloMax,
                                      process_server_hello)) <= 0)
                return r;
            s->state = hs_state::cr_server_cert;
            break;
        case hs_state::cr_server_cert:
            if ((r = ssl_read_message(s, SSL3_MT_CERTIFICATE, s->max_cert_list,
                                      process_server_certificate)) <= 0)
                return r;
            s->state = hs_state::cr_key_exchange;
            break;
        case hs_state::cr_key_exchange:
            // Every GM suite carries the ECDHE bit, which makes the message mandatory.
            if ((r = ssl_read_message(s, SSL3_MT_SERVER_KEY_EXCHANGE, kServerKeyExchangeMax,
                                      process_key_exchange)) <= 0)
                return r;
            s->state = hs_state::cr_cert_req_or_done;
            break;
        case hs_state::cr_cert_req_or_done:
        case hs_state::cr_server_done: {
            // CertificateRequest is optional and may come once: after it the state is
            // cr_server_done, where both + 1 with a count of 1 leaves only ServerHelloDone. Its
            // limit of 0 means that it must have an empty body.
            const msg_expect both[] = {{SSL3_MT_CERTIFICATE_REQUEST, s->max_cert_list},
                                       {SSL3_MT_SERVER_DONE, 0}};
            const bool first = s->state == hs_state::cr_cert_req_or_done;
            if ((r = ssl_get_unit(s, first ? both : both + 1, first ? 2 : 1, false, &u)) <= 0)
                return r;
            if (u.type == SSL3_MT_CERTIFICATE_REQUEST) {
                if (!process_certificate_request(s, u) || !ssl_consume_unit(s, u))
                    return -1;
                s->state = hs_state::cr_server_done;
                break;
            }
            // A ServerHelloDone carries nothing to process, but it still has to enter the
            // transcript.
            if (!ssl_consume_unit(s, u) || !ssl3_check_cert_and_algorithm(s))
                return -1;
            s->state = hs_state::cw_flight;
            break;
        }
        // The whole flight is queued in one step with no reads in between, so it is never resumed
        // halfway. The order is Certificate, ClientKeyExchange, CertificateVerify,
        // ChangeCipherSpec, Finished, and the certificate messages go out only if the server
        // asked.
        case hs_state::cw_flight:
            if (s->hs.cert_request &&
                (!prepare_client_certificate(s) || !construct_client_certificate(s)))
                return -1;
            if (!construct_client_key_exchange(s))
                return -1;
            // An answer without a certificate (cert_req 2) has no key to prove, so
            // CertificateVerify is left out.
            if (s->hs.cert_request && s->hs.cert_req == 1 && !construct_cert_verify(s))
                return -1;
            if (!ssl_send_ccs_and_finished(s))
                return -1;
            s->state = hs_state::cr_ccs;
            break;
        case hs_state::cr_ccs:
            if ((r = ssl_read_ccs(s)) <= 0)
                return r;
            s->state = hs_state::cr_finished;
            break;
        case hs_state::cr_finished:
            if ((r = ssl_read_finished(s)) <= 0)
                return r;
            // Sets the state to ok, which makes ssl_statem_run return 1 on its next round.
            ssl_handshake_done(s);
            break;
        default:
            GM_ERR("ossl_statem_client_step", SSL_R_PROTOCOL_IS_SHUTDOWN);
            return -1;
    }
    return 1;
}

}  // namespace gmtls
