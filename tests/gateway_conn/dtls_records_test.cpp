// DTLS 1.0 records sealed and opened beside libssl: every record ours is one
// libssl opens and the other way, on both sides, both key sizes, both MAC
// orders; what DTLS drops is dropped; without the combined cipher libssl
// keeps the records.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "dtls_records.h"
#include "test_gateway/dtls_pair.h"
#include "test_util.h"
#include "tls_conn.h"
#include "wire_io.h"

namespace {

constexpr size_t kDatagramMax = 65536;

// A pair of ends under the test's root, shaken hands with.
struct dtls_pair : test_gateway::dtls_pair {
    bool make(const char* suite, bool encrypt_then_mac) {
        return test_gateway::dtls_pair::make(tervox_test::root() + "/dtls_pki", suite, encrypt_then_mac);
    }
    bool start(const char* suite, bool encrypt_then_mac) { return make(suite, encrypt_then_mac) && shake(); }
};

struct records_free {
    void operator()(dtls_records* r) const { dtls_records_free(r); }
};
using RecordsPtr = std::unique_ptr<dtls_records, records_free>;

std::string payload(size_t len, uint8_t salt) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i * 7 + salt);
    return s;
}

std::string seal(dtls_records* r, const std::string& data, uint8_t type = kDtlsApplicationData) {
    std::string out(data.size() + kDtlsRecordOverhead, '\0');
    size_t n = dtls_records_seal(r, type, data.data(), data.size(), reinterpret_cast<uint8_t*>(out.data()),
                                 out.size());
    out.resize(n);
    return out;
}

// The next datagram on `fd`, waiting a little for it.
std::string next_datagram(int fd) {
    std::string buf(kDatagramMax, '\0');
    for (int i = 0; i < 2000; ++i) {
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n >= 0) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        usleep(100);
    }
    return "";
}

// The data libssl reads next, waiting a little for it.
std::string libssl_read(SSL* ssl) {
    std::string buf(kDatagramMax, '\0');
    for (int i = 0; i < 2000; ++i) {
        size_t got = 0;
        ERR_clear_error();
        if (SSL_read_ex(ssl, buf.data(), buf.size(), &got) == 1) {
            buf.resize(got);
            return buf;
        }
        usleep(100);
    }
    return "<nothing>";
}

struct open_result {
    dtls_record_verdict verdict = dtls_record_verdict::end;
    uint8_t type = 0;
    std::string data;
};

open_result open_one(dtls_records* r, const std::string& datagram) {
    wire_reader in(datagram.data(), datagram.size());
    dtls_opened_record rec;
    open_result res;
    res.verdict = dtls_records_open_next(r, &in, &rec);
    if (res.verdict == dtls_record_verdict::opened) {
        res.type = rec.type;
        res.data.assign(reinterpret_cast<const char*>(rec.data), rec.len);
    }
    return res;
}

struct suite_case {
    const char* name;
    const char* suite;
    bool encrypt_then_mac;
};

const suite_case kSuites[] = {
    {"aes128_mac_then_encrypt", "ECDHE-ECDSA-AES128-SHA", false},
    {"aes256_mac_then_encrypt", "ECDHE-ECDSA-AES256-SHA", false},
    {"aes128_encrypt_then_mac", "ECDHE-ECDSA-AES128-SHA", true},
    {"aes256_encrypt_then_mac", "ECDHE-ECDSA-AES256-SHA", true},
};

// Lengths round the block and MAC sizes, the tunnel's packets, the largest.
const size_t kLengths[] = {0,   1,   11,  12,   15,   16,   17,   31,   32,    33,    63,    64,
                           65,  235, 236, 255,  256,  1023, 1024, 1300, 1399,  1400,  4096,  16383,
                           16384};

class DtlsRecords : public ::testing::TestWithParam<suite_case> {
protected:
    void SetUp() override {
        dtls_records_allow(true);
        ASSERT_TRUE(pair_.start(GetParam().suite, GetParam().encrypt_then_mac));
        ASSERT_EQ(pair_.client_watch.encrypt_then_mac, GetParam().encrypt_then_mac);
        client_.reset(dtls_records_new(pair_.client, pair_.client_watch));
        server_.reset(dtls_records_new(pair_.server, pair_.server_watch));
        ASSERT_NE(client_, nullptr);
        ASSERT_NE(server_, nullptr);
        ASSERT_EQ(dtls_records_stitched(client_.get()), !GetParam().encrypt_then_mac);
    }

    dtls_pair pair_;
    RecordsPtr client_, server_;
};

TEST_P(DtlsRecords, OursSealedLibsslOpensEveryLengthOnBothSides) {
    struct side {
        const char* name;
        dtls_records* ours;
        SSL* theirs;
        int our_fd;
    } sides[] = {{"client seals", client_.get(), pair_.server, pair_.fds[0]},
                 {"server seals", server_.get(), pair_.client, pair_.fds[1]}};
    for (const side& s : sides) {
        for (size_t len : kLengths) {
            SCOPED_TRACE(std::string(s.name) + ", length " + std::to_string(len));
            std::string data = payload(len, static_cast<uint8_t>(len));
            std::string record = seal(s.ours, data);
            ASSERT_FALSE(record.empty());
            // The mark after it shows libssl took the record whole and went on.
            std::string mark = seal(s.ours, "mark");
            ASSERT_EQ(send(s.our_fd, record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
            ASSERT_EQ(send(s.our_fd, mark.data(), mark.size(), 0), static_cast<ssize_t>(mark.size()));
            EXPECT_EQ(libssl_read(s.theirs), data);
            EXPECT_EQ(libssl_read(s.theirs), "mark");
        }
    }
}

TEST_P(DtlsRecords, LibsslSealedOursOpensEveryLengthOnBothSides) {
    struct side {
        const char* name;
        SSL* theirs;
        dtls_records* ours;
        int our_fd;
    } sides[] = {{"server opens", pair_.client, server_.get(), pair_.fds[1]},
                 {"client opens", pair_.server, client_.get(), pair_.fds[0]}};
    for (const side& s : sides) {
        for (size_t len : kLengths) {
            if (len == 0) continue;  // libssl writes no empty record
            SCOPED_TRACE(std::string(s.name) + ", length " + std::to_string(len));
            std::string data = payload(len, static_cast<uint8_t>(len + 1));
            size_t put = 0;
            ASSERT_EQ(SSL_write_ex(s.theirs, data.data(), data.size(), &put), 1);
            std::string datagram = next_datagram(s.our_fd);
            open_result r = open_one(s.ours, datagram);
            ASSERT_EQ(r.verdict, dtls_record_verdict::opened);
            EXPECT_EQ(r.type, kDtlsApplicationData);
            EXPECT_EQ(r.data, data);
        }
    }
}

TEST_P(DtlsRecords, SequenceGoesOnAfterLibsslsLastRecord) {
    // The client's Finished was record 0 of epoch 1.
    std::string first = seal(client_.get(), "one");
    std::string expected_head = {0x17, '\xFE', '\xFF', 0x00, 0x01, 0, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(first.substr(0, 11), expected_head);
    ASSERT_EQ(send(pair_.fds[0], first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    EXPECT_EQ(libssl_read(pair_.server), "one");
    // The server's libssl wrote one more record before ours.
    size_t put = 0;
    ASSERT_EQ(SSL_write_ex(pair_.server, "two", 3, &put), 1);
    std::string second = seal(server_.get(), "three");
    expected_head.back() = 0x02;
    EXPECT_EQ(second.substr(0, 11), expected_head);
    ASSERT_EQ(send(pair_.fds[1], second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
    EXPECT_EQ(libssl_read(pair_.client), "two");
    EXPECT_EQ(libssl_read(pair_.client), "three");
}

// A record of libssl's with one thing changed is dropped; the genuine one
// still opens after it.
TEST_P(DtlsRecords, TamperedRecordsAreDropped) {
    std::string data = payload(100, 3);
    size_t put = 0;
    ASSERT_EQ(SSL_write_ex(pair_.client, data.data(), data.size(), &put), 1);
    std::string genuine = next_datagram(pair_.fds[1]);
    ASSERT_GT(genuine.size(), kDtlsHeaderLen + 48);
    size_t last = genuine.size() - 1;
    struct tamper {
        const char* name;
        size_t at;
        uint8_t flip;
    } cases[] = {
        {"type", 0, 0x01},
        {"version", 2, 0x01},
        {"epoch", 4, 0x01},
        {"sequence", 10, 0x01},
        {"sequence high", 5, 0x80},
        {"explicit IV", kDtlsHeaderLen, 0x01},
        {"data", kDtlsHeaderLen + 20, 0x01},
        {"MAC or its last block", last, 0x01},
        // In the block before the last: the padding bytes, or the MAC.
        {"padding", last - 16, 0x01},
        {"length", 12, 0x10},
    };
    for (const tamper& t : cases) {
        SCOPED_TRACE(t.name);
        std::string bad = genuine;
        bad[t.at] = static_cast<char>(bad[t.at] ^ t.flip);
        EXPECT_NE(open_one(server_.get(), bad).verdict, dtls_record_verdict::opened);
    }
    std::string cut = genuine.substr(0, genuine.size() - 16);
    EXPECT_NE(open_one(server_.get(), cut).verdict, dtls_record_verdict::opened);
    open_result r = open_one(server_.get(), genuine);
    ASSERT_EQ(r.verdict, dtls_record_verdict::opened);
    EXPECT_EQ(r.data, data);
}

TEST_P(DtlsRecords, ReplaysAndRecordsPastTheWindowAreDropped) {
    std::vector<std::string> records;
    for (int i = 0; i < 70; ++i) {
        std::string data = "record " + std::to_string(i);
        size_t put = 0;
        ASSERT_EQ(SSL_write_ex(pair_.client, data.data(), data.size(), &put), 1);
        records.push_back(next_datagram(pair_.fds[1]));
    }
    dtls_records* ours = server_.get();
    // The newest first: the window ends there.
    ASSERT_EQ(open_one(ours, records[69]).verdict, dtls_record_verdict::opened);
    EXPECT_EQ(open_one(ours, records[69]).verdict, dtls_record_verdict::dropped);
    struct late {
        int index;
        dtls_record_verdict verdict;
    } cases[] = {
        {5, dtls_record_verdict::dropped},   // 64 behind: outside the window
        {6, dtls_record_verdict::opened},    // 63 behind: the window's oldest
        {6, dtls_record_verdict::dropped},   // seen already
        {40, dtls_record_verdict::opened},
        {40, dtls_record_verdict::dropped},
        {68, dtls_record_verdict::opened},
    };
    for (const late& c : cases) {
        SCOPED_TRACE("record " + std::to_string(c.index));
        open_result r = open_one(ours, records[c.index]);
        EXPECT_EQ(r.verdict, c.verdict);
        if (r.verdict == dtls_record_verdict::opened) {
            EXPECT_EQ(r.data, "record " + std::to_string(c.index));
        }
    }
}

TEST_P(DtlsRecords, SeveralRecordsInOneDatagramOpenInOrder) {
    std::string datagram = seal(server_.get(), "first") + seal(server_.get(), "second") +
                           seal(server_.get(), std::string("\x01\x00", 2), kDtlsAlert);
    wire_reader in(datagram.data(), datagram.size());
    std::vector<std::string> seen;
    dtls_opened_record rec;
    while (dtls_records_open_next(client_.get(), &in, &rec) == dtls_record_verdict::opened)
        seen.push_back(std::to_string(rec.type) + ":" + std::string(reinterpret_cast<const char*>(rec.data), rec.len));
    EXPECT_EQ(seen, (std::vector<std::string>{"23:first", "23:second", std::string("21:\x01\x00", 5)}));
}

INSTANTIATE_TEST_SUITE_P(Suites, DtlsRecords, ::testing::ValuesIn(kSuites),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DtlsRecordsSetUp, OtherSuitesAndNoCombinedCipherStayWithLibssl) {
    struct setup_case {
        const char* name;
        const char* suite;
        bool allowed;
    } cases[] = {
        {"triple DES", "ECDHE-ECDSA-DES-CBC3-SHA", true},
        {"no combined cipher", "ECDHE-ECDSA-AES128-SHA", false},
    };
    for (const setup_case& c : cases) {
        SCOPED_TRACE(c.name);
        dtls_records_allow(c.allowed);
        dtls_pair pair;
        if (!pair.start(c.suite, false)) continue;  // a suite DTLS 1.0 does not take
        RecordsPtr r(dtls_records_new(pair.client, pair.client_watch));
        EXPECT_EQ(r, nullptr);
    }
    dtls_records_allow(true);
}

// The speed tunnel's DTLS connection against a libssl server: what the
// server receives has the same headers and lengths whether the records are
// ours or libssl's; its answer reads back; the close reaches it.
TEST(DtlsRecordsBackend, RecordsOnTheWireAreTheSameWithOrWithoutTheCombinedCipher) {
    struct run_result {
        std::vector<std::string> heads;  // header and length of each datagram
        std::vector<std::string> data;   // what the server read
        std::string reply;
        bool closed = false;
    };
    auto run = [](bool allowed, bool encrypt_then_mac) {
        run_result res;
        dtls_records_allow(allowed);
        dtls_pair pair;
        if (!pair.make("ECDHE-ECDSA-AES128-SHA", encrypt_then_mac)) return res;
        // The server's libssl end alone; the client is the connection under test.
        std::thread server([&] {
            for (int i = 0; i < 20000 && SSL_do_handshake(pair.server) != 1; ++i) usleep(200);
        });
        sockaddr_storage local{};
        socklen_t local_len = sizeof local;
        getsockname(pair.fds[0], reinterpret_cast<sockaddr*>(&local), &local_len);
        tls_client_options opts;
        opts.dtls_mtu = 1300;
        opts.dtls_peer = reinterpret_cast<const sockaddr*>(&local);
        tls_context_failure why;
        tls_context* ctx = tls_context_new(tls_flavour::dtls, opts, &why);
        tls_conn* conn = ctx != nullptr ? tls_conn_new(ctx, pair.fds[0], opts) : nullptr;
        tls_wait wait;
        wait.timeout_ms = 5000;
        bool shaken = conn != nullptr && tls_conn_handshake(conn, wait) == tls_status::ok;
        server.join();
        if (shaken) {
            for (size_t len : {size_t{1}, size_t{100}, size_t{1400}}) {
                std::string data = payload(len, 9);
                size_t put = 0;
                if (tls_conn_write(conn, data.data(), data.size(), &put, wait) != tls_status::ok) break;
                std::string datagram(kDatagramMax, '\0');
                for (int i = 0; i < 2000; ++i) {
                    ssize_t n = recv(pair.fds[1], datagram.data(), datagram.size(), MSG_PEEK | MSG_DONTWAIT);
                    if (n >= 0) {
                        datagram.resize(static_cast<size_t>(n));
                        break;
                    }
                    usleep(100);
                }
                res.heads.push_back(datagram.substr(0, kDtlsHeaderLen) + "/" + std::to_string(datagram.size()));
                res.data.push_back(libssl_read(pair.server));
            }
            size_t put = 0;
            SSL_write_ex(pair.server, "reply", 5, &put);
            char reply[64];
            size_t got = 0;
            if (tls_conn_read(conn, reply, sizeof reply, &got, wait) == tls_status::ok) res.reply.assign(reply, got);
            tls_conn_shutdown(conn);
            char rest[16];
            for (int i = 0; i < 2000 && !res.closed; ++i) {
                ERR_clear_error();
                int n = SSL_read(pair.server, rest, sizeof rest);
                res.closed = n <= 0 && SSL_get_error(pair.server, n) == SSL_ERROR_ZERO_RETURN;
                usleep(100);
            }
        }
        tls_conn_free(conn);
        tls_context_free(ctx);
        return res;
    };
    for (bool etm : {false, true}) {
        SCOPED_TRACE(etm ? "encrypt-then-MAC" : "MAC-then-encrypt");
        run_result ours = run(true, etm);
        run_result libssl = run(false, etm);
        dtls_records_allow(true);
        ASSERT_EQ(ours.heads.size(), 3u);
        EXPECT_EQ(ours.heads, libssl.heads);
        EXPECT_EQ(ours.data, libssl.data);
        EXPECT_EQ(ours.data, (std::vector<std::string>{payload(1, 9), payload(100, 9), payload(1400, 9)}));
        EXPECT_EQ(ours.reply, "reply");
        EXPECT_EQ(libssl.reply, "reply");
        EXPECT_TRUE(ours.closed);
        EXPECT_TRUE(libssl.closed);
    }
}

}  // namespace
