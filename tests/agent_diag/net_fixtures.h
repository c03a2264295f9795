// Fixtures of the [net] tests: a network namespace of the test's own, and
// programs on PATH that print chosen lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_gateway/client_helpers.h"
#include "test_util.h"

namespace agent_diag_test {

// Moves this test process into a network namespace of its own with only
// loopback, up: nothing it sends leaves the machine, and its interfaces and
// routes are the test's. false with the reason without root or namespaces.
bool enter_private_network(std::string* why);
// Runs "ip" with `args`; true when it succeeds.
bool ip(const std::vector<std::string>& args);
// A veth pair with an IPv4 address (CIDR) on each end named in `addresses`
// (empty: none), each end up when asked.
bool add_veth(const std::string& a, const std::string& a_address, bool a_up, const std::string& b,
              const std::string& b_address, bool b_up);

// A program `name` first on PATH that prints the file "<name>.out<N>" on its
// N-th run (nothing when that file is missing) and appends its arguments to
// "<name>.args", one run per line. The files live in fake_dir().
void install_fake_program(const std::string& name);
std::string fake_dir();
void set_fake_output(const std::string& name, int run, const std::string& text);
std::vector<std::string> fake_runs(const std::string& name);

// `content` in place of /etc/hosts for this process while it lives; false
// without root or mount namespaces.
struct private_hosts : test_gateway::private_hosts_file {
    explicit private_hosts(const std::string& content)
        : private_hosts_file(content, tervox_test::root()) {}
};

// A listener on 127.0.0.1 at a fixed port; it accepts nothing itself.
class fixed_listener {
public:
    explicit fixed_listener(uint16_t port);
    ~fixed_listener();
    fixed_listener(const fixed_listener&) = delete;
    fixed_listener& operator=(const fixed_listener&) = delete;
    bool ok() const { return fd_ >= 0; }
    // Whether a connection came since the last look.
    bool was_connected();

private:
    int fd_ = -1;
};

// TERVOX_SYSROOT pointed at a tree whose etc/resolv.conf holds `text`.
void set_resolv_conf(const std::string& text);

}  // namespace agent_diag_test
