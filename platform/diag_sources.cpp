// Linux sources of the diagnose mode's facts.
#include "platform/diag_sources.h"

#include <fstream>

#include "platform/paths.h"

namespace {

// Facts come either from a program's collected output or from reading the resolver's configuration
// directly. An empty optional means the source could not be started or opened, which differs from
// an empty result. icmp_echo_argv only builds a command and leaves running it to the caller.
constexpr std::string_view kResolvConf = "/etc/resolv.conf";
// The carriage return counts as a blank so that a line ending in CRLF does not leave it on the
// address.
constexpr std::string_view kBlanks = " \t\r";
constexpr size_t kReadPiece = 4096;

}  // namespace

std::optional<std::string> program_output(const std::vector<std::string>& argv) {
    std::string out;
    bool started = run_program(argv, kReadPiece, [&](std::string_view piece, bool complete) {
        out.append(piece);
        // A piece not marked complete is joined straight to the next one, without a line break
        // between them.
        if (complete)
            out.push_back('\n');
        return true;
    });
    if (!started)
        return std::nullopt;
    return out;
}

std::optional<std::vector<std::string>> resolver_nameservers() {
    std::ifstream in(tervox_sys_path(kResolvConf), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::vector<std::string> servers;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view rest = line;
        size_t start = rest.find_first_not_of(kBlanks);
        if (start == std::string_view::npos)
            continue;
        rest.remove_prefix(start);
        constexpr std::string_view kKeyword = "nameserver";
        // Comment lines and other keywords drop out here; the match is case-sensitive.
        if (rest.substr(0, kKeyword.size()) != kKeyword)
            continue;
        rest.remove_prefix(kKeyword.size());
        if (rest.empty() || kBlanks.find(rest.front()) == std::string_view::npos)
            continue;  // "nameservers", or the keyword alone
        size_t begin = rest.find_first_not_of(kBlanks);
        if (begin == std::string_view::npos)
            continue;
        rest.remove_prefix(begin);
        // Only the first word is kept: "nameserver A B" gives "A". With no blank after it, the
        // npos count takes the rest of the line.
        servers.emplace_back(rest.substr(0, rest.find_first_of(kBlanks)));
    }
    return servers;
}

std::optional<std::string> route_table_output() {
    return program_output({"netstat", "-nr", "-f", "inet"});
}

std::optional<std::string> machine_arch_output() { return program_output({"uname", "-mp"}); }

std::vector<std::string> icmp_echo_argv(const std::string& host, bool ipv6) {
    // A host starting with a dash could be taken for an option of ping, so it gets an empty
    // command, which callers must check for.
    if (host.empty() || host.front() == '-')
        return {};
    std::vector<std::string> argv = {"ping"};
    if (ipv6)
        argv.push_back("-6");
    for (const char* arg : {"-c", "1", "-W", "2", "--"})
        argv.push_back(arg);
    argv.push_back(host);
    return argv;
}

// Prefix match only: "enp3s0", "eth0" and "wlan0" pass, "lo" and "tun0" do not. Names shorter than
// a prefix simply fail.
bool is_lan_interface(std::string_view name) {
    return name.substr(0, 2) == "en" || name.substr(0, 3) == "eth" || name.substr(0, 2) == "wl";
}
