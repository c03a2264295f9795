// The record layer: TLS 1.1 framing with an explicit IV per CBC record, the GM
// version 0x0101 in headers and MACs while the connection is in GM mode.
//
// Each record is copied once: a received one is read straight into the read
// buffer and decrypted there; an outgoing one is copied into the write buffer
// and encrypted there.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "hs_msg.h"
#include "ssl_local.h"

namespace gmtls {
namespace {

constexpr size_t kWriteRecordMax =
    kRecordHeaderLen + kCipherBlockLen + kMaxPlainLen + kSm3DigestLen + kMaxPadding;

inline uint8_t ct_mask_ge(size_t a, size_t b) {
    size_t lt = a ^ ((a ^ b) | ((a - b) ^ b));
    return static_cast<uint8_t>(~(0 - (lt >> (sizeof(size_t) * 8 - 1))));
}
inline uint8_t ct_mask_eq(size_t a, size_t b) {
    size_t x = a ^ b;
    return static_cast<uint8_t>(0 - ((~x & (x - 1)) >> (sizeof(size_t) * 8 - 1)));
}

void mac_header(uint64_t seq, uint8_t type, int version, size_t len, uint8_t out[kMacHeaderLen]) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
    out[8] = type;
    out[9] = static_cast<uint8_t>(version >> 8);
    out[10] = static_cast<uint8_t>(version);
    out[11] = static_cast<uint8_t>(len >> 8);
    out[12] = static_cast<uint8_t>(len);
}

// CBC padding after plaintext and MAC: the fewest bytes that fill the last block.
size_t padding_len(size_t plain_len) {
    return kCipherBlockLen - (plain_len + kSm3DigestLen) % kCipherBlockLen;
}

void cipher_clear(record_cipher* c) {
    record_crypto_clear(&c->crypto);
    c->seq = 0;
    c->active = false;
}

// The received MAC, kSm3DigestLen bytes at the secret offset mac_at of data:
// one pass over the bytes it may be in collects it rotated by an offset that
// is secret too, then five masked rotations (16, 8, 4, 2, 1) put it straight.
void copy_mac(const uint8_t* data, size_t data_len, size_t mac_at, uint8_t out[kSm3DigestLen]) {
    static_assert(kSm3DigestLen == 32, "five rotations cover an offset below 32");
    constexpr size_t kWrap = kSm3DigestLen - 1;
    const size_t scan_from =
        data_len > kSm3DigestLen + kMaxPadding ? data_len - (kSm3DigestLen + kMaxPadding) : 0;
    uint8_t rotated[kSm3DigestLen] = {};
    uint8_t in_mac = 0;
    size_t rotation = 0;
    for (size_t i = scan_from, j = 0; i < data_len; ++i, j = (j + 1) & kWrap) {
        const uint8_t starts = ct_mask_eq(i, mac_at);
        in_mac = static_cast<uint8_t>((in_mac | starts) & ~ct_mask_ge(i, mac_at + kSm3DigestLen));
        rotation |= j & (0 - static_cast<size_t>(starts & 1));
        rotated[j] |= data[i] & in_mac;
    }
    for (int shift = 4; shift >= 0; --shift) {
        const size_t step = size_t{1} << shift;
        const uint8_t take = static_cast<uint8_t>(0 - ((rotation >> shift) & 1));
        uint8_t moved[kSm3DigestLen];
        for (size_t i = 0; i < kSm3DigestLen; ++i)
            moved[i] = rotated[(i + step) & kWrap];
        for (size_t i = 0; i < kSm3DigestLen; ++i)
            rotated[i] = static_cast<uint8_t>((moved[i] & take) | (rotated[i] & ~take));
    }
    memcpy(out, rotated, kSm3DigestLen);
}

// Decrypts a CBC record in place and checks padding and MAC in constant time.
// Every failure looks the same to the peer: false, and bad_record_mac.
bool open_record(record_cipher* c, uint8_t type, int version, uint8_t* body, size_t len,
                 size_t* plain_len) {
    // Public checks first: an IV and at least one block that can hold the MAC.
    const size_t min_len =
        kCipherBlockLen +
        ((kSm3DigestLen + 1 + kCipherBlockLen - 1) / kCipherBlockLen) * kCipherBlockLen;
    if (len < min_len || len % kCipherBlockLen != 0)
        return false;
    uint8_t* data = body + kCipherBlockLen;
    const size_t data_len = len - kCipherBlockLen;
    if (!record_cbc(&c->crypto, body, data, data_len))
        return false;

    const size_t pad = data[data_len - 1];
    uint8_t good = ct_mask_ge(data_len, pad + 1 + kSm3DigestLen);
    const size_t to_check = data_len < kMaxPadding ? data_len : kMaxPadding;
    for (size_t i = 0; i < to_check; ++i) {
        uint8_t in_pad = ct_mask_ge(pad, i);
        uint8_t b = data[data_len - 1 - i];
        good &= static_cast<uint8_t>(~(in_pad & (static_cast<uint8_t>(pad) ^ b)));
    }
    good = ct_mask_eq(good, 0xff);
    // With bad padding the MAC is still computed, over the record as if unpadded.
    // The mask is widened first: 256 bytes of padding need nine bits.
    const size_t with_mac = data_len - ((0 - static_cast<size_t>(good & 1)) & (pad + 1));
    const size_t n = with_mac - kSm3DigestLen;

    uint8_t header[kMacHeaderLen];
    mac_header(c->seq, type, version, n, header);
    uint8_t expect[kSm3DigestLen];
    hmac_sm3_cbc_record(c->crypto.mac, header, data, n, data_len, expect);

    uint8_t got[kSm3DigestLen];
    copy_mac(data, data_len, n, got);
    good &= ct_mask_eq(static_cast<size_t>(CRYPTO_memcmp(got, expect, kSm3DigestLen)), 0);
    ++c->seq;
    *plain_len = n;
    return good == 0xff;
}

// Reads until `want` bytes are in; up to `ahead` more may come with the last
// read, when the transport has them.
int read_exactly(SSL* s, size_t want, size_t ahead = 0) {
    record_layer& rl = s->rl;
    while (rl.rbuf_have < want) {
        if (s->rbio == nullptr) {
            GM_ERR("ssl3_read_n", SSL_R_READ_BIO_NOT_SET);
            return -1;
        }
        int n = BIO_read(s->rbio, rl.rbuf.data() + rl.rbuf_have,
                         static_cast<int>(want + ahead - rl.rbuf_have));
        if (n > 0) {
            rl.rbuf_have += static_cast<size_t>(n);
            continue;
        }
        if (BIO_should_retry(s->rbio)) {
            s->rwstate = SSL_READING;
            return -1;
        }
        s->eof = true;
        return n == 0 ? 0 : -1;
    }
    return 1;
}

}  // namespace

void rl_init(record_layer* rl) {
    // One record and the header of the next.
    rl->rbuf.assign(kRecordHeaderLen + kMaxEncryptedLen + kRecordHeaderLen, 0);
    rl->rbuf_have = 0;
    rl->rrec_ready = false;
    rl->rtype = 0;
    rl->rdata = nullptr;
    rl->rlen = rl->roff = 0;
    rl->first_record = true;
    rl->empty_records = 0;
    rl->warn_alerts = 0;
    rl->rd = record_cipher{};
    rl->wbuf.reserve(kWriteRecordMax);
    rl->wbuf_len = rl->wbuf_sent = 0;
    rl->wpend_app = 0;
    rl->wpend_app_valid = false;
    rl->wnum = 0;
    rl->wr = record_cipher{};
}

void rl_free(record_layer* rl) {
    cipher_clear(&rl->rd);
    cipher_clear(&rl->wr);
    OPENSSL_cleanse(rl->rbuf.data(), rl->rbuf.size());
    OPENSSL_cleanse(rl->wbuf.data(), rl->wbuf.size());
}

int rl_wire_version(const SSL* s) {
    if (s->handshake_type == HANDSHAKE_TYPE_SM2)
        return GMTLS_VERSION;
    // Before a version is agreed (the first ClientHello, early alerts) TLS 1.0 is written.
    return s->version == 0 || s->version == kAnyVersion ? TLS1_VERSION : s->version;
}

bool rl_set_cipher(SSL* s, bool write, const EVP_CIPHER* cipher, const uint8_t* mac_key,
                   const uint8_t* key, const uint8_t* iv) {
    record_cipher* c = write ? &s->rl.wr : &s->rl.rd;
    cipher_clear(c);
    if (!record_crypto_init(&c->crypto, cipher, cipher == gmc::sm4_cbc(), write, key, iv, mac_key,
                            kMacKeyLen)) {
        cipher_clear(c);
        return false;
    }
    c->seq = 0;
    c->active = true;
    return true;
}

int rl_read_record(SSL* s) {
    record_layer& rl = s->rl;
    for (;;) {
        if (rl.rrec_ready)
            return 1;
        int r = read_exactly(s, kRecordHeaderLen);
        if (r <= 0)
            return r;
        record_header hdr{};
        parse_record_header(rl.rbuf.data(), kRecordHeaderLen, &hdr);
        // The record decides the mode, before any check on it.
        int version = hdr.version;
        if (version == GMTLS_VERSION) {
            s->handshake_type = HANDSHAKE_TYPE_SM2;
            version = kTls11Version;
        } else {
            s->handshake_type = 0;
        }
        if ((!rl.first_record && version != s->version) || (version >> 8) != 3) {
            SSLfatal(s, SSL_AD_PROTOCOL_VERSION, "ssl3_get_record", SSL_R_WRONG_VERSION_NUMBER);
            return -1;
        }
        if (hdr.length > kMaxEncryptedLen) {
            SSLfatal(s, SSL_AD_RECORD_OVERFLOW, "ssl3_get_record", SSL_R_ENCRYPTED_LENGTH_TOO_LONG);
            return -1;
        }
        // Behind application data comes another record, so its header may come
        // with this one's body: one read per record in bulk. Never more than a
        // header, and never behind a record that may be the stream's last.
        const size_t record_len = kRecordHeaderLen + hdr.length;
        r = read_exactly(s, record_len,
                         hdr.type == SSL3_RT_APPLICATION_DATA ? kRecordHeaderLen : 0);
        if (r <= 0)
            return r;

        uint8_t* body = rl.rbuf.data() + kRecordHeaderLen;
        size_t plain_len = hdr.length;
        uint8_t* plain = body;
        if (rl.rd.active) {
            if (!open_record(&rl.rd, hdr.type, rl_wire_version(s), body, hdr.length, &plain_len)) {
                SSLfatal(s, SSL_AD_BAD_RECORD_MAC, "ssl3_get_record",
                         SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
                return -1;
            }
            plain = body + kCipherBlockLen;
        }
        if (plain_len > kMaxPlainLen) {
            SSLfatal(s, SSL_AD_RECORD_OVERFLOW, "ssl3_get_record", SSL_R_DATA_LENGTH_TOO_LONG);
            return -1;
        }
        if (hdr.type != SSL3_RT_CHANGE_CIPHER_SPEC && hdr.type != SSL3_RT_ALERT &&
            hdr.type != SSL3_RT_HANDSHAKE && hdr.type != SSL3_RT_APPLICATION_DATA) {
            SSLfatal(s, SSL_AD_UNEXPECTED_MESSAGE, "ssl3_read_bytes", SSL_R_UNEXPECTED_RECORD);
            return -1;
        }
        // The next header's bytes, if they came, move to where headers are read;
        // this record's own header is no longer needed there.
        const size_t next = rl.rbuf_have - record_len;
        if (next > 0)
            memcpy(rl.rbuf.data(), rl.rbuf.data() + record_len, next);
        rl.rbuf_have = next;
        if (plain_len == 0) {
            if (++rl.empty_records > kMaxEmptyRecords) {
                SSLfatal(s, SSL_AD_UNEXPECTED_MESSAGE, "ssl3_get_record", SSL_R_RECORD_TOO_SMALL);
                return -1;
            }
            continue;
        }
        rl.empty_records = 0;
        rl.rtype = hdr.type;
        rl.rdata = plain;
        rl.rlen = plain_len;
        rl.roff = 0;
        rl.rrec_ready = true;
    }
}

void rl_release_record(SSL* s) {
    s->rl.rrec_ready = false;
    s->rl.rdata = nullptr;
    s->rl.rlen = s->rl.roff = 0;
}

int rl_write_bytes(SSL* s, uint8_t type, const uint8_t* data, size_t len) {
    record_layer& rl = s->rl;
    const int version = rl_wire_version(s);
    const bool sealed = rl.wr.active;
    auto record_len = [&](size_t n) {
        size_t need = kRecordHeaderLen + n;
        if (sealed)
            need += kCipherBlockLen + kSm3DigestLen + padding_len(n);
        return need;
    };
    // The buffer grows once, so the records' places hold until they are encrypted.
    size_t total = 0;
    for (size_t left = len;;) {
        const size_t n = left < kMaxPlainLen ? left : kMaxPlainLen;
        total += record_len(n);
        left -= n;
        if (left == 0)
            break;
    }
    if (rl.wbuf.size() < rl.wbuf_len + total)
        rl.wbuf.resize(rl.wbuf_len + total);
    // MACed (each under its own sequence number) and encrypted together.
    record_cbc_job jobs[kWriteBatchRecords];
    record_mac_job macs[kWriteBatchRecords];
    uint8_t mac_headers[kWriteBatchRecords][kMacHeaderLen];
    size_t queued = 0;
    // A failure drops the records not yet encrypted, plaintext and sequence
    // numbers, so an alert sent next can never carry them out.
    size_t sealed_end = rl.wbuf_len;
    uint64_t sealed_seq = rl.wr.seq;
    auto fail = [&] {
        OPENSSL_cleanse(rl.wbuf.data() + sealed_end, rl.wbuf_len - sealed_end);
        rl.wbuf_len = sealed_end;
        rl.wr.seq = sealed_seq;
        return 0;
    };
    do {
        size_t n = len < kMaxPlainLen ? len : kMaxPlainLen;
        size_t need = record_len(n);
        uint8_t* rec = rl.wbuf.data() + rl.wbuf_len;
        size_t body_len = need - kRecordHeaderLen;
        rec[0] = type;
        rec[1] = static_cast<uint8_t>(version >> 8);
        rec[2] = static_cast<uint8_t>(version);
        rec[3] = static_cast<uint8_t>(body_len >> 8);
        rec[4] = static_cast<uint8_t>(body_len);
        if (!sealed) {
            if (n != 0)
                memcpy(rec + kRecordHeaderLen, data, n);
        } else {
            const size_t pad_len = padding_len(n);
            uint8_t* iv = rec + kRecordHeaderLen;
            uint8_t* plain = iv + kCipherBlockLen;
            if (RAND_bytes(iv, kCipherBlockLen) != 1)
                return fail();
            if (n != 0)
                memcpy(plain, data, n);
            mac_header(rl.wr.seq, type, version, n, mac_headers[queued]);
            memset(plain + n + kSm3DigestLen, static_cast<int>(pad_len - 1), pad_len);
            macs[queued] = {mac_headers[queued], plain, n, plain + n};
            jobs[queued] = {iv, plain, n + kSm3DigestLen + pad_len};
            ++queued;
            ++rl.wr.seq;
        }
        rl.wbuf_len += need;
        data += n;
        len -= n;
        if (queued == kWriteBatchRecords || (len == 0 && queued > 0)) {
            if (!record_mac_sent_batch(&rl.wr.crypto, macs, queued) ||
                !record_cbc_batch(&rl.wr.crypto, jobs, queued))
                return fail();
            queued = 0;
            sealed_end = rl.wbuf_len;
            sealed_seq = rl.wr.seq;
        }
    } while (len > 0);
    return 1;
}

int rl_flush(SSL* s) {
    record_layer& rl = s->rl;
    while (rl.wbuf_sent < rl.wbuf_len) {
        if (s->wbio == nullptr) {
            GM_ERR("ssl3_write_pending", SSL_R_BIO_NOT_SET);
            return -1;
        }
        int n = BIO_write(s->wbio, rl.wbuf.data() + rl.wbuf_sent,
                          static_cast<int>(rl.wbuf_len - rl.wbuf_sent));
        if (n > 0) {
            rl.wbuf_sent += static_cast<size_t>(n);
            continue;
        }
        if (BIO_should_retry(s->wbio)) {
            s->rwstate = SSL_WRITING;
            return -1;
        }
        return -1;
    }
    rl.wbuf_len = rl.wbuf_sent = 0;
    (void)BIO_flush(s->wbio);
    return 1;
}

int rl_send_alert(SSL* s, int level, int desc) {
    const uint8_t alert[2] = {static_cast<uint8_t>(level), static_cast<uint8_t>(desc)};
    return rl_write_bytes(s, SSL3_RT_ALERT, alert, sizeof alert);
}

}  // namespace gmtls
