/*
 * Runs requests on a private duplicate of the logged-in session. take() fills the duplicate and
 * drops the certificates and key that connecting chooses afresh, connect() opens a connection for
 * it, and exchange() sends a request and collects the reply. The text helpers read the duplicate's
 * fields, so they need a successful take() but no connection. The destructor releases the
 * connection and the certificates before it wipes the record they are stored in.
 */
#include "session_copy.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "vpn_aaa.h"
#include "vpn_cert.h"
#include "vpn_conn.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_request_text.h"
#include "vpn_text_copy.h"

namespace {

constexpr uint32_t kDefaultHttpsPort = 443;

}  // namespace

session_copy::session_copy() : sess_(new (std::nothrow) vpn_session) {
    if (!sess_) return;
    memset(sess_.get(), 0, sizeof *sess_);
    // Zero is a valid descriptor number, so a merely zeroed record would seem to own a socket.
    sess_->sock = -1;
}

std::unique_ptr<session_copy> session_copy::take(uint32_t flags, flags_mode mode) {
    std::unique_ptr<session_copy> copy(new (std::nothrow) session_copy);
    if (!copy || !copy->sess_) return nullptr;
    vpn_session& s = *copy->sess_;
    if (session_take_copy(&s, SESSION_COPY_CERTS) == 0) return nullptr;
    // The first pair and the second certificate are the connect's to choose.
    X509_free(s.x509);
    // Null after the free, so that neither connecting nor the destructor's release meets a
    // dangling pointer.
    s.x509 = nullptr;
    EVP_PKEY_free(s.pkey);
    s.pkey = nullptr;
    X509_free(s.x509_ext);
    s.x509_ext = nullptr;
    // With session flags 0x5 and an argument of 0x2, exactly gives 0x2 and add gives 0x7.
    s.flags = mode == flags_mode::exactly ? flags : s.flags | flags;
    return copy;
}

session_copy::~session_copy() {
    if (!sess_) return;
    vpn_conn_release(sess_.get());
    vpn_session_certs_release(sess_.get());
    OPENSSL_cleanse(sess_.get(), sizeof *sess_);
}

int session_copy::connect() {
    int rc = ssl_connect_try_all_methods(sess_.get());
    if (rc != 0) VPN_LOG_WARNING_("connect to VPN server failed, error: %d", rc);
    return rc;
}

int session_copy::exchange(const std::string& request, std::string* reply) {
    char* page = nullptr;
    uint32_t page_len = 0;
    int rc = ssl_get_page_auto_malloc(sess_.get(), request.c_str(), &page, &page_len);
    // On an error the caller's reply keeps its old content, so the code must be checked first.
    if (rc == 0 && page != nullptr) reply->assign(page, page_len);
    if (page != nullptr) {
        OPENSSL_cleanse(page, page_len);
        free(page);
    }
    return rc;
}

std::string session_copy::host_value(uint32_t port, bool port_always) const {
    std::string value = request_host(sess_->host);
    if (port_always || port != kDefaultHttpsPort) value.append(1, ':').append(std::to_string(port));
    return value;
}

std::string session_copy::spa_first_cookie_line(const std::string& spa) const {
    std::string_view cookie = field_text(sess_->cookie);
    if (cookie.empty()) return {};
    std::string line = "Cookie: QZStandalone=true;SPA-Session=" + spa + ";";
    line += cookie;
    std::string_view clientsec = field_text(sess_->clientsec_cookie);
    if (!clientsec.empty()) {
        line += ";NSCOOKIE%3Blocalhost%3B%2F%3BQZ_CLIENTSEC=";
        line += clientsec;
        line += "%3B%3B; QZsession=0";
    }
    return line + "\r\n";
}

bool has_control_char(const char* text) {
    // Unsigned, because bytes from 0x80 up, as in UTF-8 text, could otherwise be negative and
    // count as below 0x20.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
        if (*p < 0x20 || *p == 0x7f) return true;
    return false;
}

std::string url_escaped(const char* text) {
    // A byte grows to at most three characters (%XX), and one more holds the terminator: a 4-byte
    // text gets 13. The resize then drops the unused zeros.
    std::string out(strlen(text) * 3 + 1, '\0');
    url_escape(text, out.data());
    out.resize(strlen(out.c_str()));
    return out;
}
