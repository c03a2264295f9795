// One request and one answer on the proxy's socket.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <string_view>

#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_proxy.h"

namespace {

constexpr uint32_t kDropPiece = 256;

bool request_logging_on() { return g_printlogtraffic != 0; }

}  // namespace

extern "C" int http_dummy_read(int sock, uint32_t count) {
    char piece[kDropPiece];
    while (count > 0) {
        ssize_t n = recv(sock, piece, std::min(count, kDropPiece), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        count -= static_cast<uint32_t>(n);
    }
    return 0;
}

extern "C" int http_get_page(int sock, const char* request, char* buf, uint32_t capacity,
                             uint32_t* len) {
    return c_boundary(__func__, 1, [&]() -> int {
        if (buf == nullptr || len == nullptr)
            return VPN_ERR_PARAMETER;
        *len = 0;
        buf[0] = '\0';
        if (request != nullptr) {
            size_t request_len = strlen(request);
            if (request_logging_on())
                VPN_LOG_INFO_("proxy request:\n%s\n", proxy_request_for_log(request).c_str());
            // MSG_NOSIGNAL: a proxy that already closed must not kill the process.
            ssize_t sent = send(sock, request, request_len, MSG_NOSIGNAL);
            if (sent < 0 || static_cast<size_t>(sent) != request_len) {
                VPN_LOG_ERROR_("send fail, ret: %d, errno: %d", static_cast<int>(sent), errno);
                return VPN_ERR_SOCKET_SEND;
            }
        }

        // Until the header is complete, read what fits; then up to its declared end.
        uint32_t received = 0;
        uint32_t wanted = capacity;
        uint64_t answer_len = 0;
        bool framed = false;
        while (received < wanted) {
            ssize_t n = recv(sock, buf + received, wanted - received, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                VPN_LOG_ERROR_("read failed, ret: %d, errno: %d", static_cast<int>(n), errno);
                buf[received] = '\0';
                return VPN_ERR_SOCKET_READ;
            }
            if (n == 0) {
                VPN_LOG_ERROR_("http_get_page: server close connection");
                buf[received] = '\0';
                return VPN_ERR_SOCKET_CLOSE;
            }
            received += static_cast<uint32_t>(n);
            if (framed)
                continue;
            size_t header_len = proxy_answer_header_len(std::string_view(buf, received));
            if (header_len == 0)
                continue;
            framed = true;
            uint64_t body_len =
                proxy_answer_content_length(std::string_view(buf, header_len), nullptr);
            if (body_len > kProxyAnswerBodyMax) {
                VPN_LOG_ERROR_("http_get_page: answer body too long");
                buf[received] = '\0';
                return 1;
            }
            answer_len = header_len + body_len;
            wanted = static_cast<uint32_t>(std::min<uint64_t>(answer_len, capacity));
        }
        buf[received] = '\0';
        *len = received;
        if (framed && answer_len > received) {
            if (http_dummy_read(sock, static_cast<uint32_t>(answer_len - received)) != 0) {
                VPN_LOG_ERROR_("http_get_page: dummy read failed");
                return 1;
            }
            return VPN_ERR_BUFFER_SMALL;
        }
        return VPN_OK;
    });
}
