// What the login's files share: reply ownership, request texts that wipe
// themselves, the Host and SPA-Session parts every request carries, the
// request-text check, the exchange on the session's connection and events.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <string_view>

#include "vpn_aaa.h"
#include "vpn_request_text.h"
#include "vpn_text_copy.h"
#include "vpn_vsite.h"

namespace aaa {

struct free_deleter {
    void operator()(void* p) const { free(p); }
};
// A reply of the page readers (malloc'ed, terminated).
using page_ptr = std::unique_ptr<char, free_deleter>;

// Storage that is cleared before it is given back: requests and bodies carry
// passwords, cookies and tokens.
template <class T>
struct cleansing_allocator {
    using value_type = T;
    cleansing_allocator() = default;
    template <class U>
    cleansing_allocator(const cleansing_allocator<U>&) {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n);
    template <class U>
    bool operator==(const cleansing_allocator<U>&) const {
        return true;
    }
};
void cleanse(void* p, size_t n);
template <class T>
void cleansing_allocator<T>::deallocate(T* p, size_t n) {
    cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
}
using secret_string = std::basic_string<char, std::char_traits<char>, cleansing_allocator<char>>;

// printf into a text sized from its content.
std::string text_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
secret_string secret_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "host:port", the host in brackets when it is an IPv6 literal.
std::string host_port(std::string_view host, unsigned port);
// The name requests address: the session's `domain` when set, else `host`.
std::string_view request_host(const vpn_session* sess);
// A private copy of a session record, on the heap (it is large) and cleared
// before it is freed: it holds the session's password and cookie.
struct session_copy_deleter {
    void operator()(vpn_session* s) const;
};
using session_copy = std::unique_ptr<vpn_session, session_copy_deleter>;
// A zeroed record; null when out of memory.
session_copy new_session_copy();
// A copy of current_session, taken whole under its lock, that opens a
// connection of its own: no socket, no TLS objects, none of the session's
// certificates, stop flag cleared.
session_copy unconnected_copy();
// A private connection handle that takes the connected copy's socket, TLS
// objects, certificate and key; what else the copy holds (a chain, a second
// pair: the context has references of them) is released. Null when out of
// memory, the copy released all the same.
vsite_handle* handle_of_copy(vpn_session* copy);
// The session's roles for a request: at most 2,047 characters, ',' as ':'.
std::string roles_text(const vpn_session* sess);

// Every byte outside the unreserved URL set as %XX.
secret_string url_escaped(std::string_view text);

// Text that goes into a request line or header as it is must not hold CR, LF
// or another control character (blanks pass): false, logged, when it does.
bool request_text_safe(std::string_view text, const char* what);
// A whole query that goes into a request line as it is (its pairs cannot be
// encoded again): neither a control character nor a blank, which would end
// the request target. False, logged, when it holds one.
bool query_text_safe(std::string_view text, const char* what);

// A session `cookie` that is not empty and holds "QZsession", "+" and "=".
bool has_valid_cookie(const vpn_session* sess);
// The same test on any cookie text (the OTP cookie of an authentication answer).
bool holds_session_cookie(const char* cookie);
// A request text of build_login_req or build_smx_req: wiped, then freed.
void free_request(char* request);
// A heap copy of `text` that the page readers' callers free(); null when out of memory.
char* malloc_copy(std::string_view text);
// The stop check of the login: with `manually_stop` set, `error` := 41, true.
bool stop_requested(vpn_session* sess);

// Writes the request on the session's connection and reads the whole reply.
int exchange(vpn_session* sess, const char* request, page_ptr* reply, uint32_t* len = nullptr);

// Raises an event; `out_len` may be null when the event has no out buffer.
int raise_event(vpn_session* sess, int code, int error, void* in, int in_len, void* out,
                int* out_len);

// Case-insensitive search; null when absent.
const char* find_nocase(const char* text, const char* word);
bool begins_nocase(std::string_view text, std::string_view word);

// The body of a reply (after its first CRLF CRLF), or null.
const char* reply_body(const char* reply);

}  // namespace aaa
