// Received records opened together: the constant-time MAC of CBC records in
// lanes, and batches of records from the independent peer handed on in order,
// ending at the first bad one exactly as it would alone.
#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <numeric>
#include <string>
#include <vector>

#include "connected_fixture.h"
#include "gm/sm3_lanes.h"
#include "record_mac.h"

using namespace gmtest;
using namespace gmpeer;

namespace {

// The lanes give each record the plain HMAC of what its padding leaves, for
// every lane count, with records of different sizes and paddings side by
// side (padding 0 stands for bad padding: the MAC then covers all but 32).
TEST(RecordMacLanes, ConstantTimeFormAgreesInEveryLane) {
    const size_t public_lens[] = {48, 64, 80, 112, 320, 336, 1072, 16384 + 48, 16384 + 256 + 48};
    const size_t pads[] = {0, 1, 2, 16, 17, 63, 64, 65, 200, 256};
    const bytes key = random_bytes(32);
    gmtls::hmac_sm3_key k;
    gmtls::hmac_sm3_set_key(&k, key.data(), key.size());
    for (size_t count = 1; count <= gm::SM3_LANES; ++count) {
        for (size_t first = 0; first < std::size(public_lens); ++first) {
            std::vector<bytes> headers(count), data(count), macs(count, bytes(32));
            std::vector<bytes> inputs(count);
            gmtls::cbc_record_mac_job jobs[gm::SM3_LANES];
            for (size_t l = 0; l < count; ++l) {
                const size_t public_len = public_lens[(first + 3 * l) % std::size(public_lens)];
                size_t pad = pads[(first + 7 * l) % std::size(pads)];
                if (pad + 32 > public_len)
                    pad = 1;
                const size_t n = public_len - pad - 32;
                headers[l] = random_bytes(13);
                headers[l][11] = static_cast<uint8_t>(n >> 8);
                headers[l][12] = static_cast<uint8_t>(n);
                data[l] = random_bytes(public_len);
                jobs[l] = {headers[l].data(), data[l].data(), n, public_len, macs[l].data()};
                inputs[l] = headers[l];
                inputs[l].insert(inputs[l].end(), data[l].begin(),
                                 data[l].begin() + static_cast<long>(n));
            }
            gmtls::hmac_sm3_cbc_record_lanes(k, jobs, count);
            for (size_t l = 0; l < count; ++l) {
                bytes alone(32);
                gmtls::hmac_sm3_cbc_record(k, jobs[l].header, jobs[l].data, jobs[l].data_len,
                                           jobs[l].public_len, alone.data());
                ASSERT_EQ(macs[l], hmac_sm3(key, inputs[l]))
                    << count << " lanes, lane " << l << ": " << jobs[l].data_len << " of "
                    << jobs[l].public_len;
                ASSERT_EQ(macs[l], alone);
            }
        }
    }
}

// Plaintext lengths round the block and record edges.
const size_t kLengths[] = {1,  15, 16,  17,   31,   32,    33,    47,    48,   63,
                           64, 65, 255, 1000, 1400, 16367, 16368, 16383, 16384};

bytes record_plain(size_t count, size_t i) {
    return random_bytes(kLengths[(count * 3 + i * 5) % std::size(kLengths)]);
}

// Every batch from 1 to 16 records, all in one read: each read hands on the
// next record whole, and what is still in hand counts as pending.
TEST_F(Connected, BatchesOfEveryShapeArriveInOrder) {
    for (size_t count = 1; count <= 16; ++count) {
        std::vector<bytes> plains;
        bytes stream;
        for (size_t i = 0; i < count; ++i) {
            plains.push_back(record_plain(count, i));
            put_bytes(&stream, seal(&keys.server_write, kAppData, plains.back()));
        }
        give_input(*client, stream);
        size_t left = std::accumulate(plains.begin(), plains.end(), size_t{0},
                                      [](size_t n, const bytes& p) { return n + p.size(); });
        for (size_t i = 0; i < count; ++i) {
            bytes got;
            ASSERT_EQ(read_client(&got), 1) << count << "/" << i << " " << error_text(*client);
            ASSERT_EQ(got, plains[i]) << count << "/" << i;
            left -= got.size();
            EXPECT_EQ(static_cast<size_t>(gmtls::SSL_pending(client->ssl)), left);
        }
        EXPECT_EQ(gmtls::SSL_has_pending(client->ssl), 0) << count;
        bytes none;
        EXPECT_EQ(read_client(&none), 0);
        EXPECT_EQ(client->last_kind, SSL_ERROR_WANT_READ);
        EXPECT_EQ(gmtls::SSL_has_pending(client->ssl), 0);
    }
}

// Reads smaller than a record, and larger, across a batch: each gives at most
// what it asked for, and together they give the stream.
TEST_F(Connected, SmallReadsAcrossABatchKeepTheRest) {
    bytes stream, expect;
    for (size_t i = 0; i < 9; ++i) {
        bytes plain = record_plain(9, i);
        put_bytes(&expect, plain);
        put_bytes(&stream, seal(&keys.server_write, kAppData, plain));
    }
    give_input(*client, stream);
    const size_t sizes[] = {1, 7, 100, 16385, 3, 16};
    bytes all;
    for (size_t i = 0; all.size() < expect.size(); ++i) {
        const size_t asked = sizes[i % std::size(sizes)];
        bytes got;
        ASSERT_EQ(read_client(&got, asked), 1) << i << " " << error_text(*client);
        ASSERT_GE(got.size(), 1u);
        ASSERT_LE(got.size(), asked);
        put_bytes(&all, got);
        EXPECT_EQ(static_cast<size_t>(gmtls::SSL_pending(client->ssl)), expect.size() - all.size());
    }
    EXPECT_EQ(all, expect);
}

// A whole record read ahead behind application data is announced: no socket
// wait would.
TEST_F(Connected, WholeRecordReadAheadIsAnnounced) {
    bytes plain = random_bytes(1000);
    bytes stream = seal(&keys.server_write, kAppData, plain);
    put_bytes(&stream, seal(&keys.server_write, kAlert, {1, SSL_AD_CLOSE_NOTIFY}));
    give_input(*client, stream);
    bytes got;
    ASSERT_EQ(read_client(&got), 1) << error_text(*client);
    EXPECT_EQ(got, plain);
    EXPECT_EQ(gmtls::SSL_pending(client->ssl), 0);
    EXPECT_EQ(gmtls::SSL_has_whole_record(client->ssl), 1);
    EXPECT_EQ(read_client(&got), 0);
    EXPECT_EQ(client->last_kind, SSL_ERROR_ZERO_RETURN);
}

// The start of a record still arriving is in hand but not announced, and the
// record opens once the rest comes.
TEST_F(Connected, RecordStillArrivingIsNotAnnounced) {
    bytes plain = random_bytes(1000);
    bytes stream = seal(&keys.server_write, kAppData, plain);
    bytes next = seal(&keys.server_write, kAppData, plain);
    stream.insert(stream.end(), next.begin(), next.begin() + 40);
    give_input(*client, stream);
    bytes got;
    ASSERT_EQ(read_client(&got), 1) << error_text(*client);
    EXPECT_EQ(gmtls::SSL_has_whole_record(client->ssl), 0);
    EXPECT_EQ(gmtls::SSL_has_pending(client->ssl), 1);
    give_input(*client, bytes(next.begin() + 40, next.end()));
    ASSERT_EQ(read_client(&got), 1) << error_text(*client);
    EXPECT_EQ(got, plain);
}

enum class fault { mac, padding };

struct bad_case {
    size_t count;
    size_t bad_at;
    fault kind;
};

std::string case_name(const testing::TestParamInfo<bad_case>& info) {
    const bad_case& c = info.param;
    return std::string(c.kind == fault::mac ? "Mac" : "Padding") + std::to_string(c.bad_at) + "Of" +
           std::to_string(c.count);
}

std::vector<bad_case> bad_cases() {
    std::vector<bad_case> cases;
    for (size_t count : {1, 2, 3, 4, 5, 8, 9, 16})
        for (size_t at = 0; at < count; ++at)
            for (fault kind : {fault::mac, fault::padding})
                cases.push_back({count, at, kind});
    return cases;
}

struct BadRecordInABatch : Connected, testing::WithParamInterface<bad_case> {
    // A record whose MAC or padding fails, sealed under the next number.
    bytes bad_record(size_t count, size_t i, fault kind) {
        bytes plain = record_plain(count, i);
        if (kind == fault::padding) {
            // A MAC over the plaintext, then padding whose bytes disagree.
            const size_t pad_len = 16 - (plain.size() + 32) % 16;
            bytes padding(pad_len, static_cast<uint8_t>(pad_len - 1));
            padding[0] ^= 0x01;
            if (pad_len == 1)
                padding[0] = 0x02;
            return seal_with_padding(&keys.server_write, kAppData, plain, padding);
        }
        bytes rec = seal(&keys.server_write, kAppData, plain);
        // The byte before the MAC's first in the ciphertext flips that MAC byte.
        rec[gmtls::kRecordHeaderLen + plain.size()] ^= 0x01;
        return rec;
    }
    // What the client sent, opened: the alert and its record's header.
    bytes alert_sent() {
        auto recs = split_records(take_output(*client));
        if (recs.size() != 1)
            return {};
        direction d = keys.client_write;
        bytes alert;
        if (!open(&d, recs[0], &alert))
            return {};
        bytes seen{recs[0].type, static_cast<uint8_t>(recs[0].version >> 8),
                   static_cast<uint8_t>(recs[0].version)};
        put_bytes(&seen, alert);
        return seen;
    }
};

// The records before the bad one are handed on, the bad one fails as it does
// alone (bad_record_mac, under the client's first unused number), and none
// behind it is given out.
TEST_P(BadRecordInABatch, EndsTheStreamThere) {
    const bad_case c = GetParam();
    std::vector<bytes> plains;
    bytes stream;
    for (size_t i = 0; i < c.count; ++i) {
        if (i == c.bad_at) {
            put_bytes(&stream, bad_record(c.count, i, c.kind));
            plains.emplace_back();
            continue;
        }
        plains.push_back(record_plain(c.count, i));
        put_bytes(&stream, seal(&keys.server_write, kAppData, plains.back()));
    }
    give_input(*client, stream);
    for (size_t i = 0; i < c.bad_at; ++i) {
        bytes got;
        ASSERT_EQ(read_client(&got), 1) << i << " " << error_text(*client);
        ASSERT_EQ(got, plains[i]) << i;
    }
    bytes got;
    EXPECT_EQ(read_client(&got), 0);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(client->last_kind, SSL_ERROR_SSL);
    EXPECT_TRUE(has_reason(*client, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC));
    const bytes expect_alert{kAlert, 0x01, 0x01, 2, SSL_AD_BAD_RECORD_MAC};
    EXPECT_EQ(alert_sent(), expect_alert);
    EXPECT_EQ(gmtls::SSL_pending(client->ssl), 0);
    EXPECT_EQ(read_client(&got), 0);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(take_output(*client).empty());
}

INSTANTIATE_TEST_SUITE_P(Positions, BadRecordInABatch, testing::ValuesIn(bad_cases()), case_name);

}  // namespace
