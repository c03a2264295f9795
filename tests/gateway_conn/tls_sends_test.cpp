// The standard TLS connection's sends under load: a reader and writers at
// once, a peer that stops reading, a socket that fails, records a read makes,
// and the close, against the test gateway and a libssl server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_gateway/gateway.h"
#include "test_gateway/pki.h"
#include "test_util.h"
#include "tls_conn.h"
#include "vpn_conn.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Bytes of stream `tag` from offset `at` on: each 8-byte cell names its tag
// and its offset, so a lost, doubled or moved piece shows where it went.
std::string pattern(char tag, size_t at, size_t len) {
    std::string out;
    out.reserve(len + 8);
    for (size_t cell = at / 8 * 8; out.size() < len + (at - at / 8 * 8); cell += 8) {
        char b[9];
        snprintf(b, sizeof b, "%c%07zx", tag, (cell / 8) & 0xFFFFFFF);
        out.append(b, 8);
    }
    return out.substr(at % 8, len);
}

// One connection of ours to 127.0.0.1:port, handshaken, with the socket's
// send buffer set first when `sndbuf` is not 0.
struct client {
    tls_context* ctx = nullptr;
    tls_conn* conn = nullptr;
    int fd = -1;
    ~client() {
        tls_conn_free(conn);
        tls_context_free(ctx);
        if (fd >= 0) close(fd);
    }
};

std::unique_ptr<client> connect_client(uint16_t port, int sndbuf = 0) {
    auto c = std::make_unique<client>();
    tls_client_options opts;
    tls_context_failure why;
    c->ctx = tls_context_new(tls_flavour::standard, opts, &why);
    c->fd = socket(AF_INET, SOCK_STREAM, 0);
    if (c->ctx == nullptr || c->fd < 0) return nullptr;
    if (sndbuf != 0) setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    c->conn = tls_conn_new(c->ctx, c->fd, opts);
    if (c->conn == nullptr) return nullptr;
    tls_wait wait;
    wait.timeout_ms = 10000;
    if (tls_conn_handshake(c->conn, wait) != tls_status::ok) return nullptr;
    return c;
}

// A TLS server of the system's libssl for one connection, on a loopback port
// the kernel picks: `serve` runs with the handshaken SSL on a blocking socket
// whose receive buffer is `rcvbuf` (0: the kernel's).
class loopback_peer {
public:
    loopback_peer(const test_gateway::pki_files& pki, std::function<void(SSL*)> serve, int rcvbuf = 0)
        : serve_(std::move(serve)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, pki.server_cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, pki.server_key.c_str(), SSL_FILETYPE_PEM);
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Inherited by the accepted socket, so the window stays small from the start.
        if (rcvbuf != 0) setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(listen_fd_, 1) == 0 &&
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~loopback_peer() {
        thread_.join();
        close(listen_fd_);
        SSL_CTX_free(ctx_);
    }
    uint16_t port() const { return port_; }

private:
    void run() {
        pollfd pfd{listen_fd_, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1) return;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) serve_(ssl);
        SSL_free(ssl);
        close(fd);
    }

    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::function<void(SSL*)> serve_;
    std::thread thread_;
};

class TlsSends : public ::testing::Test {
protected:
    void SetUp() override {
        openssl_init();
        pki_ = test_gateway::make_pki(tervox_test::root() + "/pki");
    }
    test_gateway::pki_files pki_;
};

// Two writers of large writes and one reader on one connection against the
// echoing gateway, with a small send buffer so most writes leave in many
// sends: each writer's stream comes back whole, in order, once.
TEST_F(TlsSends, LargeWritesOfTwoWritersComeBackWholeBesideTheReader) {
    constexpr int kWrites = 24;
    constexpr size_t kWriteLen = 200 * 1024 + 13;  // cuts records mid-cell
    test_gateway::scenario sc;
    sc.pki = pki_;
    sc.echo = true;
    test_gateway::gateway gw(sc);
    ASSERT_TRUE(gw.start());
    auto c = connect_client(gw.tcp_port(), 16384);
    ASSERT_NE(c, nullptr);

    std::atomic<int> failed_writes{0};
    auto writer = [&](char tag) {
        for (int i = 0; i < kWrites; ++i) {
            std::string m = pattern(tag, i * kWriteLen, kWriteLen);
            size_t put = 0;
            tls_wait wait;
            wait.timeout_ms = 20000;
            if (tls_conn_write(c->conn, m.data(), m.size(), &put, wait) != tls_status::ok ||
                put != m.size())
                ++failed_writes;
        }
    };
    std::string echoed;
    const size_t total = 2 * kWrites * kWriteLen;
    std::thread reader([&] {
        std::vector<char> buf(65536);
        while (echoed.size() < total) {
            size_t got = 0;
            tls_wait wait;
            wait.timeout_ms = 20000;
            if (tls_conn_read(c->conn, buf.data(), buf.size(), &got, wait) != tls_status::ok) break;
            echoed.append(buf.data(), got);
        }
    });
    std::thread a(writer, 'A'), b(writer, 'B');
    a.join();
    b.join();
    reader.join();
    EXPECT_EQ(failed_writes.load(), 0);
    ASSERT_EQ(echoed.size(), total);
    // Whole writes of either writer, one after the other, each writer's in order.
    std::map<char, size_t> next = {{'A', 0}, {'B', 0}};
    for (size_t at = 0; at < echoed.size(); at += kWriteLen) {
        std::string got = echoed.substr(at, kWriteLen);
        char tag = got == pattern('A', next['A'], kWriteLen) ? 'A' : 'B';
        ASSERT_TRUE(got == pattern(tag, next[tag], kWriteLen))
            << "the bytes at " << at << " are neither writer's next write";
        next[tag] += kWriteLen;
    }
    EXPECT_EQ(next['A'], kWrites * kWriteLen);
    EXPECT_EQ(next['B'], kWrites * kWriteLen);
}

// The peer asks for a key update after each stretch it reads: our reply,
// made by our reader while the writer's records go, must leave between whole
// records and before any record under the new key.
TEST_F(TlsSends, RecordsAReadMakesLeaveInOrderWithAWritersRecords) {
    constexpr size_t kStreamLen = 6 * 1024 * 1024;
    constexpr size_t kStretch = 256 * 1024;
    constexpr size_t kWriteLen = 512 * 1024;
    std::atomic<bool> stream_ok{false};
    std::atomic<int> updates_sent{0};
    loopback_peer peer(pki_, [&](SSL* ssl) {
        size_t at = 0;
        std::vector<char> buf(65536);
        while (at < kStreamLen) {
            size_t want = std::min(buf.size(), kStreamLen - at);
            size_t got = 0;
            if (SSL_read_ex(ssl, buf.data(), want, &got) != 1) return;
            if (std::string(buf.data(), got) != pattern('W', at, got)) return;
            size_t before = at / kStretch;
            at += got;
            if (at / kStretch != before && at < kStreamLen) {
                if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return;
                char note[16];
                snprintf(note, sizeof note, "u%06d", updates_sent.load());
                if (SSL_write(ssl, note, 7) != 7) return;
                ++updates_sent;
            }
        }
        stream_ok.store(true);
        SSL_write(ssl, "end", 3);
    });
    auto c = connect_client(peer.port(), 32768);
    ASSERT_NE(c, nullptr);
    std::string notes;
    std::thread reader([&] {
        char buf[256];
        while (notes.find("end") == std::string::npos) {
            size_t got = 0;
            tls_wait wait;
            wait.timeout_ms = 20000;
            if (tls_conn_read(c->conn, buf, sizeof buf, &got, wait) != tls_status::ok) break;
            notes.append(buf, got);
        }
    });
    for (size_t at = 0; at < kStreamLen; at += kWriteLen) {
        std::string m = pattern('W', at, kWriteLen);
        size_t put = 0;
        tls_wait wait;
        wait.timeout_ms = 20000;
        tls_status st = tls_conn_write(c->conn, m.data(), m.size(), &put, wait);
        EXPECT_EQ(st, tls_status::ok) << at;
        EXPECT_EQ(put, m.size());
        if (st != tls_status::ok) break;
    }
    reader.join();
    EXPECT_TRUE(stream_ok.load()) << "the peer read a broken stream";
    std::string want;
    for (int i = 0; i < updates_sent.load(); ++i) {
        char note[16];
        snprintf(note, sizeof note, "u%06d", i);
        want += note;
    }
    EXPECT_EQ(notes, want + "end");
    EXPECT_EQ(updates_sent.load(), static_cast<int>(kStreamLen / kStretch) - 1);
}

// A peer that stops reading: the writer's sends block with the socket full.
class SilentPeer : public TlsSends {
protected:
    void SetUp() override {
        TlsSends::SetUp();
        peer_ = std::make_unique<loopback_peer>(
            pki_,
            [this](SSL*) {
                while (!let_go_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            },
            65536);
        c_ = connect_client(peer_->port(), 65536);
        ASSERT_NE(c_, nullptr);
    }
    void TearDown() override {
        let_go_.store(true);
        c_.reset();
        peer_.reset();
    }
    static constexpr size_t kWriteLen = 8 * 1024 * 1024;
    std::atomic<bool> let_go_{false};
    std::unique_ptr<loopback_peer> peer_;
    std::unique_ptr<client> c_;
};

TEST_F(SilentPeer, AStopDuringABlockedSendEndsTheWriterAndTheReader) {
    uint32_t stop = 0;
    tls_wait wait;
    wait.stop = &stop;
    std::atomic<int> ended{0};
    tls_status write_st = tls_status::ok, read_st = tls_status::ok;
    size_t put = 0;
    std::thread writer([&] {
        std::string m = pattern('S', 0, kWriteLen);
        write_st = tls_conn_write(c_->conn, m.data(), m.size(), &put, wait);
        ++ended;
    });
    std::thread reader([&] {
        char buf[1024];
        size_t got = 0;
        read_st = tls_conn_read(c_->conn, buf, sizeof buf, &got, wait);
        ++ended;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ended.load(), 0) << "the write should block on the full socket";
    auto stopped_at = clock_type::now();
    __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
    writer.join();
    reader.join();
    EXPECT_LT(clock_type::now() - stopped_at, std::chrono::seconds(2));
    EXPECT_EQ(write_st, tls_status::stopped);
    EXPECT_EQ(read_st, tls_status::stopped);
    EXPECT_LT(put, kWriteLen);
}

TEST_F(SilentPeer, TheIdleLimitEndsAWriteThePeerDoesNotTake) {
    std::string m = pattern('I', 0, kWriteLen);
    tls_wait wait;
    wait.timeout_ms = 300;
    size_t put = kWriteLen;
    auto start = clock_type::now();
    tls_error err;
    EXPECT_EQ(tls_conn_write(c_->conn, m.data(), m.size(), &put, wait, &err), tls_status::timed_out);
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(5));
    EXPECT_LT(put, kWriteLen);
}

// A socket that can no longer send: every way of writing reports the
// system's error, and nothing counts as written.
TEST_F(TlsSends, ASendFailureIsASocketErrorForEveryWrite) {
    test_gateway::scenario sc;
    sc.pki = pki_;
    sc.echo = true;
    test_gateway::gateway gw(sc);
    ASSERT_TRUE(gw.start());
    struct write_case {
        const char* name;
        std::function<tls_status(tls_conn*, const std::string&, size_t*, tls_error*)> write;
    };
    const std::vector<write_case> cases = {
        {"one write",
         [](tls_conn* conn, const std::string& m, size_t* put, tls_error* err) {
             return tls_conn_write(conn, m.data(), m.size(), put, tls_wait{}, err);
         }},
        {"a batch",
         [](tls_conn* conn, const std::string& m, size_t* put, tls_error* err) {
             tls_msg msgs[2] = {{m.data(), m.size() / 2}, {m.data() + m.size() / 2, m.size() / 2}};
             *put = 0;
             return tls_conn_write_each(conn, msgs, 2, tls_wait{}, err);
         }},
    };
    for (const write_case& wc : cases) {
        SCOPED_TRACE(wc.name);
        auto c = connect_client(gw.tcp_port());
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(shutdown(c->fd, SHUT_WR), 0);
        std::string m = pattern('F', 0, 10000);
        size_t put = 1;
        tls_error err;
        EXPECT_EQ(wc.write(c->conn, m, &put, &err), tls_status::failed);
        EXPECT_EQ(put, 0u);
        EXPECT_EQ(err.kind, tls_error_kind::syscall);
        EXPECT_EQ(err.sys_errno, EPIPE);
        EXPECT_EQ(err.lib_kind, SSL_ERROR_SYSCALL);
    }
}

// The close: the peer reads the last write whole, then the close_notify.
TEST_F(TlsSends, TheShutdownsCloseNotifyFollowsTheLastWrite) {
    constexpr size_t kLen = 300 * 1024;
    std::string seen;
    std::atomic<int> end_kind{-1};
    loopback_peer peer(pki_, [&](SSL* ssl) {
        std::vector<char> buf(65536);
        size_t got = 0;
        while (SSL_read_ex(ssl, buf.data(), buf.size(), &got) == 1) seen.append(buf.data(), got);
        end_kind.store(SSL_get_error(ssl, 0));
    });
    auto c = connect_client(peer.port());
    ASSERT_NE(c, nullptr);
    std::string m = pattern('C', 0, kLen);
    size_t put = 0;
    ASSERT_EQ(tls_conn_write(c->conn, m.data(), m.size(), &put, tls_wait{}), tls_status::ok);
    tls_conn_shutdown(c->conn);
    auto until = clock_type::now() + std::chrono::seconds(10);
    while (end_kind.load() < 0 && clock_type::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.reset();
    ASSERT_EQ(end_kind.load(), SSL_ERROR_ZERO_RETURN);
    EXPECT_TRUE(seen == m) << seen.size();
}

}  // namespace
