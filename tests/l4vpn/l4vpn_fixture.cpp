/*
 * Drives the layer-4 loop end to end inside one process: loopback sockets play the local client
 * and the backend, while start_l4vpn runs on a thread against a test gateway. The calls have an
 * order: start_gateway builds the frame server, connect_main logs the session in to it, run_inline
 * starts the loop, and wait_ready holds the test until that run's first keepalive arrived. After
 * that, listener_to and connect_through open relayed connections. The session lives in process
 * globals, so SetUp clears them, and TearDown joins the thread before it releases what the loop
 * uses.
 */
#include "l4vpn_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_gateway/client_helpers.h"
#include "test_util.h"
#include "vpn_conn.h"
#include "vpn_spa.h"

namespace l4test {

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. On failure
// port_ stays 0, and the destructor closes a socket that was already made.
backend_listener::backend_listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return;
    port_ = ntohs(sa.sin_port);
}

backend_listener::~backend_listener() {
    if (fd_ >= 0)
        close(fd_);
}

// A timeout and a failed poll both give -1. The accepted descriptor belongs to the caller.
int backend_listener::accept_one(int timeout_ms) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0)
        return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_local(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

uint16_t local_port_of(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

std::string read_exactly(int fd, size_t n, int timeout_ms) {
    std::string out;
    // One deadline covers the whole read, so a peer that trickles single bytes cannot stretch it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            break;
        // Capped at what is still missing, so later bytes stay in the socket: with n = 5 and
        // "hello!" waiting, "!" is left for the next read.
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// Data still waiting gives false at once, even if a close follows it, and one byte of it is
// consumed; read what is expected first.
bool closed_by_peer(int fd, int timeout_ms) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

size_t listener_count() {
    std::vector<l4vpn_bind_entry*> held = l4vpn_listeners_hold();
    size_t n = held.size();
    l4vpn_listeners_release(held);
    return n;
}

::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    // When one string is a prefix of the other, the loop stops at the shorter length: "abc"
    // against "abcd" reports 3.
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at " << at;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested before the clock, so it runs at least once even with a zero timeout.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

frame_script silent_script() {
    frame_script silent;
    silent.answer_keepalive = false;
    silent.answer_info = false;
    return silent;
}

// Swapping hands this object's old descriptors to `o`, whose destructor closes them. The move
// constructor starts from -1, so its source is left empty and nothing is closed twice.
local_connection& local_connection::operator=(local_connection&& o) noexcept {
    std::swap(client, o.client);
    std::swap(server, o.server);
    std::swap(cli_port, o.cli_port);
    return *this;
}

local_connection::~local_connection() {
    close_client();
    close_server();
}

void local_connection::close_client() {
    if (client >= 0)
        close(client);
    // Resetting to -1 makes a second close, such as the destructor's, do nothing; otherwise it
    // could hit a descriptor number reused since.
    client = -1;
}

void local_connection::close_server() {
    if (server >= 0)
        close(server);
    server = -1;
}

local_connection L4vpnTest::connect_through(backend_listener& backend) {
    local_connection c;
    // Counted before the client connects, so ready frames of earlier connections don't satisfy the
    // wait below: with two seen already, it waits for a third.
    size_t ready = fs_->frames_of(L4VPN_BACKEND_READY, true).size();
    uint16_t local = listener_to("127.0.0.1", backend.port());
    int client = connect_local(local);
    int server = client >= 0 ? backend.accept_one() : -1;
    c.client = client;
    c.server = server;
    if (client < 0 || server < 0 || !fs_->wait_for([&](const frame_server& fs) {
            return fs.frames_of(L4VPN_BACKEND_READY, true).size() > ready;
        })) {
        // A client of -1 is the failure signal. An accepted server side stays in `c` and is closed
        // along with it.
        c.close_client();
        return c;
    }
    c.cli_port = local_port_of(client);
    return c;
}

void L4vpnTest::SetUp() {
    openssl_init();
    pki_ = test_gateway::make_pki(tervox_test::root() + "/pki");
    g_current_ssl_proto = 0;
    memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
    memset(&current_session, 0, sizeof current_session);
    dovev_clear_spa_info();
    l4vpn_keepalive = 60;
}

void L4vpnTest::TearDown() {
    // The loop's thread uses the session and the gateway, so it is joined before either goes;
    // destroying a joinable std::thread would also terminate the process.
    if (runner_.joinable())
        finish();
    // Listeners outlive a run, so ending the loop is not enough to close them.
    l4vpn_listen_cleanup();
    vpn_conn_release(&sess());
    gw_.reset();
    fs_.reset();
}

void L4vpnTest::start_gateway(frame_script script, scripted_reply reply) {
    fs_ = std::make_shared<frame_server>(std::move(script));
    scenario sc;
    sc.pki = pki_;
    sc.routes.push_back(fs_->tunnel_route(std::move(reply)));
    gw_ = std::make_unique<gateway>(sc);
    ASSERT_TRUE(gw_->start());
}

void L4vpnTest::connect_main(uint32_t flags) {
    // Gives up what an earlier connection holds before the copy below overwrites the record; a
    // test may connect more than once.
    vpn_conn_release(&sess());
    auto s = test_gateway::session_for(gw_->tcp_port());
    memcpy(&sess(), s.get(), sizeof(vpn_session));
    snprintf(sess().cookie, sizeof sess().cookie, "%s", kCookie);
    snprintf(sess().clientid, sizeof sess().clientid, "%s", kClientId);
    sess().flags = flags;
    ASSERT_EQ(ssl_connect_try_all_methods(&sess()), 0);
    // The logged-in copy the session thread takes before its tunnel: the
    // tunnel service's copies come from it, not from the record a running
    // loop writes to.
    memcpy(&current_session, &sess(), sizeof current_session);
}

void L4vpnTest::run_inline() {
    ASSERT_FALSE(runner_.joinable());
    done_ = false;
    result_ = -1;
    connected_ = 0;
    // Taken before the thread starts. Counted later, it could include this run's first keepalive,
    // and wait_ready would then wait for one more.
    size_t keepalives = sent(L4VPN_KEEPALIVE).size();
    runner_ = std::thread([this] {
        result_ = start_l4vpn(&g_l3vpn_data, &connected_, 1);
        done_ = true;
    });
    // Ready once this run's first keepalive went out (after the token request).
    ready_after_ = keepalives;
}

bool L4vpnTest::wait_ready() {
    return fs_->wait_for([&](const frame_server& fs) {
        return fs.frames_of(L4VPN_KEEPALIVE, false).size() > ready_after_;
    });
}

bool L4vpnTest::wait_done(std::chrono::milliseconds timeout) {
    return eventually([&] { return run_done(); }, timeout);
}

int L4vpnTest::finish() {
    if (!runner_.joinable())
        return result_;
    // The flag goes up before the shutdown, so a loop woken by the dead socket already finds the
    // stop request.
    vpn_session_request_stop(&sess());
    // Shutdown wakes a loop waiting on the socket but leaves the descriptor open, since the loop
    // may still be using it.
    if (sess().sock > 0)
        shutdown(sess().sock, SHUT_RDWR);
    runner_.join();
    return result_;
}

uint16_t L4vpnTest::listener_to(const char* host, uint16_t port, int flags) {
    uint32_t ip = 0;
    uint16_t local = 0;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // Ports cross the call in network order, and the result is turned back to host order.
    EXPECT_EQ(l4vpn_proxy_create(host, htons(port), &ip, &local, flags), 0);
    EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
    return ntohs(local);
}

}  // namespace l4test
