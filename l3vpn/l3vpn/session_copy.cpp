#include "session_copy.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "osal.h"
#include "session_control.h"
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

// The fields of a session record that other threads write atomically without
// the engine's lock: the socket (connects), the stop flag, the traffic
// counters (every sender and reader, the layer-4 one included), the status,
// the thread handle and the QR login stop. In record order.
struct atomic_field {
    size_t offset;
    size_t size;
};
#define TERVOX_FIELD(name) {offsetof(vpn_session, name), sizeof(vpn_session::name)}
#define TERVOX_ELEMENT(name, i) {offsetof(vpn_session, name) + (i) * sizeof(uint64_t), sizeof(uint64_t)}
constexpr atomic_field kAtomicFields[] = {
    TERVOX_FIELD(sock),
    TERVOX_FIELD(manually_stop),
    TERVOX_FIELD(stat_bytes_recv),
    TERVOX_FIELD(stat_bytes_sent),
    TERVOX_ELEMENT(stat_recv_pkgs, 0),
    TERVOX_ELEMENT(stat_recv_pkgs, 1),
    TERVOX_ELEMENT(stat_recv_pkgs, 2),
    TERVOX_ELEMENT(stat_send_pkgs, 0),
    TERVOX_ELEMENT(stat_send_pkgs, 1),
    TERVOX_ELEMENT(stat_send_pkgs, 2),
    TERVOX_FIELD(status),
    TERVOX_FIELD(thread),
    TERVOX_FIELD(login_stop),
};
#undef TERVOX_ELEMENT
#undef TERVOX_FIELD

constexpr bool fields_in_record_order() {
    size_t at = 0;
    for (const atomic_field& f : kAtomicFields) {
        if (f.offset < at || (f.size != 1 && f.size != 4 && f.size != 8)) return false;
        at = f.offset + f.size;
    }
    return at <= sizeof(vpn_session);
}
static_assert(fields_in_record_order(), "the atomic fields of vpn_session, in record order");

template <typename T>
void load_field(unsigned char* to, const unsigned char* from) {
    T value = __atomic_load_n(reinterpret_cast<const T*>(from), __ATOMIC_RELAXED);
    memcpy(to, &value, sizeof value);
}

}  // namespace

void copy_session_record(vpn_session* out, const vpn_session* from) {
    auto* to = reinterpret_cast<unsigned char*>(out);
    const auto* src = reinterpret_cast<const unsigned char*>(from);
    size_t at = 0;
    for (const atomic_field& f : kAtomicFields) {
        memcpy(to + at, src + at, f.offset - at);
        switch (f.size) {
            case 1: load_field<uint8_t>(to + f.offset, src + f.offset); break;
            case 4: load_field<uint32_t>(to + f.offset, src + f.offset); break;
            default: load_field<uint64_t>(to + f.offset, src + f.offset); break;
        }
        at = f.offset + f.size;
    }
    memcpy(to + at, src + at, sizeof *out - at);
}

session_copy::session_copy() : sess_(new (std::nothrow) vpn_session) {
    if (!sess_) return;
    memset(sess_.get(), 0, sizeof *sess_);
    sess_->sock = -1;
}

extern "C" int session_take_copy(vpn_session* out, unsigned parts) {
    // Under the engine's lock: the session thread rewrites the record and the
    // teardown clears the certificates it shares under it, so the copy is of
    // one session and its references are of live objects.
    mtx_guard hold(session_control::lock());
    const vpn_session* from = &current_session;
    if (from->host[0] == '\0' && (parts & SESSION_COPY_OR_RUNNING) != 0 &&
        g_l3vpn_data.sess.host[0] != '\0')
        from = &g_l3vpn_data.sess;
    copy_session_record(out, from);
    bool has_host = out->host[0] != '\0';
    const unsigned char* bytes = out->cert_data;
    uint32_t bytes_len = out->cert_data_len;
    out->cert_data = nullptr;
    out->cert_data_len = 0;
    if (has_host && (parts & SESSION_COPY_CERTS) != 0) {
        out->sock = -1;
        out->ctx = nullptr;
        out->ssl = nullptr;
        __atomic_store_n(&out->manually_stop, 0u, __ATOMIC_RELEASE);
        vpn_session_certs_take_refs(out);
    } else {
        vpn_session_forget_connection(out);
    }
    if (has_host && (parts & SESSION_COPY_CERT_BYTES) != 0 && bytes != nullptr && bytes_len > 0) {
        out->cert_data = static_cast<unsigned char*>(malloc(bytes_len));
        if (out->cert_data != nullptr) {
            memcpy(out->cert_data, bytes, bytes_len);
            out->cert_data_len = bytes_len;
        }
    }
    return has_host ? 1 : 0;
}

extern "C" int session_take_own_copy(vpn_session* out, unsigned parts) {
    if (session_take_copy(out, parts | SESSION_COPY_CERTS | SESSION_COPY_CERT_BYTES) == 0)
        return 0;
    // Loaded outside the lock: the load may ask the application for a password.
    X509_free(out->x509);
    out->x509 = nullptr;
    EVP_PKEY_free(out->pkey);
    out->pkey = nullptr;
    parse_session_cert_file(out);
    if (out->cert_data != nullptr) {
        OPENSSL_cleanse(out->cert_data, out->cert_data_len);
        free(out->cert_data);
    }
    out->cert_data = nullptr;
    out->cert_data_len = 0;
    return 1;
}

extern "C" void current_session_clear(void) {
    mtx_guard hold(session_control::lock());
    memset(&current_session, 0, sizeof current_session);
    current_session.sock = -1;
}

std::unique_ptr<session_copy> session_copy::take(uint32_t flags, flags_mode mode) {
    std::unique_ptr<session_copy> copy(new (std::nothrow) session_copy);
    if (!copy || !copy->sess_) return nullptr;
    vpn_session& s = *copy->sess_;
    if (session_take_copy(&s, SESSION_COPY_CERTS) == 0) return nullptr;
    // The first pair and the second certificate are the connect's to choose.
    X509_free(s.x509);
    s.x509 = nullptr;
    EVP_PKEY_free(s.pkey);
    s.pkey = nullptr;
    X509_free(s.x509_ext);
    s.x509_ext = nullptr;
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
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
        if (*p < 0x20 || *p == 0x7f) return true;
    return false;
}

std::string url_escaped(const char* text) {
    std::string out(strlen(text) * 3 + 1, '\0');
    url_escape(text, out.data());
    out.resize(strlen(out.c_str()));
    return out;
}
