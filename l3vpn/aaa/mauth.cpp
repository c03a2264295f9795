// Mobile authentication over libquil: the authentication object with its
// registration and certificate, the channel that carries the login pages,
// one exchange over it, and the release of both.
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "aaa_internal.h"
#include "platform/paths.h"
#include "quil_transport.h"
#include "vpn_aaa.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_mauth.h"
#include "vpn_spa.h"

extern "C" {
// Prepares a device for mobile authentication and then carries login requests over a channel bound
// to it. mauth_load sets up the library, gets the certificate into g_mauth and connects
// g_mauth_net; after that mauth_download can write a request and read its reply, as often as
// needed, until mauth_free. dovev_vpn_download_mauth_cert takes the same path with a forced
// download, and frees both objects at its end. The two globals are the shared state, one of each
// for the process, and nothing here locks them. Library calls go through the table g_quil_api.
quil_mauth* g_mauth = nullptr;
quil_net* g_mauth_net = nullptr;
// The wrappers below read this table at the time of each call, so a replaced entry takes effect at
// once. It is filled during static initialization; a constructor of a global in another file must
// not count on it.
quil_api g_quil_api = quil_default_api();
}

namespace {

constexpr size_t kStorePathMax = 4095;
constexpr size_t kImeiMax = 63;
constexpr int kSessionIdLen = 32;
constexpr int kSpaFormMauth = 2;
constexpr int kSpaFormChannel = 1;
constexpr size_t kRequestBuffer = 4096;
constexpr size_t kReplyMax = 65535;
constexpr size_t kReadPiece = 16384;
constexpr char kCaSm2[] = "cert/sm2/ca.pem";
constexpr char kCaRsa[] = "cert/rsa/ca.pem";

struct tls_kind {
    int kind;
    const char* ca;  // relative to the state folder; null for none
};

// The protocol must not be null, as strcmp reads it; mauth_net_new puts "" in place of a null one.
tls_kind kind_of(const char* protocol) {
    if (strcmp(protocol, "sm2") == 0)
        return {QUIL_SSL_GM, kCaSm2};
    if (strcmp(protocol, "rsa") == 0)
        return {QUIL_SSL_STANDARD, kCaRsa};
    return {QUIL_SSL_NONE, nullptr};
}

const char* errtext(int code) {
    return quil_strerror_lib(code);
}

void pause_ms(int ms) {
    if (ms > 0)
        usleep(static_cast<useconds_t>(ms) * 1000);
}

// The 32-byte SPA field of the marked ClientHello in the given form, when an
// SPA session is known.
bool spa_session_id(int form, uint8_t out[kSessionIdLen]) {
    // The first call just tells whether there is an SPA session; its bytes are not used. The field
    // itself comes from the second call, which reports success with 1, not 0. On false, out must
    // not be used.
    uint8_t encrypted[16];
    if (dovev_get_spa_sess_encrypt(encrypted, sizeof encrypted) != 0)
        return false;
    return dovev_get_spa_sess_32Hex(form, out, kSessionIdLen) == 1;
}

// Site and user name become part of a file name: neither may leave the folder.
bool name_part_safe(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// Every text of a record from an application ends within its field.
void terminate_texts(mauth_param* p) {
    p->username[sizeof p->username - 1] = '\0';
    p->register_code[sizeof p->register_code - 1] = '\0';
    p->host[sizeof p->host - 1] = '\0';
    p->protocol[sizeof p->protocol - 1] = '\0';
    p->appid[sizeof p->appid - 1] = '\0';
    p->secret_key[sizeof p->secret_key - 1] = '\0';
    p->pin[sizeof p->pin - 1] = '\0';
    p->log_path[sizeof p->log_path - 1] = '\0';
    p->imei[sizeof p->imei - 1] = '\0';
    p->sitename[sizeof p->sitename - 1] = '\0';
}

// Changes the record in place, so the caller's later steps see the new name. Whatever is not "sm2"
// becomes "sm2": "rsa" gives "sm2", and "sm2" gives "rsa".
void switch_protocol(mauth_param* param) {
    const char* next = strcmp(param->protocol, "sm2") == 0 ? "rsa" : "sm2";
    memset(param->protocol, 0, sizeof param->protocol);
    copy_field(param->protocol, next);
}

// The certificate with one protocol, then once more with the other.
int load_cert_either_protocol(int force, mauth_param* param) {
    // On success param->protocol holds the protocol that worked, and mauth_load and the
    // certificate download pass that same field to mauth_net_new. With "rsa" failing and "sm2"
    // working, the channel is therefore opened with "sm2".
    if (mauth_load_cert(force, param) == 0)
        return 0;
    VPN_LOG_ERROR_("mauth_load_cert error, download cert failed with protocol[%s].",
                   param->protocol);
    switch_protocol(param);
    VPN_LOG_INFO_("mauth_load_cert start protocol is [%s].", param->protocol);
    int rc = mauth_load_cert(force, param);
    if (rc != 0)
        VPN_LOG_ERROR_("mauth_load_cert error, download cert failed with protocol[%s].",
                       param->protocol);
    return rc;
}

int global_init(const mauth_param& param, const char* tag) {
    VPN_LOG_INFO_("%s mauth sdk version=%s.", tag, quil_version_lib());
    quil_global_config config{param.log_path, 0};
    int rc = quil_global_init_lib(&config);
    if (rc != 0)
        VPN_LOG_ERROR_("%s global init failed: %s.", tag, errtext(rc));
    return rc;
}

// "Content-Length:" of a header, 0 when absent.
size_t declared_length(std::string_view header) {
    // The name is 15 characters long, so the digits are looked for in the 24 characters after it.
    // atoll skips the blank and stops at the line end: "Content-Length: 120" gives 120. A negative
    // number counts as 0, because the result is unsigned and would otherwise become huge.
    size_t at = header.find("Content-Length:");
    if (at == std::string_view::npos)
        return 0;
    std::string digits(header.substr(at + 15, 24));
    long long v = atoll(digits.c_str());
    return v < 0 ? 0 : static_cast<size_t>(v);
}

}  // namespace

// One settings object for the process, handed out by reference: a caller that changes it changes
// the tries and pauses of the loops below, even of one that is running.
mauth_timing& mauth_timing_settings() {
    static mauth_timing timing;
    return timing;
}

extern "C" {

quil_api quil_default_api(void) {
    return quil_api{quil_global_init,
                    quil_version,
                    quil_strerror,
                    quil_mauth_new,
                    quil_mauth_device_check_status,
                    quil_mauth_device_register,
                    quil_mauth_cert_check_status,
                    quil_mauth_cert_download,
                    quil_net_new,
                    quil_net_connect,
                    quil_net_write,
                    quil_net_read,
                    quil_net_free,
                    quil_mauth_free,
                    quil_global_cleanup};
}

// The transport is installed on each initialization, ahead of the library's own start, so it is in
// place before an object or a channel is made.
int quil_global_init_lib(const quil_global_config* c) {
    quil_set_transport(quil_tls_transport());
    return g_quil_api.global_init(c);
}
const char* quil_version_lib(void) {
    return g_quil_api.version();
}
const char* quil_strerror_lib(int code) {
    // The texts go straight into "%s" of log lines, where a null pointer is not allowed; an
    // unknown code therefore gives an empty text.
    const char* text = g_quil_api.strerror(code);
    return text != nullptr ? text : "";
}
int quil_mauth_new_lib(const quil_mauth_config* c, quil_mauth** out) {
    return g_quil_api.mauth_new(c, out);
}
int quil_mauth_device_check_status_lib(quil_mauth* m) {
    return g_quil_api.mauth_device_check_status(m);
}
int quil_mauth_device_register_lib(quil_mauth* m, const char* code) {
    return g_quil_api.mauth_device_register(m, code);
}
int quil_mauth_cert_check_status_lib(quil_mauth* m) {
    return g_quil_api.mauth_cert_check_status(m);
}
int quil_mauth_cert_download_lib(quil_mauth* m, const char* pin) {
    return g_quil_api.mauth_cert_download(m, pin);
}
int quil_net_new_lib(const quil_net_config* c, quil_net** out) {
    return g_quil_api.net_new(c, out);
}
int quil_net_connect_lib(quil_net* n) {
    return g_quil_api.net_connect(n);
}
int quil_net_write_lib(quil_net* n, const void* data, uint32_t len, int* errors) {
    return g_quil_api.net_write(n, data, len, errors);
}
int quil_net_read_lib(quil_net* n, void* buf, uint32_t cap, int* errors) {
    return g_quil_api.net_read(n, buf, cap, errors);
}
void quil_net_free_lib(quil_net* n) {
    g_quil_api.net_free(n);
}
void quil_mauth_free_lib(quil_mauth* m) {
    g_quil_api.mauth_free(m);
}
void quil_global_cleanup_lib(void) {
    g_quil_api.global_cleanup();
}

void get_temp_path(char* out, size_t size) {
    if (out == nullptr || size == 0)
        return;
    c_boundary(__func__, 0, [&] {
        std::string path = tervox_path(kTervoxStateDir) + "/";
        // A path that fills the buffer is cut and gets no terminator. mauth_load_cert allows for
        // this: it passes one byte less than its zeroed buffer, so the last byte stays 0.
        size_t n = path.size() < size ? path.size() : size;
        memcpy(out, path.data(), n);
        if (n < size)
            out[n] = '\0';
        return 0;
    });
}

// Leaves a ready object in g_mauth on 0. A failure after quil_mauth_new leaves the object there
// too; the next load or a mauth_free with mode 0 or 1 releases it. With force_download other than
// 1, a certificate that is still good is kept.
int mauth_load_cert(int force_download, mauth_param* param) {
    return c_boundary(__func__, QUIL_ERR_NO_MEMORY, [&]() -> int {
        std::string_view site = field_text(param->sitename);
        std::string_view user = field_text(param->username);
        if (!name_part_safe(site) || !name_part_safe(user)) {
            VPN_LOG_ERROR_("mauth_load_cert: the site or user name would leave the state folder");
            return QUIL_ERR_ARGUMENT;
        }
        char folder[512] = {0};
        get_temp_path(folder, sizeof folder - 1);
        // One store for each pair of site and user: site "hq" and user "ann" give
        // "hq.net_mauth_ann.store" in the state folder. The lengths are passed with "%.*s" because
        // a view need not end in a terminator.
        std::string store =
            aaa::text_printf("%s%.*s.net_mauth_%.*s.store", folder, static_cast<int>(site.size()),
                             site.data(), static_cast<int>(user.size()), user.data());
        if (store.size() > kStorePathMax) {
            VPN_LOG_ERROR_("mauth_load_cert: the store file path is too long");
            return QUIL_ERR_ARGUMENT;
        }
        tls_kind kind = kind_of(param->protocol);
        std::string ca = kind.ca != nullptr ? std::string(folder) + kind.ca : "";
        uint8_t session_id[kSessionIdLen];
        bool spa = spa_session_id(kSpaFormMauth, session_id);
        std::string header_val;
        if (spa)
            header_val = "SPA-Session=" + spa_session_text();
        else
            VPN_LOG_INFO_("mauth_load_cert: spa off.");
        // The record may come from an application: every text up to its field's end.
        std::string username(field_text(param->username));
        // The config below holds bare pointers into these strings, so they must stay alive and
        // unchanged until the calls that use it are done.
        std::string code(field_text(param->register_code));
        std::string appid(field_text(param->appid));
        std::string pin(field_text(param->pin));
        std::string imei(field_text(param->imei).substr(0, kImeiMax));
        std::string host(field_text(param->host));
        // The application id and its key go together: if either is empty, both are passed as null.
        bool with_app = param->appid[0] != '\0' && param->secret_key[0] != '\0';
        aaa::secret_string secret(with_app ? std::string(field_text(param->secret_key)).c_str()
                                           : "");
        quil_mauth_config config{};
        config.username = username.c_str();
        config.pin = pin.c_str();
        config.store_file = store.c_str();
        config.socket = {-1, host.c_str(), static_cast<int>(param->port)};
        config.ssl = {kind.kind,
                      kind.ca != nullptr ? ca.c_str() : nullptr,
                      nullptr,
                      0,
                      spa ? session_id : nullptr,
                      spa ? kSessionIdLen : 0};
        config.appid = with_app ? appid.c_str() : nullptr;
        config.secret_key = with_app ? secret.c_str() : nullptr;
        config.imei = imei.c_str();
        // With an SPA session its text also goes out as a Cookie header, beside the 32-byte field
        // in the TLS settings; without one both are null.
        config.http_header_key = spa ? "Cookie" : nullptr;
        config.http_header_val = spa ? header_val.c_str() : nullptr;
        VPN_LOG_INFO_(
            "mauth_load_cert: user %s, store %s, no_verify %d, host %s, port %u, ca "
            "file %s, ca path %s, appid %s",
            username.c_str(), store.c_str(), config.ssl.no_verify, host.c_str(), param->port,
            kind.ca != nullptr ? ca.c_str() : "(none)", "(none)",
            with_app ? appid.c_str() : "(none)");

        // The old object has to go first, since quil_mauth_new writes its result over g_mauth and
        // the old pointer would be lost. Mode 1 leaves the channel alone.
        mauth_free(1);
        int rc = quil_mauth_new_lib(&config, &g_mauth);
        if (rc != 0) {
            VPN_LOG_ERROR_("mauth_load_cert: quil_mauth_new failed: %s", errtext(rc));
            return rc;
        }
        // Registration comes before the certificate. A device already known skips it and the
        // register code stays unused; a status other than "not registered" ends the load.
        rc = quil_mauth_device_check_status_lib(g_mauth);
        if (rc == QUIL_ERR_NOT_REGISTERED) {
            VPN_LOG_ERROR_("mauth_load_cert: the device is not registered, register it.");
            rc = quil_mauth_device_register_lib(g_mauth, code.c_str());
            if (rc != 0) {
                VPN_LOG_ERROR_("mauth_load_cert: quil_mauth_device_register failed error: %s",
                               errtext(rc));
                return rc;
            }
        } else if (rc != 0) {
            VPN_LOG_ERROR_("mauth_load_cert: quil_mauth_device_register failed error: %s",
                           errtext(rc));
            return rc;
        }
        rc = quil_mauth_cert_check_status_lib(g_mauth);
        // Three outcomes: a good certificate ends the load unless a download is forced, a missing
        // or expired one leads to the download, and other codes are returned as they are.
        if (rc == 0) {
            if (force_download != 1)
                return 0;
        } else if (rc == QUIL_ERR_CERT_MISSING || rc == QUIL_ERR_CERT_EXPIRED) {
            VPN_LOG_INFO_("mauth_load_cert: quil_mauth_cert_check_status not exist or expired.");
        } else {
            VPN_LOG_ERROR_("mauth_load_cert: quil_mauth_cert_check_status failed: %d, %s", rc,
                           errtext(rc));
            return rc;
        }
        rc = quil_mauth_cert_download_lib(g_mauth, pin.c_str());
        if (rc == 0)
            VPN_LOG_INFO_("mauth_load_cert: quil_mauth_cert_download success.");
        else
            VPN_LOG_ERROR_("mauth_load_cert: quil_mauth_cert_download failed: %s", errtext(rc));
        return rc;
    });
}

// Replaces the channel in g_mauth_net and connects it. The mauth object is passed on to the
// channel by pointer, so it must outlive the channel; mauth_free with mode 0 keeps that order.
int mauth_net_new(quil_mauth* mauth, const char* host, unsigned port, const char* protocol,
                  const char* pin) {
    tls_kind kind = kind_of(protocol != nullptr ? protocol : "");
    if (kind.kind == QUIL_SSL_NONE)
        VPN_LOG_ERROR_("mauth_net_new: unknown protocol [%s], plain channel",
                       protocol != nullptr ? protocol : "");
    uint8_t session_id[kSessionIdLen];
    bool spa = spa_session_id(kSpaFormChannel, session_id);
    if (!spa)
        VPN_LOG_INFO_("mauth_net_new: spa off.");
    quil_net_config settings{};
    settings.socket = {-1, host, static_cast<int>(port)};
    settings.ssl = {
        kind.kind, kind.ca, nullptr, 0, spa ? session_id : nullptr, spa ? kSessionIdLen : 0};
    settings.reserved = nullptr;
    settings.mauth = mauth;
    settings.pin = pin;
    // Mode 2 frees just the old channel. Mode 0 would also destroy the object that mauth points
    // to, which the new channel is about to use.
    mauth_free(2);
    int rc = quil_net_new_lib(&settings, &g_mauth_net);
    if (rc != 0) {
        VPN_LOG_ERROR_("mauth_net_new error, quil_net_new failed.");
        return rc;
    }
    const mauth_timing& timing = mauth_timing_settings();
    // A connect can need several calls on the same channel. The two "not ready" codes mean call
    // again after a pause; other failures end the loop at once.
    for (int call = 1;; ++call) {
        rc = quil_net_connect_lib(g_mauth_net);
        if (rc == 0)
            return 0;
        if (rc != QUIL_ERR_SOCKET_NOT_READY && rc != QUIL_ERR_FILE_NOT_READY) {
            VPN_LOG_ERROR_("quil_net_connect error, quil_net_connect.");
            return rc;
        }
        // Tested before the pause, so no time is spent waiting after the last try: with
        // connect_tries at 3 there are three calls and two pauses.
        if (call >= timing.connect_tries) {
            VPN_LOG_ERROR_("quil_net_connect error, not connected after %d tries.", call);
            return rc;
        }
        VPN_LOG_ERROR_("quil_net_connect not ready (%s), retry.", errtext(rc));
        pause_ms(timing.connect_pause_ms);
    }
}

// Returns 0 once the whole request is out. *written is added to, not set, so the caller starts it
// at 0; after a failure it holds the bytes that did go out.
int mauth_net_write(quil_net* net, const char* request, int* written) {
    if (net == nullptr || request == nullptr || written == nullptr)
        return MAUTH_NET_FAILED;
    size_t len = strlen(request);
    size_t done = 0;
    const mauth_timing& timing = mauth_timing_settings();
    int retries = 0;
    while (done < len) {
        int errors[2] = {0, 0};
        size_t piece = len - done;
        // At most 4,095 bytes go out in one call. A request of 5,000 bytes is offered as 4,095 and
        // then 905, or in more pieces when a call accepts less than it was given.
        if (piece > kRequestBuffer - 1)
            piece = kRequestBuffer - 1;
        int n = quil_net_write_lib(net, request + done, static_cast<uint32_t>(piece), errors);
        // The TLS code is looked at before the return value, because a write that has to wait is
        // not a failure. done stays as it was, so the same bytes are offered again.
        if (errors[1] == QUIL_TLS_WANT_READ || errors[1] == QUIL_TLS_WANT_WRITE) {
            VPN_LOG_INFO_(errors[1] == QUIL_TLS_WANT_READ
                              ? "dovev_vpn_download_mauth_cert read retry."
                              : "dovev_vpn_download_mauth_cert write retry.");
            // Counted over the whole request and not reset by progress, which bounds the total
            // waiting. With io_tries at 5, the fifth wait fails the write after four pauses.
            if (++retries >= timing.io_tries)
                return MAUTH_NET_FAILED;
            pause_ms(timing.io_pause_ms);
            continue;
        }
        // A return of 0 without an error code is a failure as well; taken as progress it would
        // repeat the loop forever.
        if (errors[1] != 0 || n <= 0) {
            VPN_LOG_ERROR_("mauth_net_write: failed, ret %d, socket error %d, tls error %d", n,
                           errors[0], errors[1]);
            return MAUTH_NET_FAILED;
        }
        done += static_cast<size_t>(n);
        *written += n;
    }
    VPN_LOG_INFO_("mauth_net_write: %zu bytes written", done);
    return 0;
}

// Reads one reply and copies as much of it as fits into out. total may be null, and otherwise
// grows by the bytes received. On failure out is left as it was, even when part of the reply had
// arrived.
int mauth_net_read(quil_net* net, int* total, char* out, int out_size) {
    if (net == nullptr || out == nullptr || out_size < 0)
        return MAUTH_NET_FAILED;
    return c_boundary(__func__, MAUTH_NET_FAILED, [&]() -> int {
        // The reply is read through its declared body, so nothing of it is left
        // for the next exchange; at most 65,535 bytes are kept.
        std::vector<char> reply;
        reply.reserve(kReadPiece);
        // Until the header is complete the length is unknown, so the limit stands in for it. The
        // loop condition then works for both phases.
        size_t wanted = kReplyMax;
        bool header_seen = false;
        const mauth_timing& timing = mauth_timing_settings();
        int retries = 0;
        for (int pass = 1; reply.size() < wanted; ++pass) {
            VPN_LOG_DEBUG_("mauth_net_read: pass %d", pass);
            int errors[2] = {0, 0};
            size_t room = wanted - reply.size();
            size_t piece = room < kReadPiece ? room : kReadPiece;
            size_t at = reply.size();
            reply.resize(at + piece);
            int n = quil_net_read_lib(net, reply.data() + at, static_cast<uint32_t>(piece), errors);
            if (errors[1] == QUIL_TLS_WANT_READ || errors[1] == QUIL_TLS_WANT_WRITE) {
                // Takes back the room added for this pass, so that the next one reads to the same
                // place and no filler bytes end up in the reply.
                reply.resize(at);
                if (++retries >= timing.io_tries)
                    return MAUTH_NET_FAILED;
                pause_ms(timing.io_pause_ms);
                continue;
            }
            if (errors[1] != 0 || n <= 0) {
                VPN_LOG_ERROR_("mauth_net_read: failed, ret %d, socket error %d, tls error %d", n,
                               errors[0], errors[1]);
                return MAUTH_NET_FAILED;
            }
            reply.resize(at + static_cast<size_t>(n));
            if (total != nullptr)
                *total += n;
            if (header_seen)
                continue;
            std::string_view seen(reply.data(), reply.size());
            // The blank line may be split between two reads, so the search starts three bytes
            // before the new piece. With 100 bytes already held it starts at 97 and finds an end
            // whose last byte is the first new one.
            size_t end = seen.find("\r\n\r\n", at > 3 ? at - 3 : 0);
            if (end == std::string_view::npos)
                continue;
            header_seen = true;
            size_t header_len = end + 4;
            size_t body = declared_length(seen.substr(0, header_len));
            // header_len cannot exceed kReplyMax here, as no more than that has been read, so the
            // subtraction does not wrap. A header of 300 bytes with a body of 1,000 gives 1,300; a
            // body of 70,000 gives 65,535. Without a declared length the reply ends with its
            // header.
            wanted = body > kReplyMax - header_len ? kReplyMax : header_len + body;
            if (header_len + body > kReplyMax)
                VPN_LOG_WARNING_("mauth_net_read: reply of %zu bytes kept to %zu",
                                 header_len + body, kReplyMax);
        }
        // Bytes past the announced end are not this reply's.
        if (reply.size() > wanted)
            reply.resize(wanted);
        VPN_LOG_INFO_("mauth_net_read: reply length %zu", reply.size());
        // No terminator is added. A caller that wants text passes a zeroed buffer larger than the
        // 65,535-byte limit, as read_login_page does.
        size_t n = reply.size() < static_cast<size_t>(out_size) ? reply.size()
                                                                : static_cast<size_t>(out_size);
        memcpy(out, reply.data(), n);
        aaa::cleanse(reply.data(), reply.size());
        return 0;
    });
}

// Needs a successful mauth_load first. The exchange runs over the channel already in g_mauth_net,
// so host, port, protocol and pin do not choose where the request goes: host and pin are tested
// for null, and all four are otherwise just logged.
int mauth_download(const char* host, unsigned port, const char* request, const char* protocol,
                   const char* pin, char* out, int out_size) {
    return c_boundary(__func__, 1, [&]() -> int {
        VPN_LOG_INFO_(
            "mauth_download: host %s, port %u, request length %zu, protocol %s, pin "
            "length %zu",
            host != nullptr ? host : "", port, request != nullptr ? strlen(request) : 0,
            protocol != nullptr ? protocol : "", pin != nullptr ? strlen(pin) : 0);
        // out is emptied for a missing argument, but not on the failures further down; callers
        // must go by the return value.
        if (request == nullptr || host == nullptr || pin == nullptr || out == nullptr) {
            if (out != nullptr && out_size > 0)
                out[0] = '\0';
            VPN_LOG_ERROR_("mauth_download: the para is null, return failed");
            return 1;
        }
        if (request[0] == '\0') {
            VPN_LOG_ERROR_("mauth_download have no request, stop download.");
            return 1;
        }
        if (g_mauth == nullptr) {
            VPN_LOG_ERROR_("mauth_download failed ,mauth is NULL.");
            return 1;
        }
        if (g_mauth_net == nullptr) {
            VPN_LOG_ERROR_("mauth_download failed ,mauth net is NULL.");
            return 1;
        }
        int written = 0;
        if (mauth_net_write(g_mauth_net, request, &written) != 0) {
            VPN_LOG_ERROR_("mauth_download: mauth_net_write failed.");
            return 1;
        }
        int total = written;
        if (mauth_net_read(g_mauth_net, &total, out, out_size) != 0) {
            VPN_LOG_ERROR_("mauth_download: mauth_net_read failed.");
            return 1;
        }
        return 0;
    });
}

// Mode 0 frees both, 1 the authentication object and 2 the channel. Pointers are cleared after
// their release, so repeated calls find nothing to do.
void mauth_free(int mode) {
    // The channel goes first because it was given a pointer to the authentication object.
    if ((mode == 0 || mode == 2) && g_mauth_net != nullptr) {
        VPN_LOG_INFO_("mauth_free: free the mauth channel");
        quil_net_free_lib(g_mauth_net);
        g_mauth_net = nullptr;
    }
    if ((mode == 0 || mode == 1) && g_mauth != nullptr) {
        VPN_LOG_INFO_("mauth_free: free the mauth object");
        quil_mauth_free_lib(g_mauth);
        g_mauth = nullptr;
        // The library is shut down along with the object, not with the channel; freeing a channel
        // alone leaves it running.
        quil_global_cleanup_lib();
    }
}

// On 0 both globals stay set for mauth_download. The record comes by value, so the protocol switch
// and the wiping of the key touch this copy and not the caller's.
int mauth_load(mauth_param param) {
    return c_boundary(__func__, 1, [&]() -> int {
        terminate_texts(&param);
        VPN_LOG_INFO_("mauth_load: host %s, port %u, protocol %s", param.host, param.port,
                      param.protocol);
        if (global_init(param, "mauth_load") != 0)
            return 1;
        // Passes 0, so a certificate that is present and still valid is used again without a
        // download.
        int rc = load_cert_either_protocol(0, &param);
        aaa::cleanse(param.secret_key, sizeof param.secret_key);
        if (rc != 0)
            return 1;
        if (mauth_net_new(g_mauth, param.host, param.port, param.protocol, param.pin) != 0) {
            VPN_LOG_ERROR_("mauth_download: mauth_net_new failed.");
            return 1;
        }
        return 0;
    });
}

int dovev_vpn_download_mauth_cert(mauth_param param) {
    return c_boundary(__func__, 1, [&]() -> int {
        terminate_texts(&param);
        VPN_LOG_INFO_("dovev_vpn_download_mauth_cert: host %s, port %u, protocol %s", param.host,
                      param.port, param.protocol);
        // Fills in the gateway address when none is stored yet, and keeps one that is. An IPv6
        // host is saved as given; a name is resolved first and its first address saved. A name
        // without an address saves nothing, and the download still goes ahead.
        if (g_vpn_viste_host[0] == '\0' || g_vpn_viste_port < 1) {
            if (is_ipv6_host(param.host)) {
                save_l3vpn_host_info(param.host, static_cast<int>(param.port));
            } else {
                openssl_init();
                host_ip_info info = get_host_ip(param.host, 0);
                if (info.count > 0)
                    save_l3vpn_host_info(info.ip_text[0], static_cast<int>(param.port));
            }
        }
        if (global_init(param, "dovev_vpn_download_mauth_cert") != 0)
            return 1;
        // Passes 1, so a new certificate is fetched even when the present one is valid.
        int rc = load_cert_either_protocol(1, &param);
        aaa::cleanse(param.secret_key, sizeof param.secret_key);
        if (rc != 0) {
            mauth_free(0);
            return 1;
        }
        rc = mauth_net_new(g_mauth, param.host, param.port, param.protocol, param.pin);
        if (rc == 0)
            VPN_LOG_INFO_("mauth_download: mauth_net_new connect successfully.");
        else
            VPN_LOG_ERROR_("mauth_download: mauth_net_new failed.");
        // The channel was opened to see whether the new certificate connects; it is not kept. The
        // result was taken before this, so freeing does not change it.
        mauth_free(0);
        return rc == 0 ? 0 : 1;
    });
}

}  // extern "C"
