// The connection's waits end by the one clock: a silent gateway's handshake
// is over once the clock passes its time, however little time went by.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/clock_double.h"
#include "tls_conn.h"
#include "vpn_conn.h"

namespace {

TEST(ClockWaits, ASilentGatewaysHandshakeEndsWhenTheClockPassesItsTime) {
    openssl_init();
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    tls_client_options opts;
    tls_context_failure why;
    tls_context* ctx = tls_context_new(tls_flavour::standard, opts, &why);
    ASSERT_NE(ctx, nullptr);
    tls_conn* conn = tls_conn_new(ctx, fds[0], opts);
    ASSERT_NE(conn, nullptr);

    clock_double clock;
    clock.advance_per_reading_ms(60000);  // a minute passes between two looks
    tls_wait wait;
    wait.timeout_ms = 30000;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tls_conn_handshake(conn, wait), tls_status::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << "the wait went by the system's time, not the clock's";

    tls_conn_free(conn);
    tls_context_free(ctx);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
