// The static host entries, looked up before any DNS server.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dns_message.h"
#include "platform/lock.h"
#include "platform/tunlayer.h"
#include "resolver.h"

namespace tunlayer {
namespace {

struct host_entry {
    std::string name;
    ip_addr_t addr;
};

struct host_table {
    platform_mutex lock;
    std::vector<host_entry> entries;  // newest first; under lock
};

// Never destroyed: threads of the library may still look names up while
// the process exits.
host_table& table() {
    static host_table* t = new host_table;
    return *t;
}

bool ascii_iequal(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb)
            return false;
        if (ca == '\0')
            return true;
    }
}

}  // namespace

bool family_matches(want_family fam, const ip_addr_t& addr) {
    switch (fam) {
        case want_family::v4:
            return IP_IS_V4_VAL(addr);
        case want_family::v6:
            return IP_IS_V6_VAL(addr);
        case want_family::any:
            return true;
    }
    return false;
}

bool host_table_find(const char* name, want_family fam, ip_addr_t* out) {
    host_table& t = table();
    platform_guard guard(t.lock);
    for (const host_entry& e : t.entries) {
        if (family_matches(fam, e.addr) && ascii_iequal(e.name.c_str(), name)) {
            ip_addr_copy(*out, e.addr);
            return true;
        }
    }
    return false;
}

}  // namespace tunlayer

using tunlayer::host_entry;

extern "C" err_t dns_local_addhost(const char* hostname, const ip_addr_t* addr) {
    if (hostname == nullptr || hostname[0] == '\0' || addr == nullptr ||
        strlen(hostname) > tunlayer::kDnsMaxWireNameLen) {
        return ERR_ARG;
    }
    try {
        host_entry entry{hostname, *addr};
        tunlayer::host_table& t = tunlayer::table();
        platform_guard guard(t.lock);
        t.entries.insert(t.entries.begin(), std::move(entry));
        return ERR_OK;
    } catch (const std::bad_alloc&) {
        return ERR_MEM;
    } catch (...) {
        TUNLAYER_ERROR("dns_local_addhost: unexpected failure");
        return ERR_VAL;
    }
}

extern "C" int dns_local_removehost(const char* hostname, const ip_addr_t* addr) {
    if (hostname == nullptr)
        return 0;
    tunlayer::host_table& t = tunlayer::table();
    platform_guard guard(t.lock);
    int removed = 0;
    for (auto it = t.entries.begin(); it != t.entries.end();) {
        if (tunlayer::ascii_iequal(it->name.c_str(), hostname) &&
            (addr == nullptr || ip_addr_cmp(&it->addr, addr))) {
            it = t.entries.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}
