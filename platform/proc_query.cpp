/*
 * Finds who holds a local port by joining two kernel views on the socket inode: the socket tables
 * map ports to inodes, and the descriptor links in a process's /proc fd folder show which inodes
 * it holds. proc_self_holds_port collects its own inodes first and then looks for a matching row;
 * proc_loopback_port_holder collects the matching rows first and then searches the other
 * processes. The views are read one after the other, so sockets and processes may come and go in
 * between.
 */
#include "platform/proc_query.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "net_tables.h"

namespace {

using platform_detail::net_socket;
using platform_detail::next_field;
using platform_detail::parse_number;
using platform_detail::read_whole_file;

// unique_ptr calls its deleter only for a non-null pointer, so a failed opendir never reaches
// closedir.
struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// Calls `visit` with the inode of each socket among the descriptors listed in
// `fd_dir`, until it returns true. false when the folder cannot be opened.
template <typename Visit>
bool for_each_socket_inode(const char* fd_dir, Visit&& visit) {
    dir_ptr dir(opendir(fd_dir));
    if (!dir)
        return false;
    constexpr std::string_view kSocketLink = "socket:[";
    while (dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        ssize_t n = readlinkat(dirfd(dir.get()), entry->d_name, target, sizeof target);
        // readlinkat adds no terminating null and cuts a long target silently, so a result that
        // fills the buffer may be incomplete and is skipped. So is a descriptor that was closed
        // after it was listed.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target)
            continue;
        std::string_view link(target, static_cast<size_t>(n));
        if (!link.starts_with(kSocketLink) || !link.ends_with(']'))
            continue;
        uint64_t inode = 0;
        // Leaves the digits between the brackets: "socket:[12345]" becomes "12345".
        link = link.substr(kSocketLink.size(), link.size() - kSocketLink.size() - 1);
        if (parse_number(link, 10, &inode) && visit(inode))
            break;
    }
    return true;
}

// `sorted` must be in ascending order, or the binary search may miss an inode that is there; both
// callers sort first.
bool contains(const std::vector<uint64_t>& sorted, uint64_t inode) {
    return std::binary_search(sorted.begin(), sorted.end(), inode);
}

// The parent pid from "pid (comm) state ppid ..."; comm may hold blanks and ')'.
bool read_parent_pid(int pid, int* ppid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::string stat;
    if (!read_whole_file(path.c_str(), &stat))
        return false;
    // The last ')' ends the name whatever the name holds: in "7 (a) b) S 1 ..." the rest is " S 1
    // ...", so the state is S and the parent is 1.
    size_t comm_end = stat.rfind(')');
    if (comm_end == std::string::npos)
        return false;
    std::string_view rest = std::string_view(stat).substr(comm_end + 1);
    next_field(&rest);  // state
    return parse_number(next_field(&rest), 10, ppid);
}

std::vector<int> process_ids() {
    std::vector<int> pids;
    dir_ptr dir(opendir("/proc"));
    if (!dir)
        return pids;
    while (dirent* entry = readdir(dir.get())) {
        int pid = 0;
        // The whole name must be a number, which drops entries such as "self" and "net".
        if (parse_number(std::string_view(entry->d_name), 10, &pid) && pid > 0)
            pids.push_back(pid);
    }
    // Ascending order makes the lowest pid win when several processes share a socket, as after a
    // fork.
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace

proc_scan_status proc_self_holds_port(uint16_t port, proc_sock_type type, bool* held) {
    try {
        std::vector<uint64_t> own_inodes;
        if (!for_each_socket_inode("/proc/self/fd", [&](uint64_t inode) {
                own_inodes.push_back(inode);
                // Returning false keeps the walk going, so that every socket is collected.
                return false;
            }))
            return proc_scan_status::fd_table_unreadable;
        std::sort(own_inodes.begin(), own_inodes.end());

        bool found = false;
        if (!own_inodes.empty()) {
            for (const net_socket& s : platform_detail::read_socket_tables(type, "/proc/net")) {
                // The local address is not compared: a socket bound to any IPv4 address counts,
                // not just one on loopback.
                if (s.is_ipv4 && s.local_port == port && contains(own_inodes, s.inode)) {
                    found = true;
                    break;
                }
            }
        }
        *held = found;
        // `*held` is written only on the way here; the other statuses leave it as it was.
        return proc_scan_status::ok;
    } catch (const std::bad_alloc&) {
        return proc_scan_status::out_of_memory;
    }
}

bool proc_loopback_port_holder(uint16_t port, proc_sock_type type, int* pid, int* ppid) {
    try {
        const uint32_t loopback = htonl(INADDR_LOOPBACK);
        std::vector<uint64_t> wanted;
        for (const net_socket& s : platform_detail::read_socket_tables(type, "/proc/net")) {
            // Inode 0: a socket no descriptor holds any more (TIME_WAIT and the like).
            if (s.is_ipv4 && s.local_ipv4 == loopback && s.local_port == port && s.inode != 0)
                wanted.push_back(s.inode);
        }
        if (wanted.empty())
            return false;
        std::sort(wanted.begin(), wanted.end());

        const int self = getpid();
        for (int candidate : process_ids()) {
            if (candidate == self)
                continue;
            std::string fd_dir = "/proc/" + std::to_string(candidate) + "/fd";
            // Stays false when the folder cannot be opened, for instance because the process has
            // exited or belongs to another user, so such a candidate is passed over.
            bool holds = false;
            for_each_socket_inode(fd_dir.c_str(), [&](uint64_t inode) {
                holds = contains(wanted, inode);
                return holds;
            });
            int parent = 0;
            // A holder that exits before its parent is read is no answer.
            if (!holds || !read_parent_pid(candidate, &parent))
                continue;
            *pid = candidate;
            *ppid = parent;
            return true;
        }
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
