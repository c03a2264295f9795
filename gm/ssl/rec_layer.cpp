// The record layer: TLS 1.1 framing with an explicit IV per CBC record, the GM
// version 0x0101 in headers and MACs while the connection is in GM mode.
//
// Each record is copied once: a received one is read straight into the read
// buffer and decrypted there; an outgoing one is copied into the write buffer
// and encrypted there.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "gm/sm3_lanes.h"
#include "hs_msg.h"
#include "ssl_local.h"

namespace gmtls {
namespace {

constexpr size_t kWriteRecordMax =
    kRecordHeaderLen + kCipherBlockLen + kMaxPlainLen + kSm3DigestLen + kMaxPadding;
// Records of one read opened together, and the read-ahead that brings them:
// room for as many whole records of the largest size.
constexpr size_t kReadBatchRecords = gm::SM3_LANES;
constexpr size_t kReadAheadRecords = 16;
constexpr size_t kReadAheadLen = kReadAheadRecords * (kRecordHeaderLen + kMaxEncryptedLen);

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

// A CBC record being opened: decrypted in place, its padding checked and the
// length its MAC covers found, in constant time; its MAC checked after.
struct record_open {
    uint8_t* data;  // after the explicit IV
    size_t data_len;
    cbc_record_padding padding;  // the plaintext's length, secret until the verdict
    uint8_t header[kMacHeaderLen];
    uint8_t expect[kSm3DigestLen];
};

bool decrypt_record(record_cipher* c, uint64_t seq, uint8_t type, int version, uint8_t* body,
                    size_t len, record_open* o) {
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

    const cbc_record_padding padding = cbc_record_unpad(data, data_len);
    o->data = data;
    o->data_len = data_len;
    o->padding = padding;
    mac_header(seq, type, version, padding.mac_at, o->header);
    return true;
}

// Opens the records of ropened in place, their MACs checked side by side, under
// consecutive sequence numbers. Every failure looks the same to the peer: the
// first bad record is marked, and those behind it are dropped unread.
void open_records(record_layer* rl, int version) {
    record_cipher* c = &rl->rd;
    const size_t end = rl->ropened.size();
    for (size_t at = 0; at < end; at += kReadBatchRecords) {
        const size_t group = std::min(end - at, kReadBatchRecords);
        record_open open[kReadBatchRecords];
        bool decrypted[kReadBatchRecords];
        cbc_record_mac_job checks[kReadBatchRecords];
        size_t queued = 0;
        for (size_t i = 0; i < group; ++i) {
            opened_record& rec = rl->ropened[at + i];
            uint8_t* body = rl->rbuf.data() + rec.at;
            decrypted[i] =
                decrypt_record(c, c->seq + i, rec.type, version, body, rec.len, &open[i]);
            if (decrypted[i])
                checks[queued++] = {open[i].header, open[i].data, open[i].padding.mac_at,
                                    open[i].data_len, open[i].expect};
        }
        record_mac_received_batch(&c->crypto, checks, queued);
        for (size_t i = 0; i < group; ++i) {
            opened_record& rec = rl->ropened[at + i];
            rec.at += kCipherBlockLen;
            rec.len = decrypted[i] ? open[i].padding.mac_at : 0;
            rec.bad = !decrypted[i] || !cbc_record_verdict(open[i].data, open[i].data_len,
                                                           open[i].padding, open[i].expect);
            if (rec.bad) {
                c->seq += i + 1;
                rl->ropened.resize(at + i + 1);
                return;
            }
        }
        c->seq += group;
    }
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
    // One record and the header of the next; behind application data it grows
    // to the read-ahead's size.
    rl->rbuf.assign(kRecordHeaderLen + kMaxEncryptedLen + kRecordHeaderLen, 0);
    rl->rbuf_have = 0;
    rl->rbuf_opened = 0;
    rl->ropened.clear();
    rl->ropened_next = 0;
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

namespace {

// Hands on the next opened record, with the checks every record meets when it
// is reached: 1 ready, 0 none to hand on (it was empty), -1 fatal.
int take_opened(SSL* s) {
    record_layer& rl = s->rl;
    const opened_record rec = rl.ropened[rl.ropened_next++];
    s->handshake_type = rec.wire_version == GMTLS_VERSION ? HANDSHAKE_TYPE_SM2 : 0;
    if (rec.bad) {
        rl.ropened.clear();
        rl.ropened_next = 0;
        SSLfatal(s, SSL_AD_BAD_RECORD_MAC, "ssl3_get_record",
                 SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
        return -1;
    }
    if (rec.len > kMaxPlainLen) {
        SSLfatal(s, SSL_AD_RECORD_OVERFLOW, "ssl3_get_record", SSL_R_DATA_LENGTH_TOO_LONG);
        return -1;
    }
    if (rec.type != SSL3_RT_CHANGE_CIPHER_SPEC && rec.type != SSL3_RT_ALERT &&
        rec.type != SSL3_RT_HANDSHAKE && rec.type != SSL3_RT_APPLICATION_DATA) {
        SSLfatal(s, SSL_AD_UNEXPECTED_MESSAGE, "ssl3_read_bytes", SSL_R_UNEXPECTED_RECORD);
        return -1;
    }
    if (rec.len == 0) {
        if (++rl.empty_records > kMaxEmptyRecords) {
            SSLfatal(s, SSL_AD_UNEXPECTED_MESSAGE, "ssl3_get_record", SSL_R_RECORD_TOO_SMALL);
            return -1;
        }
        return 0;
    }
    rl.empty_records = 0;
    rl.rtype = rec.type;
    rl.rdata = rl.rbuf.data() + rec.at;
    rl.rlen = rec.len;
    rl.roff = 0;
    rl.rrec_ready = true;
    return 1;
}

// Whether what lies at `at` of rbuf can be read without the transport: a
// whole record, or a header whose length already fails it.
bool whole_record_at(const record_layer& rl, size_t at, record_header* hdr) {
    if (rl.rbuf_have - at < kRecordHeaderLen)
        return false;
    parse_record_header(rl.rbuf.data() + at, kRecordHeaderLen, hdr);
    return hdr->length > kMaxEncryptedLen || rl.rbuf_have - at - kRecordHeaderLen >= hdr->length;
}

}  // namespace

int rl_read_record(SSL* s) {
    record_layer& rl = s->rl;
    for (;;) {
        if (rl.rrec_ready)
            return 1;
        if (rl.ropened_next < rl.ropened.size()) {
            const int r = take_opened(s);
            if (r != 0)
                return r;
            continue;
        }
        // Everything opened has been handed on: the bytes behind it move to
        // where headers are read.
        rl.ropened.clear();
        rl.ropened_next = 0;
        if (rl.rbuf_opened > 0) {
            const size_t next = rl.rbuf_have - rl.rbuf_opened;
            if (next > 0)
                memmove(rl.rbuf.data(), rl.rbuf.data() + rl.rbuf_opened, next);
            rl.rbuf_have = next;
            rl.rbuf_opened = 0;
        }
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
        // Behind application data come more records, so the read may bring
        // them with this one's body, up to the read-ahead buffer's size; with
        // the cipher not yet on, only the next header. Never any behind a
        // record that may be the stream's last.
        const size_t record_len = kRecordHeaderLen + hdr.length;
        const bool batch = rl.rd.active && hdr.type == SSL3_RT_APPLICATION_DATA;
        size_t ahead = 0;
        if (batch) {
            if (rl.rbuf.size() < kReadAheadLen)
                rl.rbuf.resize(kReadAheadLen);
            ahead = rl.rbuf.size() - record_len;
        } else if (hdr.type == SSL3_RT_APPLICATION_DATA) {
            ahead = kRecordHeaderLen;
        }
        r = read_exactly(s, record_len, ahead);
        if (r <= 0)
            return r;

        rl.ropened.push_back({hdr.type, hdr.version, kRecordHeaderLen, hdr.length, false});
        rl.rbuf_opened = record_len;
        if (!rl.rd.active)
            continue;
        // Whole application records of the same version behind it open with it.
        record_header next{};
        while (batch && whole_record_at(rl, rl.rbuf_opened, &next) &&
               next.length <= kMaxEncryptedLen && next.type == SSL3_RT_APPLICATION_DATA &&
               next.version == hdr.version) {
            rl.ropened.push_back(
                {next.type, next.version, rl.rbuf_opened + kRecordHeaderLen, next.length, false});
            rl.rbuf_opened += kRecordHeaderLen + next.length;
        }
        open_records(&rl, rl_wire_version(s));
    }
}

bool rl_has_whole_record(const SSL* s) {
    const record_layer& rl = s->rl;
    if (rl.ropened_next < rl.ropened.size())
        return true;
    record_header hdr{};
    return whole_record_at(rl, rl.rbuf_opened, &hdr);
}

size_t rl_pending_app_data(const SSL* s) {
    const record_layer& rl = s->rl;
    size_t n = rl.rrec_ready && rl.rtype == SSL3_RT_APPLICATION_DATA ? rl.rlen - rl.roff : 0;
    for (size_t i = rl.ropened_next; i < rl.ropened.size(); ++i) {
        const opened_record& rec = rl.ropened[i];
        if (rec.bad || rec.len > kMaxPlainLen)
            break;
        if (rec.type == SSL3_RT_APPLICATION_DATA)
            n += rec.len;
    }
    return n;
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
