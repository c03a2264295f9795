// Address texts: the system's own reading, and the lenient check of the
// client interface that also lets names through.
#include <arpa/inet.h>
#include <string.h>

#include "vpn_product.h"

namespace {

constexpr int kMaxIpv4Chars = 15;
constexpr int kMaxIpv6Colons = 7;

// Every character a hex digit or ':'; one "::" at most, which counts as one
// colon; seven colons without it, at most seven with it.
int ipv6_form(const char* text) {
    int colons = 0;
    int pairs = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (is_valid_ipv6_char(static_cast<unsigned char>(*p)) == 0) return 0;
        if (*p != ':') continue;
        ++colons;
        if (p[1] == ':') {
            if (++pairs > 1) return 0;
            ++p;
        }
    }
    if (pairs == 0) return colons == kMaxIpv6Colons ? 1 : 0;
    return colons <= kMaxIpv6Colons ? 1 : 0;
}

// Dotted numbers 0-255 with exactly three dots; a character that is neither
// a digit nor a dot makes the text a name, which passes.
int ipv4_form(const char* text) {
    if (text[0] == '.') return 0;
    int number = 0;
    int dots = 0;
    int read = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.') {
            if (number > 255) return 0;
            number = 0;
            ++dots;
        } else if (*p >= '0' && *p <= '9') {
            number = number * 10 + (*p - '0');
            if (number > 255) number = 256;  // stays out of range, never overflows
        } else {
            return 1;
        }
        if (++read > kMaxIpv4Chars) return 0;
    }
    return number <= 255 && dots == 3 ? 1 : 0;
}

}  // namespace

extern "C" {

int is_valid_ip_address(const char* text) {
    if (text == nullptr) return 0;
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text, addr) == 1 || inet_pton(AF_INET6, text, addr) == 1 ? 1 : 0;
}

int is_valid_ipv6_char(int ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') ||
                   ch == ':'
               ? 1
               : 0;
}

int dovev_vpn_is_valid_ip(const char* text) {
    if (text == nullptr) return 0;
    if (is_valid_ip_address(text) == 1) return 1;
    if (strchr(text, ':') != nullptr) return ipv6_form(text);
    return ipv4_form(text);
}

}  // extern "C"
