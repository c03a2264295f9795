// A whole layer-3 tunnel run against the test gateway, on a thread of its
// own, with an application double answering the events. The device is a
// packet socket pair, which moves whole packets as a tun descriptor does.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dovev_vpn.h"
#include "platform/clock_double.h"
#include "tunnel_fixture.h"
#include "vpn_tunnel_data.h"

namespace tunnel_test {

using namespace std::chrono_literals;

// What the application double answers and saw. One run per test process.
struct app_double {
    // The run's thread and the test's thread both use these fields, so they are atomic. The
    // answers are loaded anew for each event, so a test may change one while the run goes on.
    std::atomic<int> config_answer{0};
    std::atomic<int> device_fd{-1};
    std::atomic<int> connected_answer{0};
    std::atomic<int> config_requests{0};
    std::atomic<int> connected_events{0};
    std::atomic<int> keepalive_lost{0};
    std::atomic<int> in_len{0};
    // Runs when event 6 comes, before the answer. Set before a run starts.
    std::function<void()> on_config_request;
};
// inline gives every source file that includes this header the same object, the one app_callback
// reads and the tests set.
inline app_double g_app;

inline int app_callback(int code, int, void*, int in_len, void* out, int* out_len) {
    switch (code) {
        case VPN_CB_CONFIG_REQUEST:
            // The hook runs before the counter goes up, so a test that waits for config_requests
            // to rise knows the hook has returned.
            if (g_app.on_config_request) g_app.on_config_request();
            g_app.config_requests++;
            g_app.in_len = in_len;
            // The descriptor is written only when the caller offers exactly 4 bytes. With any
            // other size the buffer stays untouched, and config_answer is still returned.
            if (out != nullptr && out_len != nullptr && *out_len == 4) {
                int fd = g_app.device_fd;
                memcpy(out, &fd, 4);
            }
            return g_app.config_answer;
        case VPN_CB_CONNECTED:
            // Counted before the answer goes back, so tunnel_up() can turn true while the run has
            // not yet acted on connected_answer.
            g_app.connected_events++;
            return g_app.connected_answer;
        case VPN_CB_KEEPALIVE_LOST:
            g_app.keepalive_lost++;
            return 0;
        default:
            return 0;
    }
}

inline std::string network_doc() {
    return R"({"client_ipv4":)" + std::to_string(test_gateway::json_addr("10.200.0.2")) + R"(,"client_ipv4_mask":)" +
           std::to_string(test_gateway::json_addr("255.255.255.0")) + "}";
}

class TunnelRun : public TunnelTest {
  protected:
    void SetUp() override {
        // The clock double is in place before the base fixture sets up and before any run starts,
        // and TearDown removes it only after the run's thread is joined.
        clock_.emplace();
        TunnelTest::SetUp();
        g_app.config_answer = 0;
        g_app.connected_answer = 0;
        g_app.config_requests = g_app.connected_events = g_app.keepalive_lost = 0;
        g_app.on_config_request = nullptr;
        result_ = -1;
        connected_ = 0;
        // SOCK_SEQPACKET keeps packet borders, so one write on an end is one read on the other.
        // The run gets dev_[0], the test reads and writes dev_[1].
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, dev_), 0);
        g_app.device_fd = dev_[0];
        setup_->network_payload = network_doc();
    }
    void TearDown() override {
        // The thread has to be gone first: it may still use the clock, the device descriptor and
        // the gateway that the next lines take away.
        stop();
        clock_.reset();
        close(dev_[0]);
        close(dev_[1]);
        TunnelTest::TearDown();
    }

    // Moves the run's clock forward, as if that much time had passed.
    void advance_clock(std::chrono::milliseconds by) { clock_->advance_ms(by.count()); }

    void start(uint32_t flags = VPN_FLAG_UTUN, test_gateway::scenario sc = {}) {
        connect(std::move(sc));
        // Flags and callback are set before the thread exists. Starting the thread orders these
        // plain writes before its reads.
        data()->sess.flags = flags;
        data()->sess.callback = app_callback;
        // Join an earlier run before starting another: assigning to a std::thread that is still
        // joinable calls std::terminate.
        runner_ = std::thread([this] { result_ = l3vpn_tunnel(data(), &connected_); });
    }
    // The run's end code, once it ended by itself.
    int finish(std::chrono::seconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(done()) << "the run did not end";
        // Joined only when the run has ended. A stuck run is left to stop() in TearDown, so
        // finish() still returns, with -1, after the failed expectation.
        if (done() && runner_.joinable()) runner_.join();
        return result_;
    }
    void stop() {
        if (!runner_.joinable()) return;
        // The request comes first, so the run finds it when the shutdown wakes it from a wait on
        // the socket. The join has no time limit.
        vpn_session_request_stop(&data()->sess);
        shutdown(data()->sess.sock, SHUT_RDWR);
        runner_.join();
    }
    // -1 means still running. SetUp sets it, and only the thread's end replaces it.
    bool done() { return result_ != -1; }
    bool tunnel_up() {
        // Both sides must agree: the gateway has started the tunnel and the application has had
        // its connected event. Either one alone may come first.
        return setup_->wait_for([](const auto& s) { return s.tunnels_started >= 1; }) &&
               wait_until([] { return g_app.connected_events > 0; });
    }
    template <typename Pred>
    static bool wait_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
        auto until = std::chrono::steady_clock::now() + limit;
        // The condition is tested again after the last sleep and before the deadline is looked at,
        // so a late success still counts.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // What the device side received within `limit`.
    std::string device_read(std::chrono::milliseconds limit = 3000ms) {
        pollfd p{dev_[1], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
        char buf[65536];
        // One read takes one packet. A timeout, an error and a closed peer all come back as the
        // empty string, so a test can't tell them apart here.
        ssize_t n = read(dev_[1], buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    std::vector<std::string> controls(uint16_t command) { return controls_in(setup_->seen(), command); }
    static std::vector<std::string> controls_in(const test_gateway::l3_tunnel_seen& seen,
                                                uint16_t command) {
        std::vector<std::string> out;
        for (const std::string& p : seen.control_packets)
            if (static_cast<uint8_t>(p[13]) == command && p[12] == 0) out.push_back(p);
        return out;
    }

    int dev_[2] = {-1, -1};
    std::optional<clock_double> clock_;
    std::thread runner_;
    std::atomic<int> result_{-1};
    // Not atomic and handed to the run by address, so read it only after runner_ is joined.
    uint32_t connected_ = 0;
};

}  // namespace tunnel_test
