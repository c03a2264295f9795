// The 82-byte marked ClientHello in every form, as the socket carries it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/clock_double.h"
#include "test_gateway/client_helpers.h"
#include "vpn_conn.h"
#include "vpn_spa.h"

namespace {

// Lays out the message from offset 0: record type, version, length 0x004d (77, so 5 + 77 = 82
// bytes), handshake type 1 with length 0x000049 (73 = 77 - 4), the version again, the time at
// offsets 11 to 14, the bytes 1 to 28, then the marker at 44 to 75 behind its length byte 0x20.
// The marker must be exactly 32 bytes long, because these lengths are constants.
std::string expected_hello(bool gm, const std::string& marker, uint32_t now) {
    std::string v = gm ? std::string("\x01\x01", 2) : std::string("\x03\x03", 2);
    // Literals holding zero bytes need the explicit length; read as C strings they would end at
    // the first zero.
    std::string h = "\x16" + v + std::string("\x00\x4d\x01\x00\x00\x49", 6) + v;
    // High byte first: 0x66112233 goes out as 66 11 22 33.
    for (int i = 3; i >= 0; --i) h.push_back(static_cast<char>(now >> (8 * i)));
    for (int k = 1; k <= 28; ++k) h.push_back(static_cast<char>(k));
    h += "\x20" + marker;
    h += gm ? std::string("\x00\x02\xe0\x13\x01\x00", 6) : std::string("\x00\x02\x00\x04\x01\x00", 6);
    return h;
}

// Sends through one end of a socket pair and gives what came out of the other.
struct wire {
    wire() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        sess = test_gateway::session_for(443);
        sess->sock = fds[0];
    }
    ~wire() {
        close(fds[0]);
        close(fds[1]);
    }
    // Reads until 50 ms pass with nothing new. The sending end is still open, so no end of stream
    // comes and the timeout is what normally ends the loop. A hello that was held back shows as an
    // empty string.
    std::string received() {
        std::string out;
        char buf[256];
        pollfd pfd{fds[1], POLLIN, 0};
        while (poll(&pfd, 1, 50) > 0) {
            ssize_t n = recv(fds[1], buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    int fds[2];
    std::unique_ptr<vpn_session> sess;
};

// The SPA store lasts the process: each test starts without a session.
class MarkedHello : public ::testing::Test {
protected:
    void SetUp() override { dovev_clear_spa_info(); }
};

// Without a session, spa_only 1 or 2 holds the hello back, yet the call still returns 0, so only
// the socket shows whether anything was sent.
TEST_F(MarkedHello, WithoutSpaSession) {
    dovev_set_host_info("10.0.0.1", 443);
    const struct {
        int gm;
        int spa_only;
        bool sent;
    } cases[] = {{0, 0, true}, {1, 0, true}, {0, 1, false}, {1, 1, false}, {0, 2, false}};
    for (const auto& c : cases) {
        wire w;
        uint32_t before = static_cast<uint32_t>(time(nullptr));
        EXPECT_EQ(send_specific_client_hello(w.sess.get(), c.gm, c.spa_only), 0);
        std::string got = w.received();
        if (!c.sent) {
            EXPECT_TRUE(got.empty()) << c.gm << "/" << c.spa_only;
            continue;
        }
        ASSERT_EQ(got.size(), 82u);
        // The expected bytes are built from the time found in the hello, so a second ticking over
        // after before was taken can't break the comparison. The casts to uint8_t keep bytes of
        // 0x80 and above from being sign-extended.
        uint32_t now = static_cast<uint8_t>(got[11]) << 24 | static_cast<uint8_t>(got[12]) << 16 |
                       static_cast<uint8_t>(got[13]) << 8 | static_cast<uint8_t>(got[14]);
        EXPECT_GE(now, before);
        EXPECT_EQ(got, expected_hello(c.gm == 1, std::string(32, '\xff'), now));
    }
}

TEST_F(MarkedHello, CarriesTheClocksTime) {
    dovev_set_host_info("10.0.0.1", 443);
    clock_double clock;
    // With the wall clock set, the time bytes can be compared with a constant instead of being
    // read back from the hello.
    clock.wall_at(0x66112233);
    wire w;
    EXPECT_EQ(send_specific_client_hello(w.sess.get(), 1, 0), 0);
    EXPECT_EQ(w.received(), expected_hello(true, std::string(32, '\xff'), 0x66112233));
}

TEST_F(MarkedHello, WithSpaSessionCarriesTheEncryptedSession) {
    set_spa_session("10.0.0.1", 443, 1, 0x0102, 0x11223344, 0x5566778899AABBCCull, "hello-key");
    dovev_set_host_info("10.0.0.1", 443);
    uint8_t enc[16];
    ASSERT_EQ(dovev_get_spa_sess_encrypt(enc, sizeof enc), 0);
    // Byte 15 of the marker tells the modes apart: 0xfe for spa_only 1, 0xfd for 0 and 2. So 2
    // acts like 1 while there is no session, and like 0 once there is one.
    const struct {
        int gm;
        int spa_only;
        char kind;
    } cases[] = {{0, 0, '\xfd'}, {0, 1, '\xfe'}, {1, 0, '\xfd'}, {1, 1, '\xfe'}, {0, 2, '\xfd'}};
    for (const auto& c : cases) {
        wire w;
        EXPECT_EQ(send_specific_client_hello(w.sess.get(), c.gm, c.spa_only), 0);
        std::string got = w.received();
        ASSERT_EQ(got.size(), 82u);
        uint32_t now = static_cast<uint8_t>(got[11]) << 24 | static_cast<uint8_t>(got[12]) << 16 |
                       static_cast<uint8_t>(got[13]) << 8 | static_cast<uint8_t>(got[14]);
        std::string marker = std::string(15, '\xff') + c.kind +
                             std::string(reinterpret_cast<char*>(enc), 16);
        EXPECT_EQ(got, expected_hello(c.gm == 1, marker, now)) << c.gm << "/" << c.spa_only;
    }
    // Stored under an address text, not found under the host name.
    dovev_set_host_info("gateway.example", 443);
    wire w;
    EXPECT_EQ(send_specific_client_hello(w.sess.get(), 0, 0), 0);
    // The marker starts at 44: 11 bytes of headers and versions, 4 of time, 28 of filler and 1
    // length byte.
    EXPECT_EQ(w.received().substr(44, 32), std::string(32, '\xff'));
}

TEST_F(MarkedHello, TheSessionComesOnlyThroughTheSlotTheStoreFills) {
    EXPECT_EQ(g_marked_hello_spa_session, dovev_get_spa_sess_encrypt) << "filled at start";
    set_spa_session("10.0.0.1", 443, 1, 0x0102, 0x11223344, 0x5566778899AABBCCull, "hello-key");
    dovev_set_host_info("10.0.0.1", 443);
    uint8_t enc[16];
    ASSERT_EQ(dovev_get_spa_sess_encrypt(enc, sizeof enc), 0);
    const std::string with_session =
        std::string(15, '\xff') + '\xfd' + std::string(reinterpret_cast<char*>(enc), 16);
    const struct {
        const char* name;
        marked_hello_spa_source source;
        int spa_only;
        std::string marker;  // empty: nothing is sent
    } cases[] = {
        {"the store", dovev_get_spa_sess_encrypt, 0, with_session},
        {"no store", nullptr, 0, std::string(32, '\xff')},
        {"no store, SPA only", nullptr, 1, ""},
    };
    const marked_hello_spa_source saved = g_marked_hello_spa_session;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_marked_hello_spa_session = c.source;
        wire w;
        EXPECT_EQ(send_specific_client_hello(w.sess.get(), 0, c.spa_only), 0);
        // Put back right after the call and before the assertions, since a failed ASSERT returns
        // from the test and would leave the replaced source in place for later tests.
        g_marked_hello_spa_session = saved;
        std::string got = w.received();
        if (c.marker.empty()) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 82u);
        EXPECT_EQ(got.substr(44, 32), c.marker);
    }
}

TEST_F(MarkedHello, FailuresAndTheStopFlag) {
    dovev_set_host_info("10.0.0.1", 443);
    {
        wire w;
        close(w.fds[1]);
        // Keeps the destructor from closing the same number a second time, when it might already
        // belong to another descriptor.
        w.fds[1] = -1;
        EXPECT_EQ(send_specific_client_hello(w.sess.get(), 0, 0), 15);
        EXPECT_EQ(w.sess->error, 0);
    }
    wire w;
    w.sess->manually_stop = 1;
    // The stop flag changes the result, not the sending: 41 is both returned and stored in the
    // session. The failed send above returns 15 but leaves error at 0.
    EXPECT_EQ(send_specific_client_hello(w.sess.get(), 0, 0), 41);
    EXPECT_EQ(w.sess->error, 41);
    EXPECT_EQ(w.received().size(), 82u);  // sent all the same
}

}  // namespace
