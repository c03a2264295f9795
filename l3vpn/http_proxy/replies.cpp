// The answers the local HTTP proxy gives itself: its PAC script, the
// application-resource XML the gateway handed out, the 204 for requests it
// cannot serve, the 403 of the web ACL and the CONNECT confirmation.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <string>

#include "dovev_vpn.h"
#include "http_proxy_internal.h"
#include "proxy_io.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_http_proxy.h"
#include "vpn_portal.h"
#include "vpn_log.h"

namespace {

constexpr const char kXmlPathMark[] = "/___dovev_networks_mn_app_res_xml___";
constexpr const char kInvalidHost[] = "0.0.0.0";

// The 339 is the summed length of the three body pieces below (38 + 28 + 273), so a change to one
// of them must change it too. With the 72 bytes of this header the reply comes to 411.
constexpr const char k403Header[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 339\r\nContent-Type: text/html\r\n\r\n";
constexpr const char k403BodyHead[] = "<!DOCTYPE html><html lang=\"en\" xmlns=\"";
constexpr const char kXhtmlNamespace[] = "http://www.w3.org/1999/xhtml";
constexpr const char k403BodyTail[] =
    "\"><head><meta charset=\"utf-8\" /><title>Access Denied</title></head><body><div "
    "style=\"text-align:center; font-size:xx-large; font-weight:bolder; width:100%; top:45%; "
    "position:absolute;\">Access denied by security policy, please contact your "
    "administrator.</div></body></html>";

// The length goes in place of as many blanks as it has digits.
constexpr const char kPacHeaderHead[] = "HTTP/1.1 200 OK\r\nContent-Length:";
// A body of 1234 bytes gives "1234" and five blanks, so the header keeps one size for lengths of
// up to nine digits.
constexpr size_t kPacLengthBlanks = 9;
constexpr const char kPacHeaderTail[] = "\r\nContent-Type: text/plain\r\n\r\n";

std::string dotted(uint32_t network_order) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &network_order, text, sizeof text);
    return text;
}

// A browser takes a result without a type ("PROXY", "DIRECT") as invalid and
// goes direct, so every proxy return names its type.
std::string proxy_return(uint16_t port) { return "\"PROXY 127.0.0.1:" + std::to_string(port) + "\""; }

std::string direct_host_rule(const std::string& host) {
    return "\nif (\"" + host + "\" == host) return \"DIRECT\";\n";
}

// Stops in the middle of a statement, after "return ": the caller appends the direct or the proxy
// result.
std::string in_net(const network_v4& n) {
    return "\nif (isInNet(host,\"" + dotted(n.net) + "\", \"" + dotted(n.mask) + "\")) return ";
}

// The session flag is left out, so only the proxy's own stop flag cuts these sends short.
proxy_stop_flags front_stop() { return {&http_proxy_manually_stop, nullptr}; }

}  // namespace

std::string http_proxy_403_reply() {
    return std::string(k403Header) + k403BodyHead + kXhtmlNamespace + k403BodyTail;
}

// A null text gives a Content-Length of 0 and no body.
std::string http_proxy_xml_reply(const char* app_res) {
    size_t len = app_res == nullptr ? 0 : strlen(app_res);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(len) +
                        "\r\nContent-Type: application/xml\r\n\r\n";
    if (app_res != nullptr) reply += app_res;
    return reply;
}

std::string http_proxy_pac_reply(const char* gateway_host, uint32_t gateway_ip,
                                 const l3vpn_config& config, uint16_t port) {
    std::string body = "\nfunction FindProxyForURL(url, host)\n{\n";
    body += direct_host_rule(gateway_host == nullptr ? "" : gateway_host);
    body += direct_host_rule(dotted(gateway_ip));
    if (config.full_tunnel) {
        body += "\nreturn " + proxy_return(port) + ";\n";
    } else {
        // IPv6 networks take no part: isInNet only knows IPv4.
        for (uint32_t i = 0; config.exclude_networks.v4 != nullptr &&
                             i < config.exclude_networks.v4_count; ++i)
            body += in_net(config.exclude_networks.v4[i]) + "\"DIRECT\";\n";
        // These rules carry no semicolon: JavaScript ends the statement at the line end, so the
        // newline must stay.
        for (uint32_t i = 0; config.include_networks.v4 != nullptr &&
                             i < config.include_networks.v4_count; ++i)
            body += in_net(config.include_networks.v4[i]) + proxy_return(port) + "\n";
    }
    body += "\n}\n";

    std::string length = std::to_string(body.size());
    std::string reply = kPacHeaderHead + length;
    // Without the test, a length of more than nine digits would make the unsigned subtraction wrap
    // to a huge count.
    if (length.size() < kPacLengthBlanks) reply.append(kPacLengthBlanks - length.size(), ' ');
    reply += kPacHeaderTail;
    reply += body;
    return reply;
}

// Success is the byte count, not 0. It cannot be mistaken for the error codes 8 and 15, because
// the header alone is longer than that.
extern "C" int send_proxy_pac_file(int nfd) {
    std::string reply;
    try {
        uint16_t port = 0;
        dovev_vpn_http_proxy_get_port(&port);
        const vpn_session& sess = g_l3vpn_data.sess;
        // The port arrives in network order, while the script needs the plain number.
        reply = http_proxy_pac_reply(sess.host, sess.server_addr.sin_addr.s_addr,
                                     g_l3vpn_data.config, ntohs(port));
    } catch (const std::bad_alloc&) {
        VPN_LOG_ERROR_("failed to allocate memory for pac file, size: %d", 0);
        return VPN_ERR_NOMEM;
    }
    ssize_t sent = native_send_all(nfd, reply.data(), reply.size(), front_stop());
    if (sent != static_cast<ssize_t>(reply.size())) {
        VPN_LOG_ERROR_("failed to send pac file to client, ret: %d, error: %d",
                       static_cast<int>(sent), errno);
        return VPN_ERR_SOCKET_SEND;
    }
    VPN_LOG_INFO_("send pac file to client successful");
    return static_cast<int>(sent);
}

// A partly sent reply counts as a failure and gives 1.
int send_http_proxy_reply(int nfd, const char* reply, size_t len) {
    return native_send_all(nfd, reply, len, front_stop()) == static_cast<ssize_t>(len) ? VPN_OK
                                                                                      : 1;
}

// The result tells whether the request is finished with, not whether the client got its answer: a
// failed send still gives 2. For a plain HTTP request `host` and `url` must be terminated texts,
// as both are searched without a null check.
extern "C" int handle_special_req(http_proxy_client* client, int type, const char* host,
                                  const char* url) {
    switch (type) {
        case REQ_TYPE_PAC:
            send_proxy_pac_file(client->nfd);
            return 2;
        // Nothing is written to the client here; the 2 just ends the handling of the request.
        case REQ_TYPE_INVALID:
            return 2;
        case REQ_TYPE_CONNECT:
            return 1;
        default:
            break;
    }
    if (strcmp(host, kInvalidHost) == 0) {
        VPN_LOG_INFO_("invalid host %s of url %s", host, url);
        // The array size includes the terminating NUL, which must not go out on the wire.
        send_http_proxy_reply(client->nfd, kHttpProxy204Reply, sizeof kHttpProxy204Reply - 1);
        return 2;
    }
    // The mark counts anywhere in the URL, whichever host the request names.
    if (strstr(url, kXmlPathMark) == nullptr) return 1;
    std::string reply;
    try {
        // The temporary behind `c_str()` lives until the end of this statement, and by then the
        // text has been copied into the reply.
        reply = http_proxy_xml_reply(app_res_copy().c_str());
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (native_send_all(client->nfd, reply.data(), reply.size(), front_stop()) !=
        static_cast<ssize_t>(reply.size()))
        VPN_LOG_ERROR_("failed to send application resources xml, error %d", errno);
    return 2;
}
