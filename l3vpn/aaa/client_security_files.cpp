// The client-security settings ("setup.xml") and the client version file
// ("version.xml") that the login hands to the application before it asks for
// credentials. Both replies are returned whole; the caller frees them.
#include <string>

#include "aaa_internal.h"
#include "vpn_errors.h"
#include "vpn_log.h"

namespace {

int fetch_file(vpn_session* sess, const aaa::secret_string& path, char** reply_out,
               uint32_t* len_out, const char* what) {
    aaa::secret_string req = aaa::secret_printf(
        "GET %s HTTP/1.1\r\nHost: %s\r\nCookie: %s;QZStandalone=true;SPA-Session=%s\r\n\r\n",
        path.c_str(), aaa::host_port(field_text(sess->host), sess->port).c_str(), sess->cookie,
        spa_session_text().c_str());
    aaa::page_ptr reply;
    uint32_t len = 0;
    int rc = aaa::exchange(sess, req.c_str(), &reply, &len);
    if (rc != VPN_OK) {
        VPN_LOG_WARNING_("%s, error:%u\n", what, static_cast<unsigned>(rc));
        return rc;
    }
    *reply_out = reply.release();
    if (len_out != nullptr)
        *len_out = len;
    return VPN_OK;
}

}  // namespace

extern "C" {

int get_client_security_settings(vpn_session* sess, const aaa_info* info, char** reply_out,
                                 uint32_t* len_out) {
    if (reply_out == nullptr || sess == nullptr || info == nullptr)
        return VPN_ERR_PARAMETER;
    *reply_out = nullptr;
    std::string_view folder = field_text(info->favorite_name);
    // The folder name comes from the login page and goes into the request's path.
    if (!aaa::request_text_safe(folder, "the client-security folder"))
        return VPN_ERR_PARAMETER;
    aaa::secret_string path = aaa::secret_printf("%s/client_sec/%s/setup.xml",
                                                 "/prx/000/http/localhost",
                                                 aaa::url_escaped(folder).c_str());
    return fetch_file(sess, path, reply_out, len_out, "get client security settings");
}

int get_vpn_file_version(vpn_session* sess, char** reply_out, uint32_t* len_out) {
    if (reply_out == nullptr || sess == nullptr)
        return VPN_ERR_PARAMETER;
    *reply_out = nullptr;
    return fetch_file(sess, "/prx/000/http/localhost/client_sec/l3vpn/version.xml", reply_out,
                      len_out, "get vpn file version");
}

}  // extern "C"
