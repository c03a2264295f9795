// A URL into its address, host, port and request path, and the Location of
// a reply. No I/O.
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "vpn_get_config.h"
#include "vpn_log.h"
#include "vpn_text_copy.h"

namespace {

constexpr int kHttpsPort = 443;
constexpr size_t kPortDigits = 7;

// One byte stays free for the terminator: a size of 8 takes at most 7 characters. Testing size > 0
// first keeps a negative size from turning huge in the cast.
bool fits(size_t n, int size) {
    return size > 0 && n <= static_cast<size_t>(size) - 1;
}

}  // namespace

extern "C" {

int get_url_address(const char* url, char* out, int size) {
    const char* scheme = url != nullptr ? strstr(url, "://") : nullptr;
    const char* start = scheme != nullptr ? scheme + 3 : nullptr;
    // The slash marks where the address ends, so a URL without one after "://" is refused.
    const char* slash = start != nullptr ? strchr(start, '/') : nullptr;
    if (slash == nullptr || out == nullptr) {
        VPN_LOG_ERROR_("get_url_address: Invalid format url.\n");
        return 1;
    }
    size_t n = static_cast<size_t>(slash - start);
    if (!fits(n, size)) {
        VPN_LOG_ERROR_("get_url_address:post url size is too long!\n");
        return 1;
    }
    copy_cut(out, static_cast<size_t>(size), std::string_view(start, n));
    return 0;
}

int get_url_requrl(const char* url, const char* address, char* out, int size) {
    const char* at = url != nullptr && address != nullptr ? strstr(url, address) : nullptr;
    if (at == nullptr || out == nullptr || size < 1) {
        VPN_LOG_ERROR_("get_url_requrl: get requrl failed.\n");
        return 1;
    }
    // The rest keeps its leading slash and query. Its length is not checked with fits(), so a long
    // path does not return 1.
    copy_cut(out, static_cast<size_t>(size), at + strlen(address));
    return 0;
}

int get_address_host(const char* address, char* out, int size) {
    // An address without a colon fails here, while get_address_port answers 443 for it.
    const char* colon = address != nullptr ? strrchr(address, ':') : nullptr;
    if (colon == nullptr || out == nullptr) {
        VPN_LOG_ERROR_("get_address_host: get address host failed.\n");
        return 1;
    }
    size_t n = static_cast<size_t>(colon - address);
    if (!fits(n, size)) {
        VPN_LOG_ERROR_("get_address_host:post host size is too long!\n");
        return 1;
    }
    copy_cut(out, static_cast<size_t>(size), std::string_view(address, n));
    return 0;
}

int get_address_port(const char* address) {
    const char* colon = address != nullptr ? strrchr(address, ':') : nullptr;
    if (colon == nullptr) {
        VPN_LOG_INFO_("get_address_port: get port failed, use the default port 443.\n");
        return kHttpsPort;
    }
    char digits[kPortDigits + 1] = {0};
    copy_cut(digits, sizeof digits, colon + 1);
    return atoi(digits);
}

int get_url_location(const char* reply, char* out, int* size) {
    const char* at = reply != nullptr ? strstr(reply, "Location:") : nullptr;
    if (at == nullptr && reply != nullptr)
        at = strstr(reply, "location:");
    if (at == nullptr || out == nullptr || size == nullptr || *size < 1) {
        // A caller sees 0 here on failure; on success *size keeps the buffer size, not the length
        // written.
        if (size != nullptr)
            *size = 0;
        VPN_LOG_INFO_("get_url_location: there is no Location in page\n");
        return 1;
    }
    // Both spellings have the same length, so one offset serves either match.
    const char* start = at + strlen("Location:");
    while (*start == ' ' || *start == '\t')
        ++start;
    const char* eol = strstr(start, "\r\n");
    size_t n = eol != nullptr ? static_cast<size_t>(eol - start) : strlen(start);
    // Too long a value only warns, and the result is still 0.
    if (!fits(n, *size))
        VPN_LOG_WARNING_("get_url_location: buffer size is insufficient, truncate\n");
    copy_cut(out, static_cast<size_t>(*size), std::string_view(start, n));
    return 0;
}

}  // extern "C"
