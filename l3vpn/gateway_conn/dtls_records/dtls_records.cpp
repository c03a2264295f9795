// DTLS 1.0 records beside libssl: the keys, the seal, the open and the
// replay window.
#include "dtls_records.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "wire_io.h"

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kMacLen = 20;
constexpr size_t kMasterLen = 48;
constexpr size_t kRandomLen = 32;
constexpr uint8_t kServerHello = 2;
constexpr uint16_t kEncryptThenMacExt = 22;
constexpr size_t kHandshakeHeaderLen = 12;  // DTLS: type, length, seq, fragment
constexpr unsigned kWindowBits = 64;
constexpr uint64_t kSeqMask = (uint64_t{1} << 48) - 1;
// Room for the largest record libssl takes, with its IV, MAC and padding.
constexpr size_t kWorkLen = kDtlsMaxPlain + 2048;
// Explicit IVs are drawn this many at a time: one draw per record costs as
// much as sealing it.
constexpr size_t kIvPool = 256;

std::atomic<bool> g_allowed{true};

// The ServerHello's extensions: encrypt-then-MAC is there or not.
bool hello_has_etm(const uint8_t* msg, size_t len) {
    wire_reader r(msg, len);
    uint8_t type = 0;
    uint32_t body_len = 0;
    wire_reader body;
    if (!r.u8(&type) || type != kServerHello || !r.u24_be(&body_len) || !r.skip(8) ||
        !r.sub(body_len, &body))
        return false;
    wire_reader session_id, extensions;
    if (!body.skip(2 + kRandomLen) || !body.prefixed_be(1, &session_id) || !body.skip(3) ||
        !body.prefixed_be(2, &extensions))
        return false;
    while (!extensions.empty()) {
        uint16_t ext = 0;
        wire_reader ext_body;
        if (!extensions.u16_be(&ext) || !extensions.prefixed_be(2, &ext_body)) return false;
        if (ext == kEncryptThenMacExt) return true;
    }
    return false;
}

void watch_callback(int write_p, int /*version*/, int content_type, const void* buf, size_t len,
                    SSL* /*ssl*/, void* arg) {
    auto* w = static_cast<dtls_handshake_watch*>(arg);
    const auto* p = static_cast<const uint8_t*>(buf);
    if (content_type == SSL3_RT_HEADER && write_p == 1 && len == kDtlsHeaderLen) {
        wire_reader r(p + 3, 8);
        uint16_t epoch = 0;
        uint16_t seq_hi = 0;
        uint32_t seq_lo = 0;
        if (!r.u16_be(&epoch) || !r.u16_be(&seq_hi) || !r.u32_be(&seq_lo)) return;
        w->wrote = true;
        w->write_epoch = epoch;
        w->write_seq = uint64_t{seq_hi} << 32 | seq_lo;
        return;
    }
    if (content_type == SSL3_RT_HANDSHAKE && len > 0 && p[0] == kServerHello) {
        w->saw_server_hello = true;
        w->encrypt_then_mac = hello_has_etm(p, len);
    }
}

struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct mac_ctx_free {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// The keys of a connection's side from its key block, as libssl derives
// them: TLS 1.0's PRF (MD5 and SHA-1) over the master secret, "key
// expansion" and the server's then the client's random.
bool derive_key_block(SSL* ssl, uint8_t* out, size_t out_len) {
    uint8_t master[kMasterLen];
    SSL_SESSION* session = SSL_get_session(ssl);
    if (session == nullptr || SSL_SESSION_get_master_key(session, master, sizeof master) != sizeof master)
        return false;
    static constexpr char kLabel[] = "key expansion";
    uint8_t seed[sizeof kLabel - 1 + 2 * kRandomLen];
    memcpy(seed, kLabel, sizeof kLabel - 1);
    bool ok = SSL_get_server_random(ssl, seed + sizeof kLabel - 1, kRandomLen) == kRandomLen &&
              SSL_get_client_random(ssl, seed + sizeof kLabel - 1 + kRandomLen, kRandomLen) == kRandomLen;
    EVP_KDF* kdf = ok ? EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr) : nullptr;
    EVP_KDF_CTX* kctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (kctx != nullptr) {
        char digest[] = "MD5-SHA1";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, sizeof master),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed),
            OSSL_PARAM_construct_end(),
        };
        ok = EVP_KDF_derive(kctx, out, out_len, params) == 1;
    } else {
        ok = false;
    }
    EVP_KDF_CTX_free(kctx);
    OPENSSL_cleanse(master, sizeof master);
    return ok;
}

// DTLS's window of the last 64 sequence numbers, as libssl keeps it.
struct replay_window {
    uint64_t max_seq = 0;  // the highest accepted
    uint64_t map = 0;      // bit i: max_seq - i was accepted

    bool fresh(uint64_t seq) const {
        if (seq > max_seq) return true;
        uint64_t back = max_seq - seq;
        return back < kWindowBits && (map & (uint64_t{1} << back)) == 0;
    }
    void accept(uint64_t seq) {
        if (seq > max_seq) {
            uint64_t shift = seq - max_seq;
            map = shift < kWindowBits ? (map << shift) | 1 : 1;
            max_seq = seq;
        } else {
            map |= uint64_t{1} << (max_seq - seq);
        }
    }
};

}  // namespace

struct dtls_records {
    const dtls_handshake_watch* watch = nullptr;
    bool stitched = false;
    bool is_server = false;
    uint16_t epoch = 0;
    uint64_t next_write_seq = 0;
    replay_window window;
    std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> seal_ctx, open_ctx;
    // Encrypt-then-MAC only: HMAC-SHA1 keyed for each side.
    std::unique_ptr<EVP_MAC_CTX, mac_ctx_free> seal_mac, open_mac;
    uint8_t ivs[kIvPool * kBlock];
    size_t ivs_used = kIvPool;
    uint8_t work[kWorkLen];
};

namespace {

// The next explicit IV block into `out`.
bool next_iv(dtls_records* r, uint8_t* out) {
    if (r->ivs_used == kIvPool) {
        if (RAND_bytes(r->ivs, sizeof r->ivs) != 1) return false;
        r->ivs_used = 0;
    }
    memcpy(out, r->ivs + r->ivs_used * kBlock, kBlock);
    OPENSSL_cleanse(r->ivs + r->ivs_used * kBlock, kBlock);
    ++r->ivs_used;
    return true;
}

// The 13 bytes of a record the combined cipher MACs with its data; the
// cipher keeps them for the next update.
bool set_tls_aad(EVP_CIPHER_CTX* ctx, uint8_t aad[kDtlsHeaderLen]) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, aad, kDtlsHeaderLen),
        OSSL_PARAM_construct_end(),
    };
    return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

// The 13 bytes both MACs start with: epoch and sequence, type, version, length.
void mac_header(uint16_t epoch, uint64_t seq, uint8_t type, size_t len, uint8_t out[kDtlsHeaderLen]) {
    wire_writer w(out, kDtlsHeaderLen);
    w.u16_be(epoch).u16_be(static_cast<uint16_t>(seq >> 32)).u32_be(static_cast<uint32_t>(seq));
    w.u8(type).u16_be(kDtls10Version).u16_be(static_cast<uint16_t>(len));
}

bool hmac(EVP_MAC_CTX* ctx, const uint8_t* head, const uint8_t* body, size_t body_len,
          uint8_t out[kMacLen]) {
    size_t out_len = 0;
    // Keyed once: a null key starts over with it.
    return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx, head, kDtlsHeaderLen) == 1 &&
           EVP_MAC_update(ctx, body, body_len) == 1 && EVP_MAC_final(ctx, out, &out_len, kMacLen) == 1 &&
           out_len == kMacLen;
}

EVP_MAC_CTX* new_hmac(const uint8_t* key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx != nullptr && EVP_MAC_init(ctx, key, kMacLen, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
    }
    return ctx;
}

EVP_CIPHER_CTX* new_cipher(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, bool enc,
                           const uint8_t* stitched_mac_key) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return nullptr;
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, enc ? 1 : 0) == 1;
    if (ok && stitched_mac_key != nullptr)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_MAC_KEY, kMacLen,
                                 const_cast<uint8_t*>(stitched_mac_key)) > 0;
    else if (ok)
        ok = EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    if (!ok) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Stitched: the explicit IV block, the data, its MAC and the padding,
// encrypted in one pass (the first block chains from the last record, so the
// IV on the wire is as unpredictable as libssl's).
size_t seal_stitched(dtls_records* r, uint8_t type, uint64_t seq, const void* data, size_t len,
                     uint8_t* body, size_t room) {
    // The data, its MAC and at least one padding byte fill whole blocks.
    size_t body_len = kBlock + (len + kMacLen + kBlock) / kBlock * kBlock;
    if (body_len > room || !next_iv(r, body)) return 0;
    uint8_t aad[kDtlsHeaderLen];
    mac_header(r->epoch, seq, type, kBlock + len, aad);
    if (!set_tls_aad(r->seal_ctx.get(), aad)) return 0;
    if (len != 0) memcpy(body + kBlock, data, len);
    int out_len = 0;
    if (EVP_CipherUpdate(r->seal_ctx.get(), body, &out_len, body, static_cast<int>(body_len)) != 1 ||
        static_cast<size_t>(out_len) != body_len)
        return 0;
    return body_len;
}

// Encrypt-then-MAC: the IV block, the data and the padding encrypted, then
// the MAC over all of it.
size_t seal_separate(dtls_records* r, uint8_t type, uint64_t seq, const void* data, size_t len,
                     uint8_t* body, size_t room) {
    size_t pad = (kBlock - (len + 1) % kBlock) % kBlock;
    size_t enc_len = kBlock + len + pad + 1;
    if (enc_len + kMacLen > room || !next_iv(r, body)) return 0;
    if (len != 0) memcpy(body + kBlock, data, len);
    memset(body + kBlock + len, static_cast<int>(pad), pad + 1);
    int out_len = 0;
    if (EVP_CipherUpdate(r->seal_ctx.get(), body, &out_len, body, static_cast<int>(enc_len)) != 1 ||
        static_cast<size_t>(out_len) != enc_len)
        return 0;
    uint8_t head[kDtlsHeaderLen];
    mac_header(r->epoch, seq, type, enc_len, head);
    if (!hmac(r->seal_mac.get(), head, body, enc_len, body + enc_len)) return 0;
    return enc_len + kMacLen;
}

// Stitched: MAC and padding checked in constant time by the cipher; the data
// sits after the IV block of the work area.
bool open_stitched(dtls_records* r, uint8_t type, uint64_t seq, const uint8_t* body, size_t len,
                   dtls_opened_record* out) {
    // The IV block, then at least the MAC and the padding's length byte.
    if (len % kBlock != 0 || len < 3 * kBlock) return false;
    uint8_t aad[kDtlsHeaderLen];
    mac_header(r->epoch, seq, type, len, aad);
    if (!set_tls_aad(r->open_ctx.get(), aad)) return false;
    int out_len = 0;
    if (EVP_CipherUpdate(r->open_ctx.get(), r->work, &out_len, body, static_cast<int>(len)) != 1) return false;
    // Verified: the padding length is no secret any more.
    size_t pad = r->work[len - 1];
    out->data = r->work + kBlock;
    out->len = len - kBlock - kMacLen - pad - 1;
    return true;
}

bool open_separate(dtls_records* r, uint8_t type, uint64_t seq, const uint8_t* body, size_t len,
                   dtls_opened_record* out) {
    if (len < 2 * kBlock + kMacLen || (len - kMacLen) % kBlock != 0) return false;
    size_t enc_len = len - kMacLen;
    uint8_t head[kDtlsHeaderLen];
    uint8_t mac[kMacLen];
    mac_header(r->epoch, seq, type, enc_len, head);
    if (!hmac(r->open_mac.get(), head, body, enc_len, mac) || CRYPTO_memcmp(mac, body + enc_len, kMacLen) != 0)
        return false;
    // Authenticated: padding is checked in the clear from here. The IV block
    // decrypts to nothing of use; the blocks after it chain from it.
    int out_len = 0;
    if (EVP_CipherUpdate(r->open_ctx.get(), r->work, &out_len, body, static_cast<int>(enc_len)) != 1)
        return false;
    const uint8_t* clear = r->work + kBlock;
    size_t clear_len = enc_len - kBlock;
    size_t pad = clear[clear_len - 1];
    if (pad + 1 > clear_len) return false;
    for (size_t i = clear_len - pad - 1; i < clear_len; ++i)
        if (clear[i] != pad) return false;
    out->data = clear;
    out->len = clear_len - pad - 1;
    return true;
}

}  // namespace

void dtls_handshake_watch_install(SSL* ssl, dtls_handshake_watch* watch) {
    SSL_set_msg_callback(ssl, watch_callback);
    SSL_set_msg_callback_arg(ssl, watch);
}

void dtls_records_allow(bool allowed) { g_allowed.store(allowed); }

dtls_records* dtls_records_new(SSL* ssl, const dtls_handshake_watch& watch) {
    if (!g_allowed.load() || SSL_version(ssl) != DTLS1_VERSION || !watch.saw_server_hello || !watch.wrote)
        return nullptr;
    const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
    SSL_SESSION* session = SSL_get_session(ssl);
    if (suite == nullptr || session == nullptr || SSL_SESSION_get_compress_id(session) != 0 ||
        SSL_CIPHER_get_digest_nid(suite) != NID_sha1)
        return nullptr;
    const char *cbc_name, *stitched_name;
    size_t key_len;
    switch (SSL_CIPHER_get_cipher_nid(suite)) {
        case NID_aes_128_cbc:
            cbc_name = "AES-128-CBC";
            stitched_name = "AES-128-CBC-HMAC-SHA1";
            key_len = 16;
            break;
        case NID_aes_256_cbc:
            cbc_name = "AES-256-CBC";
            stitched_name = "AES-256-CBC-HMAC-SHA1";
            key_len = 32;
            break;
        default:
            return nullptr;
    }
    // The combined cipher is there only where the CPU has AES-NI: without
    // it, libssl's own passes are as fast as ours.
    EVP_CIPHER* stitched = EVP_CIPHER_fetch(nullptr, stitched_name, nullptr);
    if (stitched == nullptr) return nullptr;
    EVP_CIPHER* cbc = watch.encrypt_then_mac ? EVP_CIPHER_fetch(nullptr, cbc_name, nullptr) : nullptr;
    const EVP_CIPHER* cipher = watch.encrypt_then_mac ? cbc : stitched;

    // Client MAC, server MAC, client key, server key, client IV, server IV.
    uint8_t block[2 * (kMacLen + 32 + kBlock)];
    size_t block_len = 2 * (kMacLen + key_len + kBlock);
    auto* r = new (std::nothrow) dtls_records;
    bool ok = r != nullptr && cipher != nullptr && derive_key_block(ssl, block, block_len);
    if (ok) {
        r->watch = &watch;
        r->stitched = !watch.encrypt_then_mac;
        r->is_server = SSL_is_server(ssl) == 1;
        r->epoch = watch.write_epoch;
        const uint8_t* mac[2] = {block, block + kMacLen};
        const uint8_t* key[2] = {block + 2 * kMacLen, block + 2 * kMacLen + key_len};
        const uint8_t* iv[2] = {key[1] + key_len, key[1] + key_len + kBlock};
        int mine = r->is_server ? 1 : 0, theirs = 1 - mine;
        r->seal_ctx.reset(new_cipher(cipher, key[mine], iv[mine], true, r->stitched ? mac[mine] : nullptr));
        r->open_ctx.reset(new_cipher(cipher, key[theirs], iv[theirs], false, r->stitched ? mac[theirs] : nullptr));
        ok = r->seal_ctx && r->open_ctx;
        if (ok && !r->stitched) {
            r->seal_mac.reset(new_hmac(mac[mine]));
            r->open_mac.reset(new_hmac(mac[theirs]));
            ok = r->seal_mac && r->open_mac;
        }
    }
    OPENSSL_cleanse(block, sizeof block);
    EVP_CIPHER_free(stitched);
    EVP_CIPHER_free(cbc);
    if (!ok) {
        delete r;
        return nullptr;
    }
    return r;
}

void dtls_records_free(dtls_records* records) {
    if (records == nullptr) return;
    OPENSSL_cleanse(records->work, sizeof records->work);
    OPENSSL_cleanse(records->ivs, sizeof records->ivs);
    delete records;
}

bool dtls_records_stitched(const dtls_records* records) { return records->stitched; }

size_t dtls_records_seal(dtls_records* r, uint8_t type, const void* data, size_t len, uint8_t* out,
                         size_t cap) {
    if (len > kDtlsMaxPlain || cap < kDtlsHeaderLen) return 0;
    // libssl may have written since (a resent flight): go on after its record.
    const dtls_handshake_watch& w = *r->watch;
    if (w.write_epoch == r->epoch && w.write_seq + 1 > r->next_write_seq) r->next_write_seq = w.write_seq + 1;
    uint64_t seq = r->next_write_seq;
    if (seq > kSeqMask) return 0;
    uint8_t* body = out + kDtlsHeaderLen;
    size_t room = cap - kDtlsHeaderLen;
    size_t body_len = r->stitched ? seal_stitched(r, type, seq, data, len, body, room)
                                  : seal_separate(r, type, seq, data, len, body, room);
    if (body_len == 0) return 0;
    wire_writer head(out, kDtlsHeaderLen);
    head.u8(type).u16_be(kDtls10Version).u16_be(r->epoch);
    head.u16_be(static_cast<uint16_t>(seq >> 32)).u32_be(static_cast<uint32_t>(seq));
    head.u16_be(static_cast<uint16_t>(body_len));
    r->next_write_seq = seq + 1;
    return kDtlsHeaderLen + body_len;
}

dtls_record_verdict dtls_records_open_next(dtls_records* r, wire_reader* datagram, dtls_opened_record* out) {
    if (datagram->empty()) return dtls_record_verdict::end;
    uint8_t type = 0;
    uint16_t version = 0, epoch = 0, seq_hi = 0;
    uint32_t seq_lo = 0;
    wire_reader body;
    if (!datagram->u8(&type) || !datagram->u16_be(&version) || !datagram->u16_be(&epoch) ||
        !datagram->u16_be(&seq_hi) || !datagram->u32_be(&seq_lo) || !datagram->prefixed_be(2, &body)) {
        // A cut record: the rest of the datagram is not read.
        *datagram = wire_reader();
        return dtls_record_verdict::end;
    }
    uint64_t seq = uint64_t{seq_hi} << 32 | seq_lo;
    if (version != kDtls10Version || epoch != r->epoch || body.remaining() > kWorkLen ||
        !r->window.fresh(seq))
        return dtls_record_verdict::dropped;
    out->type = type;
    bool ok = r->stitched ? open_stitched(r, type, seq, body.data(), body.remaining(), out)
                          : open_separate(r, type, seq, body.data(), body.remaining(), out);
    if (!ok) return dtls_record_verdict::dropped;
    r->window.accept(seq);
    return dtls_record_verdict::opened;
}
