// What the session-engine suites share: a tunnel runner that plays a tunnel
// on the session's TLS connection, a recorder of the SDK events, and a test
// gateway with a session table for the no-login roads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_gateway/gateway.h"
#include "test_gateway/session_table.h"
#include "vpn_types.h"

namespace session_test {

// ---- The test runner ---------------------------------------------------------

// One tunnel run as the runner plays it.
struct run_step {
    // Comes up as real runners report it: `connected` 1, status 2, event 3.
    bool comes_up = true;
    // Ends the run with this code at once (6, 7, 31, 48, 135, ...); 0 reads
    // the connection until the gateway closes it (2) or a stop (41).
    int code = 0;
};

// Puts the runner in place of both tunnel runners. Runs past the end of the
// script come up and read until the end.
void use_test_runner(std::vector<run_step> script = {});
// Runs so far.
int runner_runs();
// The runner itself, for tests that call it directly.
int test_runner(l3vpn_data* data, uint32_t* connected);

// ---- Events --------------------------------------------------------------------

struct event_seen {
    int code;
    int error;
    int status;  // dovev_vpn_get_status() while the event was raised
};

// A hook the test sets on its own thread while the session thread calls it:
// each call runs the hook set last, or answers 0 without one.
class event_hook {
public:
    event_hook& operator=(std::function<int(int code, int error)> fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        fn_ = std::move(fn);
        return *this;
    }
    int operator()(int code, int error) const {
        std::function<int(int, int)> fn;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fn = fn_;
        }
        return fn ? fn(code, error) : 0;
    }

private:
    mutable std::mutex mutex_;
    std::function<int(int, int)> fn_;
};

// Records every event raised through `record_event`.
class event_recorder {
public:
    event_recorder();
    ~event_recorder();
    std::vector<event_seen> events() const;
    std::vector<int> codes() const;
    // Waits until `code` was raised `count` times.
    bool wait_for(int code, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
    // Called inside the callback, on the session thread; the event shows in
    // events() once it returned.
    event_hook on_event;

    static int record_event(int code, int error, void* in, int in_len, void* out, int* out_len);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<event_seen> events_;
};

// Waits until the session has ended (no thread, status read back as idle or
// a final value), at most `timeout`.
bool wait_session_gone(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
// Waits until `pred` holds, polling.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// What knocks and connects leave for the process: the SPA store with its
// address cache, and the current gateway (g_vpn_viste_host and its port),
// which a daemon's tunnel session takes in place of its own. A test forgets
// an earlier test's.
void forget_knocks();

// ---- The gateway of the roads -----------------------------------------------------

// A test gateway with TLS, an SPA responder and a session table holding
// `cookie`; connections may stay silent without limit. `adjust` may change
// the scenario before the gateway starts (the table's answer is in it).
struct road_gateway {
    explicit road_gateway(const std::string& cookie,
                          const std::function<void(test_gateway::scenario&)>& adjust = {});
    test_gateway::session_table table;
    std::unique_ptr<test_gateway::gateway> gw;
    bool started = false;
};

// A gateway session cookie in the form the client recognises.
inline const std::string kCookie = "QZsession=cafe+babe_0123456789";

// The record the product's layer-4 start hands to dovev_vpn_start2.
vpn_start_param l4_road_record(uint16_t port, const std::string& cookie,
                               const std::string& host = "127.0.0.1");

// Knocks the gateway's SPA responder so connects carry the SPA session.
int knock(const test_gateway::gateway& gw);

}  // namespace session_test
