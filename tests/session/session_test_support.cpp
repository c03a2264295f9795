// The test runner, the event recorder and the road gateway.
#include "session_test_support.h"

#include <string.h>

#include <thread>

#include "dovev_vpn.h"
#include "test_util.h"
#include "tls_conn.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_session_engine.h"
#include "vpn_spa.h"

namespace session_test {
namespace {

constexpr int kReadFailed = 2;  // what the runners report when the gateway closes

std::mutex g_runner_mutex;
std::vector<run_step> g_script;  // guarded by g_runner_mutex
int g_runs = 0;                  // guarded by g_runner_mutex

// The SDK callback has no argument for a user pointer, so the events reach the recorder through
// this global. Only one recorder can be in use at a time.
event_recorder* g_recorder = nullptr;

// Hands out the steps in order and counts each run, also those past the script. With a script of
// two, the third run has index 2, finds no entry and gets the default step, which comes up and
// reads.
run_step next_step() {
    std::lock_guard<std::mutex> lock(g_runner_mutex);
    run_step step;
    if (static_cast<size_t>(g_runs) < g_script.size()) step = g_script[static_cast<size_t>(g_runs)];
    ++g_runs;
    return step;
}

int l4_runner(l3vpn_data* data, uint32_t* connected, int) { return test_runner(data, connected); }

bool stopping(const vpn_session* s) { return vpn_session_stopping(s); }

}  // namespace

// Plays one run: it reports the tunnel up if the step says so, then either ends with the scripted
// code or reads the session's TLS connection until it closes or a stop comes. Except when the
// event's answer ends the run, the returned code is also left in s->error.
int test_runner(l3vpn_data* data, uint32_t* connected) {
    vpn_session* s = &data->sess;
    run_step step = next_step();
    if (step.comes_up) {
        // The status is stored before the event is raised, so a callback that asks for it already
        // reads connected. The atomic store is there for readers on other threads.
        __atomic_store_n(&s->status, static_cast<uint32_t>(VPN_STATUS_CONNECTED), __ATOMIC_RELEASE);
        s->error = 0;
        int answer = vpncallback(s, VPN_CB_CONNECTED, 0, nullptr, 0, nullptr, nullptr);
        // Set before the answer is looked at, so a run that the callback ends still counts as one
        // that was up.
        if (connected != nullptr) *connected = 1;
        if (answer != 0) return answer;
    }
    // Applies to both kinds of step: a tunnel that came up and then broke, and one that failed
    // with this code before it was up.
    if (step.code != 0) {
        s->error = step.code;
        return step.code;
    }
    // A step that neither comes up nor names a code still has to fail; it must not go on to read
    // as if a tunnel were there.
    if (!step.comes_up) {
        s->error = VPN_ERR_GENERIC;
        return VPN_ERR_GENERIC;
    }
    auto* conn = static_cast<tls_conn*>(s->ssl);
    char buf[4096];
    for (;;) {
        size_t got = 0;
        tls_wait wait;
        // Ties the read to the session's stop flag, so a stop ends a read that waits on a silent
        // gateway.
        wait.stop = &s->manually_stop;
        // A session without a connection counts as a failed read, so the run ends instead of
        // looping.
        tls_status st = conn != nullptr ? tls_conn_read(conn, buf, sizeof buf, &got, wait)
                                        : tls_status::failed;
        if (st == tls_status::ok) continue;
        // The stop flag is checked even when the read failed for another reason: if the gateway
        // closes while a stop is under way, the run reports the stop.
        if (st == tls_status::stopped || stopping(s)) {
            s->error = VPN_ERR_INTERRUPTED;
            return VPN_ERR_INTERRUPTED;
        }
        s->error = kReadFailed;
        return kReadFailed;
    }
}

// Starts a new script and sets the run count back to 0 under one lock, then puts the runner into
// both slots. It does not put the product's runners back; a fixture that needs them does that
// itself.
void use_test_runner(std::vector<run_step> script) {
    {
        std::lock_guard<std::mutex> lock(g_runner_mutex);
        g_script = std::move(script);
        g_runs = 0;
    }
    g_vpn_runners.l3vpn_tunnel = test_runner;
    g_vpn_runners.start_l4vpn = l4_runner;
}

int runner_runs() {
    std::lock_guard<std::mutex> lock(g_runner_mutex);
    return g_runs;
}

event_recorder::event_recorder() { g_recorder = this; }

// Events raised after this are answered with 0 and not recorded. The pointer has no lock, so the
// session has to be over before its recorder goes.
event_recorder::~event_recorder() { g_recorder = nullptr; }

std::vector<event_seen> event_recorder::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<int> event_recorder::codes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    for (const auto& e : events_) out.push_back(e.code);
    return out;
}

// Counts over everything recorded so far, so an event that came before the call counts too. To
// wait for a repeat, pass the total: 2 for the second connect.
bool event_recorder::wait_for(int code, int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        int n = 0;
        for (const auto& e : events_) n += e.code == code;
        return n >= count;
    });
}

int event_recorder::record_event(int code, int error, void*, int, void*, int*) {
    event_recorder* self = g_recorder;
    if (self == nullptr) return 0;
    // The status is read before the hook runs, so a hook that stops or starts a session does not
    // change what is recorded for this event.
    event_seen seen{code, error, dovev_vpn_get_status()};
    // Waiters see an event once its hook has run, so they also see what the
    // hook recorded.
    int answer = self->on_event(code, error);
    {
        // The lock is taken only after the hook has returned, so the hook itself may call events()
        // or codes() without a deadlock.
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(seen);
    }
    self->changed_.notify_all();
    return answer;
}

// The condition is tested before the time, so it is tried at least once even with a timeout of
// zero.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool wait_session_gone(std::chrono::milliseconds timeout) {
    return wait_until([] { return vpn_session_active() == 0; }, timeout);
}

void forget_knocks() {
    memset(g_spa_session, 0, sizeof g_spa_session);
    spa_memory_info_clear();
    g_vpn_viste_host[0] = '\0';
    g_vpn_viste_port = 0;
}

// Builds the scenario in a fixed order: the cookie goes into the table, the table into the
// scenario, then the caller's changes, then the gateway. The table is declared before gw and so is
// destroyed after the gateway that answers from it.
road_gateway::road_gateway(const std::string& cookie,
                           const std::function<void(test_gateway::scenario&)>& adjust) {
    // What an earlier test knocked at was another gateway.
    forget_knocks();
    test_gateway::scenario sc;
    sc.pki = test_gateway::make_pki(tervox_test::root() + "/pki");
    sc.read_timeout_s = 0;
    sc.spa.enabled = true;
    sc.spa.secret = "spa-secret";
    sc.spa.password = "spa-pass";
    table.add(cookie);
    table.attach(sc);
    if (adjust) adjust(sc);
    gw = std::make_unique<test_gateway::gateway>(sc);
    // A failure to start is only noted here, as a constructor cannot use a fatal assertion; each
    // test has to check started.
    started = gw->start();
}

// All fields not set here are zero, the callback included, so a test that wants events has to set
// it. The text fields are cut to their size if the argument is longer.
vpn_start_param l4_road_record(uint16_t port, const std::string& cookie, const std::string& host) {
    vpn_start_param p;
    memset(&p, 0, sizeof p);
    snprintf(p.host, sizeof p.host, "%s", host.c_str());
    snprintf(p.domain, sizeof p.domain, "%s", host.c_str());
    p.server_type = 0;
    p.port = port;
    snprintf(p.cookie, sizeof p.cookie, "%s", cookie.c_str());
    snprintf(p.valid_string, sizeof p.valid_string, "%s", "validcode=@#brisQuelweb=0@#L4Connected=1");
    p.flags = 0x298002;
    return p;
}

// Uses the password and secret that road_gateway gives its responder; the two places have to stay
// the same.
int knock(const test_gateway::gateway& gw) {
    char devid[256] = {0};
    dovev_vpn_get_devid(devid, 255);
    return dovev_vpn_start_spa("alice", "spa-pass", devid, gw.spa_port(), gw.tcp_port(),
                               "127.0.0.1", "127.0.0.1", "spa-secret", 1, 1);
}

}  // namespace session_test
