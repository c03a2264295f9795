/*
 * Builds the surroundings the network probes run in: a private namespace, veth pairs, fake
 * command-line programs, a loopback listener and a resolver file under a test system root. The
 * fakes share one folder: each script counts its runs, logs its arguments and prints the text
 * prepared for that run, and the test reads the log back. PATH and the system root variable are
 * process-wide and are not restored here, so set them up before the code under test runs.
 */
#include "net_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "platform/paths.h"
#include "test_gateway/client_helpers.h"
#include "test_util.h"

namespace agent_diag_test {

namespace {

constexpr const char* kIp = "/bin/ip";

}  // namespace

bool ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kIp};
    argv.insert(argv.end(), args.begin(), args.end());
    return tervox_test::run_program(argv, tervox_test::root() + "/ip.log") == 0;
}

bool enter_private_network(std::string* why) {
    if (geteuid() != 0) {
        *why = "a network namespace of the test's own needs root";
        return false;
    }
    if (access(kIp, X_OK) != 0) {
        *why = "iproute2's ip is not installed";
        return false;
    }
    // Moves just the calling thread; threads and children it creates later inherit the namespace,
    // while open sockets stay in the old one. Call this before starting peers.
    if (unshare(CLONE_NEWNET) != 0) {
        *why = "network namespaces are not available here";
        return false;
    }
    if (!ip({"link", "set", "lo", "up"})) {
        *why = "loopback could not be brought up";
        return false;
    }
    return true;
}

// Stops at the first failing command and leaves what was made so far. An empty address leaves that
// end without one.
bool add_veth(const std::string& a, const std::string& a_address, bool a_up, const std::string& b,
              const std::string& b_address, bool b_up) {
    if (!ip({"link", "add", a, "type", "veth", "peer", "name", b}))
        return false;
    for (const auto& [name, address, up] :
         {std::tuple{a, a_address, a_up}, std::tuple{b, b_address, b_up}}) {
        if (!address.empty() && !ip({"addr", "add", address, "dev", name}))
            return false;
        if (up && !ip({"link", "set", name, "up"}))
            return false;
    }
    return true;
}

std::string fake_dir() { return tervox_test::root() + "/fake-bin"; }

void install_fake_program(const std::string& name) {
    std::filesystem::create_directories(fake_dir());
    std::string dir = fake_dir();
    std::string script = dir + "/" + name;
    // The third run of ping raises ping.count from 2 to 3 and prints ping.out3 if it exists. The
    // final exit 0 covers the failed file test of a run without prepared text.
    tervox_test::write_file(script,
                            "#!/bin/sh\n"
                            "n=$(cat '" + dir + "/" + name + ".count' 2>/dev/null || echo 0)\n"
                            "n=$((n + 1))\n"
                            "echo $n > '" + dir + "/" + name + ".count'\n"
                            "echo \"$*\" >> '" + dir + "/" + name + ".args'\n"
                            "[ -f '" + dir + "/" + name + ".out'$n ] && cat '" + dir + "/" +
                                name + ".out'$n\n"
                            "exit 0\n");
    chmod(script.c_str(), 0755);
    const char* path = getenv("PATH");
    std::string value = dir + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    // A second install finds the folder already first on PATH and doesn't add it again.
    if (path == nullptr || std::string(path).rfind(dir + ":", 0) != 0)
        setenv("PATH", value.c_str(), 1);
}

void set_fake_output(const std::string& name, int run, const std::string& text) {
    std::filesystem::create_directories(fake_dir());
    tervox_test::write_file(fake_dir() + "/" + name + ".out" + std::to_string(run), text);
}

std::vector<std::string> fake_runs(const std::string& name) {
    std::string text = tervox_test::read_file(fake_dir() + "/" + name + ".args");
    std::vector<std::string> runs;
    size_t start = 0;
    while (start < text.size()) {
        size_t eol = text.find('\n', start);
        // Without a final LF, eol is npos and substr cuts the oversized length at the end of the
        // text.
        runs.push_back(text.substr(start, eol - start));
        start = eol == std::string::npos ? text.size() : eol + 1;
    }
    return runs;
}

fixed_listener::fixed_listener(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return;
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes connections into the backlog without an accept, so a client can connect
    // before was_connected is called.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

fixed_listener::~fixed_listener() {
    if (fd_ >= 0)
        close(fd_);
}

// Takes one waiting connection per call; the socket is non-blocking, so an empty queue gives false
// at once.
bool fixed_listener::was_connected() {
    int conn = fd_ < 0 ? -1 : accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0)
        return false;
    close(conn);
    return true;
}

void set_resolv_conf(const std::string& text) {
    std::string sysroot = tervox_test::root() + "/sysroot";
    std::filesystem::create_directories(sysroot + "/etc");
    tervox_test::write_file(sysroot + "/etc/resolv.conf", text);
    setenv(kTervoxSysrootEnv, sysroot.c_str(), 1);
}

}  // namespace agent_diag_test
