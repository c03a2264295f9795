// The record layer: SM3 and HMAC-SM3 against libcrypto, the constant-time
// MAC of CBC records for every padding, the GM version in headers and MACs.
//
// OPENSSL_SUPPRESS_DEPRECATED: a failing random source replaces the library's
// random method, a legacy interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "gm/sm3_lanes.h"
#include "connected_fixture.h"
#include "gm_test_util.h"
#include "record_mac.h"
#include "ssl_local.h"

using namespace gmtest;
using namespace gmpeer;

namespace {

TEST(RecordMac, Sm3AndHmacMatchLibcrypto) {
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 16384}) {
        bytes data = random_bytes(len);
        gmtls::sm3_stream s;
        gmtls::sm3_stream_init(&s);
        // Fed in uneven pieces.
        for (size_t at = 0; at < len;) {
            size_t n = std::min<size_t>(len - at, 1 + at % 37);
            gmtls::sm3_stream_update(&s, data.data() + at, n);
            at += n;
        }
        bytes out(32);
        gmtls::sm3_stream_final(&s, out.data());
        EXPECT_EQ(out, sm3(data)) << len;
        for (size_t key_len : {size_t{32}, size_t{64}, size_t{100}}) {
            bytes key = random_bytes(key_len);
            gmtls::hmac_sm3_key k;
            gmtls::hmac_sm3_set_key(&k, key.data(), key.size());
            gmtls::hmac_sm3(k, data.data(), len / 2, data.data() + len / 2, len - len / 2,
                            out.data());
            EXPECT_EQ(out, hmac_sm3(key, data)) << len << "/" << key_len;
        }
    }
}

// The MACs of several records side by side, for every lane count and for
// lengths where the header, the 0x80 and the length field cross block edges
// (13 + len + 9 at 64, just under and over), lanes of different lengths mixed.
TEST(RecordMac, LanesMatchLibcryptoForEveryLaneCount) {
    const size_t lengths[] = {0,  1,  41, 42,  43,   50,   51,   52,  55,
                              64, 105, 106, 107, 115, 1000, 16383, 16384};
    const bytes key = random_bytes(32);
    gmtls::hmac_sm3_key k;
    gmtls::hmac_sm3_set_key(&k, key.data(), key.size());
    for (size_t count = 1; count <= gm::SM3_LANES; ++count) {
        for (size_t first = 0; first < std::size(lengths); ++first) {
            std::vector<bytes> headers(count), data(count), macs(count, bytes(32));
            const uint8_t* header_p[gm::SM3_LANES];
            const uint8_t* data_p[gm::SM3_LANES];
            size_t len[gm::SM3_LANES];
            uint8_t* out[gm::SM3_LANES];
            for (size_t l = 0; l < count; ++l) {
                headers[l] = random_bytes(13);
                data[l] = random_bytes(lengths[(first + 5 * l) % std::size(lengths)]);
                header_p[l] = headers[l].data();
                data_p[l] = data[l].data();
                len[l] = data[l].size();
                out[l] = macs[l].data();
            }
            gmtls::hmac_sm3_lanes(k, header_p, data_p, len, count, out);
            for (size_t l = 0; l < count; ++l) {
                bytes input = headers[l];
                put_bytes(&input, data[l]);
                ASSERT_EQ(macs[l], hmac_sm3(key, input))
                    << count << " lanes, lane " << l << " of " << len[l] << " bytes";
            }
        }
    }
}

// The constant-time form gives the plain HMAC for every data length a record
// of a given size may hide behind its padding.
TEST(RecordMac, ConstantTimeFormAgreesForEveryPadding) {
    bytes key = random_bytes(32);
    gmtls::hmac_sm3_key k;
    gmtls::hmac_sm3_set_key(&k, key.data(), key.size());
    for (size_t public_len : {size_t{48}, size_t{64}, size_t{320}, size_t{16384 + 48}}) {
        bytes data = random_bytes(public_len);
        for (size_t pad = 1; pad <= 256 && pad + 32 <= public_len; pad += (pad < 20 ? 1 : 17)) {
            size_t n = public_len - pad - 32;
            uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 7, 23, 1, 1};
            header[11] = static_cast<uint8_t>(n >> 8);
            header[12] = static_cast<uint8_t>(n);
            bytes ct(32);
            gmtls::hmac_sm3_cbc_record(k, header, data.data(), n, public_len, ct.data());
            bytes input(13 + n);
            std::copy(header, header + 13, input.begin());
            std::copy(data.begin(), data.begin() + static_cast<long>(n), input.begin() + 13);
            EXPECT_EQ(ct, hmac_sm3(key, input)) << public_len << "/" << pad;
        }
    }
}

TEST(RecordMac, PrfMatchesIndependentReading) {
    bytes secret = random_bytes(48), s1 = random_bytes(32), s2 = random_bytes(32);
    bytes out(128);
    ASSERT_TRUE(gmtls::tls1_prf_sm3(secret.data(), secret.size(), "key expansion", s1.data(), 32,
                                    s2.data(), 32, out.data(), out.size()));
    bytes seed = s1;
    put_bytes(&seed, s2);
    EXPECT_EQ(out, prf_sm3(secret, "key expansion", seed, 128));
}

TEST_F(Connected, LargestRecordPassesOneMoreIsRefused) {
    give_input(*client, seal(&keys.server_write, kAppData, bytes(16384, 7)));
    bytes got;
    ASSERT_EQ(read_client(&got), 1) << error_text(*client);
    EXPECT_EQ(got, bytes(16384, 7));
    give_input(*client, seal(&keys.server_write, kAppData, bytes(16385, 7)));
    EXPECT_EQ(read_client(&got), 0);
    EXPECT_TRUE(has_reason(*client, SSL_R_DATA_LENGTH_TOO_LONG));
    auto recs = split_records(take_output(*client));
    ASSERT_EQ(recs.size(), 1u);
    bytes alert;
    ASSERT_TRUE(open(&keys.client_write, recs[0], &alert));
    EXPECT_EQ(alert, (bytes{2, SSL_AD_RECORD_OVERFLOW}));
}

TEST_F(Connected, GmAndTls11MacsDifferOnlyInTheVersion) {
    // The same data, type and sequence number: a GM record checks only under
    // the 01 01 MAC header, and the engine's own records use it.
    direction as_tls11 = keys.server_write;
    as_tls11.version = TLS1_1_VERSION;
    bytes tls11_rec = seal(&as_tls11, kAppData, {'x'});
    tls11_rec[1] = 0x01;  // a GM header over a TLS 1.1 MAC
    tls11_rec[2] = 0x01;
    give_input(*client, tls11_rec);
    bytes got;
    EXPECT_EQ(read_client(&got), 0);
    EXPECT_TRUE(has_reason(*client, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC));

    size_t w = 0;
    ASSERT_EQ(call(*server, [&](gmtls::SSL* s) { return gmtls::SSL_write_ex(s, "y", 1, &w); }), 1);
    auto recs = split_records(take_output(*server));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].version, 0x0101);
    direction gm = keys.server_write;
    bytes plain;
    EXPECT_TRUE(open(&gm, recs[0], &plain));
    direction wrong = keys.server_write;
    wrong.version = TLS1_1_VERSION;
    EXPECT_FALSE(open(&wrong, recs[0], &plain));
}

TEST_F(Connected, RecordOfAnotherVersionLeavesGmModeAndFails) {
    // A 0x0303 record after the handshake: the switch goes off with it, the
    // version check refuses it, and the alert carries the stock version in its
    // header and MAC.
    give_input(*client, record_bytes(kAppData, 0x0303, bytes(64, 0)));
    bytes got;
    EXPECT_EQ(read_client(&got), 0);
    EXPECT_TRUE(has_reason(*client, SSL_R_WRONG_VERSION_NUMBER));
    EXPECT_EQ(client->ssl->handshake_type, 0);
    auto recs = split_records(take_output(*client));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].version, TLS1_1_VERSION);
    direction d = keys.client_write;
    d.version = TLS1_1_VERSION;
    bytes alert;
    ASSERT_TRUE(open(&d, recs[0], &alert));
    EXPECT_EQ(alert, (bytes{2, SSL_AD_PROTOCOL_VERSION}));
}

TEST_F(Connected, GmHeaderPassesTheVersionCheck) {
    // 17 01 01 00 20 on a TLS 1.1 connection in normal mode: accepted as TLS
    // 1.1, and the connection is in GM mode afterwards (the MAC then decides).
    client->ssl->handshake_type = 0;
    give_input(*client, {0x17, 0x01, 0x01, 0x00, 0x20});
    give_input(*client, bytes(0x20, 0));
    bytes got;
    read_client(&got);
    EXPECT_EQ(client->ssl->handshake_type, gmtls::HANDSHAKE_TYPE_SM2);
    EXPECT_FALSE(has_reason(*client, SSL_R_WRONG_VERSION_NUMBER));
    EXPECT_TRUE(has_reason(*client, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC));
}

TEST_F(Connected, EmptyRecordsAreCappedAndSplitReadsJoin) {
    // A record delivered a byte at a time is still one record.
    bytes rec = seal(&keys.server_write, kAppData, {'a', 'b', 'c'});
    bytes got;
    for (size_t i = 0; i + 1 < rec.size(); ++i) {
        give_input(*client, {rec[i]});
        EXPECT_EQ(read_client(&got), 0);
        EXPECT_EQ(client->last_kind, SSL_ERROR_WANT_READ);
    }
    give_input(*client, {rec.back()});
    ASSERT_EQ(read_client(&got), 1);
    EXPECT_EQ(got, (bytes{'a', 'b', 'c'}));
    // Empty records pass up to a limit.
    for (int i = 0; i < 33; ++i)
        give_input(*client, seal(&keys.server_write, kAppData, {}));
    EXPECT_EQ(read_client(&got), 0);
    EXPECT_TRUE(has_reason(*client, SSL_R_RECORD_TOO_SMALL));
}

TEST_F(Connected, TooManyWarningsAndUnknownAlertLevel) {
    for (int i = 0; i < 5; ++i)
        give_input(*client, seal(&keys.server_write, kAlert, {1, 90}));
    bytes got;
    EXPECT_EQ(read_client(&got), 0);
    EXPECT_TRUE(has_reason(*client, SSL_R_TOO_MANY_WARN_ALERTS));

    give_input(*server, seal(&keys.client_write, kAlert, {3, 0}));
    uint8_t buf[4];
    size_t n = 0;
    EXPECT_EQ(call(*server, [&](gmtls::SSL* s) { return gmtls::SSL_read_ex(s, buf, 4, &n); }), 0);
    EXPECT_TRUE(has_reason(*server, SSL_R_UNKNOWN_ALERT_TYPE));
}

TEST_F(Connected, WriteThatWouldBlockResumesAndReadsInterleave) {
    // A transport that takes 100 bytes at a time.
    BIO* ours = nullptr;
    BIO* theirs = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&ours, 100, &theirs, 100), 1);
    gmtls::SSL_set_bio(client->ssl, client->in, ours);
    bytes data = random_bytes(20000);
    bytes wire;
    size_t w = 0;
    int rounds = 0;
    for (;; ++rounds) {
        int r = call(*client, [&](gmtls::SSL* s) {
            return gmtls::SSL_write_ex(s, data.data(), data.size(), &w);
        });
        if (r == 1)
            break;
        ASSERT_EQ(client->last_kind, SSL_ERROR_WANT_WRITE) << error_text(*client);
        if (rounds == 0) {
            // A retry must cover the record left queued.
            EXPECT_EQ(
                call(*client,
                     [&](gmtls::SSL* s) { return gmtls::SSL_write_ex(s, data.data(), 1, &w); }),
                0);
            EXPECT_TRUE(has_reason(*client, SSL_R_BAD_WRITE_RETRY));
        }
        // A reader's turn in between: nothing to read, and the half-sent record stays put.
        bytes got;
        EXPECT_EQ(read_client(&got), 0);
        EXPECT_EQ(client->last_kind, SSL_ERROR_WANT_READ);
        uint8_t buf[100];
        int n = BIO_read(theirs, buf, sizeof buf);
        ASSERT_GT(n, 0);
        wire.insert(wire.end(), buf, buf + n);
    }
    for (int n; (n = static_cast<int>(BIO_ctrl_pending(theirs))) > 0;) {
        bytes buf(static_cast<size_t>(n));
        BIO_read(theirs, buf.data(), n);
        put_bytes(&wire, buf);
    }
    EXPECT_EQ(w, data.size());
    EXPECT_GT(rounds, 100);
    bytes plain, all;
    for (const auto& rec : split_records(wire)) {
        ASSERT_TRUE(open(&keys.client_write, rec, &plain));
        put_bytes(&all, plain);
    }
    EXPECT_EQ(all, data);
    BIO_free(theirs);
}

// One write of many records: the records of a batch are encrypted side by
// side, so each must still open on its own, in order, under its own number,
// with the least padding; across the batches' edges as well.
TEST_F(Connected, LargeWritesSealEveryRecordInOrder) {
    constexpr size_t kFull = 16384;
    const size_t lengths[] = {2 * kFull,      3 * kFull,      3 * kFull + 1,   16 * kFull,
                              16 * kFull + 17, 17 * kFull,     35 * kFull + 4000, 5 * kFull - 15};
    for (size_t len : lengths) {
        const bytes data = random_bytes(len);
        size_t w = 0;
        ASSERT_EQ(call(*client,
                       [&](gmtls::SSL* s) {
                           return gmtls::SSL_write_ex(s, data.data(), data.size(), &w);
                       }),
                  1)
            << error_text(*client);
        ASSERT_EQ(w, len);
        const auto recs = split_records(take_output(*client));
        ASSERT_EQ(recs.size(), (len + kFull - 1) / kFull) << len;
        size_t at = 0;
        for (const auto& rec : recs) {
            const size_t n = std::min(kFull, len - at);
            EXPECT_EQ(rec.body.size(), 16 + (n + 32 + 16) / 16 * 16) << len << " at " << at;
            bytes plain;
            ASSERT_TRUE(open(&keys.client_write, rec, &plain)) << len << " at " << at;
            ASSERT_EQ(plain, bytes(data.begin() + static_cast<long>(at),
                                   data.begin() + static_cast<long>(at + n)))
                << len << " at " << at;
            at += n;
        }
    }
}

// While alive, the library's random bytes fail once, at call `failing`
// (counted from 1), and come from the default source otherwise.
class random_fails_once {
public:
    explicit random_fails_once(int failing) {
        failing_ = failing;
        calls_ = 0;
        saved_ = RAND_get_rand_method();
        method_ = *saved_;
        method_.bytes = bytes_or_fail;
        method_.pseudorand = bytes_or_fail;
        RAND_set_rand_method(&method_);
    }
    ~random_fails_once() { RAND_set_rand_method(saved_); }

private:
    static int bytes_or_fail(unsigned char* buf, int num) {
        if (++calls_ == failing_)
            return 0;
        return saved_->bytes(buf, num);
    }
    static inline int failing_ = 0, calls_ = 0;
    static inline const RAND_METHOD* saved_ = nullptr;
    static inline RAND_METHOD method_{};
};

// Sealing fails part way through a batch (the third record's IV): the
// records queued before it, still plaintext, never go out; the alert that
// follows is the only record sent, under the first unused sequence number.
TEST_F(Connected, FailedBatchSendsNoneOfItsPlaintext) {
    const bytes data = random_bytes(3 * 16384);
    size_t w = 0;
    {
        random_fails_once rand_fails(3);
        EXPECT_EQ(call(*client,
                       [&](gmtls::SSL* s) {
                           return gmtls::SSL_write_ex(s, data.data(), data.size(), &w);
                       }),
                  0);
    }
    const auto recs = split_records(take_output(*client));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, kAlert);
    bytes alert;
    ASSERT_TRUE(open(&keys.client_write, recs[0], &alert));
    EXPECT_EQ(alert, (bytes{2, SSL_AD_INTERNAL_ERROR}));
}

TEST_F(Connected, NoWriteAfterShutdown) {
    size_t w = 0;
    EXPECT_EQ(gmtls::SSL_shutdown(server->ssl), 0);
    EXPECT_EQ(call(*server, [&](gmtls::SSL* s) { return gmtls::SSL_write_ex(s, "z", 1, &w); }), 0);
    EXPECT_TRUE(has_reason(*server, SSL_R_PROTOCOL_IS_SHUTDOWN));
}

// Every padding length, with the MAC at every offset a record may put it, opens.
TEST_F(Connected, EveryPaddingLengthOpens) {
    for (size_t pad_len = 1; pad_len <= 256; ++pad_len) {
        // The plaintext fills the record up to a whole block, a little more each time.
        size_t plain_len = (16 - (pad_len + 32) % 16) % 16 + 16 * (pad_len % 7);
        bytes plain(plain_len, static_cast<uint8_t>(pad_len));
        give_input(*client, seal_with_padding(&keys.server_write, kAppData, plain,
                                              bytes(pad_len, static_cast<uint8_t>(pad_len - 1))));
        bytes got;
        if (plain_len == 0)
            continue;  // an empty record delivers nothing by itself
        ASSERT_EQ(read_client(&got), 1) << pad_len << " " << error_text(*client);
        EXPECT_EQ(got, plain) << pad_len;
    }
}

// A MAC byte changed at any position, behind any padding, is a bad record MAC.
struct ConnectedMacFlip : Connected, testing::WithParamInterface<std::pair<size_t, size_t>> {};

TEST_P(ConnectedMacFlip, IsRefused) {
    const auto [pad_len, mac_byte] = GetParam();
    const size_t plain_len = (16 - (pad_len + 32) % 16) % 16 + 48;
    bytes rec = seal_with_padding(&keys.server_write, kAppData, bytes(plain_len, 1),
                                  bytes(pad_len, static_cast<uint8_t>(pad_len - 1)));
    // In CBC, a ciphertext byte flips the plaintext byte one block on: body
    // offset n + k flips MAC byte k (the body starts with the IV).
    rec[gmtls::kRecordHeaderLen + plain_len + mac_byte] ^= 0x01;
    give_input(*client, rec);
    bytes got;
    EXPECT_EQ(read_client(&got), 0);
    EXPECT_TRUE(has_reason(*client, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC));
}

INSTANTIATE_TEST_SUITE_P(Paddings, ConnectedMacFlip,
                         testing::Values(std::pair{size_t{1}, size_t{0}}, std::pair{size_t{1}, size_t{31}},
                                         std::pair{size_t{16}, size_t{7}}, std::pair{size_t{200}, size_t{16}},
                                         std::pair{size_t{256}, size_t{0}}, std::pair{size_t{256}, size_t{31}}));

}  // namespace
