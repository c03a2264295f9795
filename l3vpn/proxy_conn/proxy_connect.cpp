// A gateway connection through the upstream proxy: the first CONNECT, and the
// authentication the proxy asks for.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "proxy_internal.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_log.h"
#include "vpn_proxy.h"

namespace {

constexpr uint32_t kDummyDevice = 4;

}  // namespace

int open_proxy_socket(const char* caller, vpn_session* announce, int* fd) {
    *fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (*fd < 0) {
        VPN_LOG_ERROR_("%s: create socket failed, error %d", caller, errno);
        return VPN_ERR_SOCKET_CREATE;
    }
    if (announce != nullptr && announce->server_type != kDummyDevice)
        vpncallback(announce, VPN_CB_SOCKET_CREATED, 0,
                    reinterpret_cast<void*>(static_cast<intptr_t>(*fd)), 0, nullptr, nullptr);
    const sockaddr_in& to = proxy_setting().proxy_addr;
    if (connect(*fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        VPN_LOG_ERROR_("%s: connect failed, error %d", caller, errno);
        close_proxy_socket(*fd);
        *fd = -1;
        return VPN_ERR_SOCKET_CONNECT;
    }
    return VPN_OK;
}

void close_proxy_socket(int fd) {
    if (fd > 0)
        close(fd);
}

extern "C" int proxy_connect(vpn_session* sess, const char* host, uint16_t port) {
    return c_boundary(__func__, 1, [&, fn = __func__]() -> int {
        if (sess == nullptr || host == nullptr)
            return VPN_ERR_PARAMETER;
        const proxy_setting_record& setting = proxy_setting();
        VPN_LOG_INFO_("connecting to proxy server %s:%u", setting.proxy_ip, proxy_port());
        // Checked before any socket exists: a refused target sends nothing.
        std::optional<std::string> request = proxy_connect_request(host, port, nullptr, nullptr);
        if (!request) {
            VPN_LOG_ERROR_("%s: gateway host is not a plain host name", fn);
            return VPN_ERR_PARAMETER;
        }
        int fd = -1;
        int rc = open_proxy_socket(fn, sess, &fd);
        if (rc != VPN_OK)
            return rc;

        char answer[kFirstAnswerSize];
        uint32_t answer_len = 0;
        rc = http_get_page(fd, request->c_str(), answer, sizeof answer - 1, &answer_len);
        if (rc != VPN_OK && rc != VPN_ERR_BUFFER_SMALL) {
            VPN_LOG_ERROR_("%s: send request to proxy server failed, error %d", fn, rc);
            close_proxy_socket(fd);
            return rc;
        }
        int status = http_get_status_code(answer);
        if (status == kStatusOk) {
            VPN_LOG_INFO_("proxy server authentication is not required");
            vpn_session_set_sock(sess, fd);
            return VPN_OK;
        }
        close_proxy_socket(fd);
        if (status != kStatusProxyAuth) {
            VPN_LOG_ERROR_("proxy server return code is not 200 or 407");
            return VPN_ERR_PROXY_REFUSED;
        }
        VPN_LOG_INFO_("Proxy server authentication required");
        int scheme = 0;
        rc = http_auth_get_info(answer, &scheme, nullptr, nullptr);
        if (rc != 0) {
            VPN_LOG_ERROR_("%s: cannot parse proxy response, error %d", fn, rc);
            return rc;
        }
        rc =
            scheme == PROXY_AUTH_BASIC ? basic_auth(sess, host, port) : ntlm_auth(sess, host, port);
        VPN_LOG_INFO_("connect to proxy server %s:%u %s", setting.proxy_ip, proxy_port(),
                      rc == VPN_OK ? "success" : "failed");
        return rc == VPN_OK ? VPN_OK : VPN_ERR_PROXY_REFUSED;
    });
}
