// Requests on a copy of the logged-in session: the copy opens a connection
// of its own, so the running session's connection, status and stop flag are
// never touched, and frees everything it holds on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vpn_types.h"

class session_copy {
public:
    // How the copy's flags are set: replaced by the given bits, or the given
    // bits added to the session's own.
    enum class flags_mode { exactly, add };

    // A copy of current_session, or null when no session is logged in (its
    // host is empty) or there is no memory.
    static std::unique_ptr<session_copy> take(uint32_t flags, flags_mode mode);
    ~session_copy();
    session_copy(const session_copy&) = delete;
    session_copy& operator=(const session_copy&) = delete;

    vpn_session* get() { return sess_.get(); }
    const vpn_session& sess() const { return *sess_; }

    // Connects the copy; a failure is logged "connect to VPN server failed,
    // error: %d" at WARNING and returned.
    int connect();
    // Sends one request and reads the whole reply on the copy's connection:
    // the reader's code.
    int exchange(const std::string& request, std::string* reply);

    // The Host line's value: the host (an IPv6 literal in brackets), with
    // ":port" unless the port is 443 and `port_always` is false.
    std::string host_value(uint32_t port, bool port_always) const;
    // "Cookie: QZStandalone=true;SPA-Session=<spa>;<cookie>" with the
    // client-security cookie text when the copy has one; empty without a
    // session cookie. With its line end.
    std::string spa_first_cookie_line(const std::string& spa) const;

private:
    session_copy();
    std::unique_ptr<vpn_session> sess_;
};

// A reply classified by the first of a table's texts it holds, in the
// table's order.
struct reply_code {
    const char* text;
    int result;
};
template <size_t N>
int first_reply_code(const std::string& reply, const reply_code (&table)[N], int none) {
    for (const reply_code& c : table)
        if (reply.find(c.text) != std::string::npos) return c.result;
    return none;
}

// A text a request carries as it is: one without CR, LF or another control
// character (blanks pass).
bool has_control_char(const char* text);

// The percent-encoded form of a text (url_escape), sized from the text.
std::string url_escaped(const char* text);
