// What the layer-4 suites share: a test gateway with its frame server, the
// main session connected to it, an inline run on a thread of the test, local
// backends and clients on loopback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "l4vpn_internal.h"
#include "test_gateway/frame_server.h"
#include "test_util.h"
#include "test_gateway/gateway.h"
#include "test_gateway/pki.h"
#include "vpn_globals.h"
#include "vpn_l4vpn.h"

namespace l4test {

using test_gateway::frame_script;
using test_gateway::frame_seen;
using test_gateway::frame_server;
using test_gateway::gateway;
using test_gateway::scenario;
using test_gateway::scripted_reply;

constexpr char kCookie[] = "QZsession=ab+cd_ef0123";
constexpr char kClientId[] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// A listening socket on 127.0.0.1 that plays a backend behind the gateway.
class backend_listener {
  public:
    backend_listener();
    ~backend_listener();
    backend_listener(const backend_listener&) = delete;
    backend_listener& operator=(const backend_listener&) = delete;
    uint16_t port() const { return port_; }
    // The next connection, or -1 after `timeout_ms`.
    int accept_one(int timeout_ms = 10000);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A blocking connection to 127.0.0.1:port, or -1.
int connect_local(uint16_t port);
// The local port of a connected socket.
uint16_t local_port_of(int fd);
// Exactly `n` bytes, or what came before the peer closed or `timeout_ms` ran out.
std::string read_exactly(int fd, size_t n, int timeout_ms = 10000);
// Whether the peer closes (read gives 0 or an error) within `timeout_ms`.
bool closed_by_peer(int fd, int timeout_ms = 10000);
using tervox_test::send_all;
// The layer-4 listeners open now.
size_t listener_count();

// Equal byte strings, or where they part (without printing them whole).
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want);

// Whether `pred` holds within `timeout`, checked every 10 ms.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// A gateway that answers the start frame and nothing after it.
frame_script silent_script();

// A local client and the backend's side of its connection; both closed with it.
struct local_connection {
    int client = -1;
    int server = -1;
    uint16_t cli_port = 0;  // the client's source port
    local_connection() = default;
    local_connection(local_connection&& o) noexcept { *this = std::move(o); }
    local_connection& operator=(local_connection&& o) noexcept;
    ~local_connection();
    void close_client();
    void close_server();
};

class L4vpnTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A gateway whose "vpntunnel" route is the frame server.
    void start_gateway(frame_script script = {}, scripted_reply reply = frame_server::ok_reply());
    // The main session (g_l3vpn_data.sess) aimed at the gateway and connected,
    // and its logged-in copy (current_session).
    void connect_main(uint32_t flags = VPN_FLAG_L4_ONLY | VPN_FLAG_L4_BESIDE_L3);
    // start_l4vpn inline on a thread of the test.
    void run_inline();
    // The loop is up: the frame server has seen the token request and the
    // first keepalive on the newest tunnel.
    bool wait_ready();
    bool run_done() const { return done_.load(); }
    bool wait_done(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    // Ends an inline run as the session's stop does (flag, then the socket
    // shut down) and joins it: start_l4vpn's result.
    int finish();
    // A listener to host:port (host order) made while the run is up.
    uint16_t listener_to(const char* host, uint16_t port, int flags = 0);
    // A local client through a new listener to `backend`, its backend
    // connection ready (client is -1 when that failed).
    local_connection connect_through(backend_listener& backend);
    // Frames of `action` the client sent.
    std::vector<frame_seen> sent(uint8_t action) const { return fs_->frames_of(action, false); }
    size_t newest_tunnel() const { return fs_->tunnels().size() - 1; }

    vpn_session& sess() { return g_l3vpn_data.sess; }

    test_gateway::pki_files pki_;
    std::shared_ptr<frame_server> fs_;
    std::unique_ptr<gateway> gw_;
    std::thread runner_;
    std::atomic<int> result_{-1};
    std::atomic<bool> done_{false};
    uint32_t connected_ = 0;
    size_t ready_after_ = 0;  // client keepalives seen before this run
};

}  // namespace l4test
