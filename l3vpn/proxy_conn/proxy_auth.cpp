// Basic and NTLM authentication with the proxy, and the credentials event.
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "proxy_internal.h"
#include "vpn_base64.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_ntlm.h"
#include "vpn_proxy.h"

namespace {

// Clears a request text that carried credentials once it has been sent.
struct wiped_text {
    std::string text;
    ~wiped_text() { OPENSSL_cleanse(text.data(), text.size()); }
};

struct ntlm_ctx_owner {
    ntlm_ctx* ctx = nullptr;
    ~ntlm_ctx_owner() {
        if (ctx != nullptr)
            ntlm_ctx_free(&ctx);
    }
};

// One request on `fd` and its answer; 0 or 23 mean an answer to look at.
bool exchange(int fd, const std::string& request, char* answer, uint32_t answer_size, int* rc) {
    uint32_t answer_len = 0;
    *rc = http_get_page(fd, request.c_str(), answer, answer_size - 1, &answer_len);
    return *rc == VPN_OK || *rc == VPN_ERR_BUFFER_SMALL;
}

bool stored_password_empty() {
    return proxy_setting().proxy_pass[0] == '\0';
}

// The Base64 of "user:password", sized from both.
bool basic_credentials(wiped_text* out) {
    const proxy_setting_record& s = proxy_setting();
    wiped_text user_pass;
    user_pass.text.append(s.proxy_user).append(":").append(s.proxy_pass);
    char* encoded = base64_encode(reinterpret_cast<const unsigned char*>(user_pass.text.data()),
                                  user_pass.text.size());
    if (encoded == nullptr)
        return false;
    out->text.assign(encoded);
    OPENSSL_cleanse(encoded, strlen(encoded));
    base64_free(encoded);
    return true;
}

}  // namespace

extern "C" int do_proxy_auth_callback(vpn_session* sess) {
    return c_boundary(__func__, VPN_ERR_CALLBACK, [&]() -> int {
        proxy_auth_request request{};
        request.type = PROXY_AUTH_REQUEST_TYPE;
        std::string addr =
            std::string(proxy_setting().proxy_ip) + ":" + std::to_string(proxy_port());
        memcpy(request.addr, addr.data(), std::min(addr.size(), sizeof request.addr - 1));
        auto input = std::make_unique<auth_input>();
        int input_size = sizeof(auth_input);
        int rc = -1;
        if (sess != nullptr && sess->callback != nullptr)
            rc = sess->callback(VPN_CB_PROXY_CREDENTIALS, 0, &request, sizeof request, input.get(),
                                &input_size);
        if (rc == 0 && input_size != 0) {
            // The application may fill a field to its last byte: each is read only
            // within itself.
            input->user[sizeof input->user - 1] = '\0';
            input->password[sizeof input->password - 1] = '\0';
            input->password2[sizeof input->password2 - 1] = '\0';
            proxy_store_credentials(input->user, input->password, input->password2);
            OPENSSL_cleanse(input.get(), sizeof(auth_input));
            return VPN_OK;
        }
        OPENSSL_cleanse(input.get(), sizeof(auth_input));
        VPN_LOG_ERROR_("proxy auth callback isn't prcessed by upper layer.");
        return VPN_ERR_CALLBACK;
    });
}

// The stored credentials first; when the proxy refuses them, the
// application's. At most two attempts, each on a socket of its own.
extern "C" int basic_auth(vpn_session* sess, const char* host, uint16_t port) {
    return c_boundary(__func__, 1, [&, fn = __func__]() -> int {
        if (sess == nullptr || host == nullptr)
            return VPN_ERR_PARAMETER;
        bool asked = false;
        for (;;) {
            if (stored_password_empty() && !asked) {
                int rc = do_proxy_auth_callback(sess);
                if (rc != VPN_OK)
                    return rc;
                asked = true;
            }
            wiped_text credentials;
            if (!basic_credentials(&credentials)) {
                VPN_LOG_ERROR_("%s: base64 encode user and mima failed", fn);
                return 1;
            }
            std::optional<std::string> built =
                proxy_connect_request(host, port, "Basic", credentials.text.c_str());
            if (!built)
                return VPN_ERR_PARAMETER;
            wiped_text request{std::move(*built)};

            int fd = -1;
            int rc = open_proxy_socket(fn, nullptr, &fd);
            if (rc != VPN_OK)
                return rc;
            char answer[kBasicAnswerSize];
            if (!exchange(fd, request.text, answer, sizeof answer, &rc)) {
                VPN_LOG_ERROR_("%s: send request to proxy failed, error %d", fn, rc);
                close_proxy_socket(fd);
                return rc;
            }
            VPN_LOG_INFO_("proxy server response:\n%s\n", answer);
            int status = http_get_status_code(answer);
            if (status == kStatusOk) {
                VPN_LOG_INFO_("proxy server connect success");
                vpn_session_set_sock(sess, fd);
                return VPN_OK;
            }
            close_proxy_socket(fd);
            if (status != kStatusProxyAuth || asked) {
                VPN_LOG_ERROR_("proxy server auth failed");
                return VPN_ERR_PROXY_REFUSED;
            }
            proxy_clear_credentials();
        }
    });
}

// NTLMv1 then NTLMv2 with the stored credentials, then the same two with the
// application's. NEGOTIATE and AUTHENTICATE of one attempt share its socket:
// the proxy ties the challenge to the connection.
extern "C" int ntlm_auth(vpn_session* sess, const char* host, uint16_t port) {
    return c_boundary(__func__, 1, [&, fn = __func__]() -> int {
        if (sess == nullptr || host == nullptr)
            return VPN_ERR_PARAMETER;
        bool asked = false;
        int version = NTLM_VERSION_1;
        for (int attempt = 1;; ++attempt) {
            VPN_LOG_ERROR_("do ntlm auth, loop %d", attempt);
            if (stored_password_empty() && !asked) {
                proxy_clear_credentials();
                int rc = do_proxy_auth_callback(sess);
                if (rc != VPN_OK)
                    return rc;
                asked = true;
                version = NTLM_VERSION_1;
            }
            const proxy_setting_record& s = proxy_setting();
            ntlm_ctx_owner ntlm;
            std::string negotiate;
            int rc = ntlm_build_negotiate_text(&ntlm.ctx, s.proxy_domain, s.proxy_user,
                                               s.proxy_pass, &negotiate);
            if (rc != VPN_OK || negotiate.empty()) {
                VPN_LOG_ERROR_("%s: build negotiate msg failed, error %d", fn, rc);
                return 1;
            }
            std::optional<std::string> request =
                proxy_connect_request(host, port, "NTLM", negotiate.c_str());
            if (!request)
                return VPN_ERR_PARAMETER;

            int fd = -1;
            rc = open_proxy_socket(fn, nullptr, &fd);
            if (rc != VPN_OK)
                return rc;
            char answer[kNtlmAnswerSize];
            if (!exchange(fd, *request, answer, sizeof answer, &rc)) {
                VPN_LOG_ERROR_("%s: send request to proxy failed, error %d", fn, rc);
                close_proxy_socket(fd);
                return rc;
            }
            VPN_LOG_INFO_("proxy server response:\n%s\n", answer);
            if (http_get_status_code(answer) != kStatusProxyAuth) {
                VPN_LOG_ERROR_("proxy server negotiate failed");
                close_proxy_socket(fd);
                return VPN_ERR_PROXY_REFUSED;
            }
            char* token = nullptr;
            int token_len = 0;
            int scheme = 0;
            rc = http_auth_get_info(answer, &scheme, &token, &token_len);
            if (rc != 0 || scheme != PROXY_AUTH_NTLM || token == nullptr) {
                VPN_LOG_ERROR_("%s: parse challenge msg failed, error %d", fn, rc);
                free(token);
                close_proxy_socket(fd);
                return VPN_ERR_PROXY_REFUSED;
            }

            VPN_LOG_INFO_("try ntlm v%s", version == NTLM_VERSION_1 ? "1" : "2");
            wiped_text authenticate;
            rc = ntlm_build_auth_text(ntlm.ctx, token, version, &authenticate.text);
            free(token);
            ntlm_ctx_free(&ntlm.ctx);
            if (rc != VPN_OK) {
                VPN_LOG_ERROR_("%s: build ntlm auth response failed", fn);
                close_proxy_socket(fd);
                return VPN_ERR_PROXY_REFUSED;
            }
            wiped_text second{
                proxy_connect_request(host, port, "NTLM", authenticate.text.c_str()).value_or("")};
            if (second.text.empty() || !exchange(fd, second.text, answer, sizeof answer, &rc)) {
                VPN_LOG_ERROR_("%s: send request to proxy failed, error %d", fn, rc);
                close_proxy_socket(fd);
                return VPN_ERR_PROXY_REFUSED;
            }
            int status = http_get_status_code(answer);
            if (status == kStatusOk) {
                vpn_session_set_sock(sess, fd);
                return VPN_OK;
            }
            close_proxy_socket(fd);
            if (status != kStatusProxyAuth || (asked && version == NTLM_VERSION_2)) {
                VPN_LOG_ERROR_("proxy server auth failed");
                return VPN_ERR_PROXY_REFUSED;
            }
            // Both versions refused the stored credentials: ask the application next.
            if (version == NTLM_VERSION_2)
                proxy_clear_credentials();
            version = NTLM_VERSION_2;
        }
    });
}
