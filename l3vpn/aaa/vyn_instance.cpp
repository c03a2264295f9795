// The application instance of the user (VX mode) and whether VDI
// credentials are needed: asked once after login on the session's
// connection, stored in the session record.
#include <string.h>

#include <memory>
#include <string>

#include "aaa_internal.h"
#include "vpn_app_res_xml.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_portal.h"

namespace {

// Asks the gateway for the user's instance data and, if the answer calls for it, gets VDI
// credentials from the application. get_vyn_instance builds the query from the user name and the
// session id in the cookie, so it needs a session that already holds its cookie. When the parsed
// reply sets the VDI value to 1, ask_vdi_credentials raises the event and fills the session's VDI
// fields. get_user_apps later sends those fields if bit 0 of vdi_flags is set, so this has to run
// before it.
constexpr char kInfoPath[] = "/prx/000/http/localhost:9090/query/info?";
constexpr size_t kSessionIdMax = 4095;
constexpr size_t kVdiUserMax = 256;
constexpr size_t kVdiTextMax = 4096;

// The VDI credentials of event 16 into the session; bit 0 of vdi_flags says
// they are stored.
void ask_vdi_credentials(vpn_session* sess) {
    VPN_LOG_INFO_("vdi auth is enabled\n");
    // Allocation failure gives null here instead of an exception. The VDI fields are then left as
    // they are and the login goes on without them.
    std::unique_ptr<auth_input> answer(new (std::nothrow) auth_input);
    if (!answer)
        return;
    memset(answer.get(), 0, sizeof *answer);
    // Tells the application how large the answer buffer is. The value after the call matters too:
    // 0 means nothing was filled in, even when the event itself returned 0.
    int out_len = sizeof *answer;
    int rc = aaa::raise_event(sess, VPN_CB_VDI_CREDENTIALS, 0, nullptr, 0, answer.get(), &out_len);
    if (rc == 0 && out_len != 0) {
        copy_cut(sess->vdi_user, sizeof sess->vdi_user,
                 field_text(answer->user).substr(0, kVdiUserMax));
        copy_cut(sess->vdi_password, sizeof sess->vdi_password,
                 field_text(answer->password).substr(0, kVdiTextMax));
        // The domain arrives in the answer's password2 field; auth_input is used here as a general
        // carrier for three texts.
        copy_cut(sess->vdi_domain, sizeof sess->vdi_domain,
                 field_text(answer->password2).substr(0, kVdiTextMax));
        // Set after the three copies, so the bit stands for a complete set of fields.
        sess->vdi_flags |= 1;
    } else {
        VPN_LOG_WARNING_("vdi auth callback failed\n");
    }
    // The buffer held a password, so it is wiped on both outcomes before the unique_ptr frees it.
    aaa::cleanse(answer.get(), sizeof *answer);
}

}  // namespace

extern "C" {

int get_vyn_instance(vpn_session* sess) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        if (sess == nullptr)
            return VPN_ERR_PARAMETER;
        const char* eq = strchr(sess->cookie, '=');
        // The session id is whatever follows the first '=' in the cookie: "name=abc" gives "abc".
        // Without '=' there is no id to send, and the result is 1 before any request is made.
        if (eq == nullptr)
            return 1;
        std::string session_id(std::string_view(eq + 1).substr(0, kSessionIdMax));
        if (!aaa::request_text_safe(session_id, "get_vyn_instance: the session id"))
            return 1;
        aaa::secret_string query = "_uname=" + aaa::url_escaped(field_text(sess->user)) +
                                   "&_sessid=" + aaa::url_escaped(session_id);
        std::string spa = spa_session_text();
        std::string host = aaa::host_port(field_text(sess->host), sess->port);
        aaa::secret_string req = aaa::secret_printf(
            "GET %s%s HTTP/1.1\r\nHost: %s\r\nCookie: %s;QZStandalone=true;SPA-Session=%s\r\n\r\n",
            kInfoPath, query.c_str(), host.c_str(), sess->cookie, spa.c_str());
        // The query and the cookie are logged by length alone, because they contain the user name
        // and the session id.
        VPN_LOG_INFO_(
            "req_log: GET %s postlen(%d) HTTP/1.1\r\nHost: %s\r\nCookie "
            "len:%d;QZStandalone=true;SPA-Session len:%d\r\n\r\n\n",
            kInfoPath, static_cast<int>(query.size()), host.c_str(),
            static_cast<int>(strlen(sess->cookie)), static_cast<int>(spa.size()));
        char* page = nullptr;
        uint32_t len = 0;
        int rc = ssl_get_page_auto_malloc_chunk_encoding(sess, req.c_str(), &page, &len);
        aaa::page_ptr reply(page);
        if (rc != VPN_OK) {
            VPN_LOG_WARNING_("get vyn instance failed, error %d\n", rc);
            return rc;
        }
        const char* body = aaa::reply_body(reply.get());
        // A gateway that does not answer this query with 200 and a body is no error: the default
        // instance stays in use and the caller sees VPN_OK. A transport error above is passed on.
        if (!is_http_200(reply.get()) || body == nullptr) {
            VPN_LOG_INFO_("vyn instance: use default.\n");
            return VPN_OK;
        }
        int vdi = 0;
        // The parser reports the VDI setting through `vdi`, which starts at 0, so a document
        // without it asks for no credentials.
        parse_app_res_xml(body, XML_PARSE_INSTANCE | XML_PARSE_VDIAUTH, &vdi);
        if (vdi == 1)
            ask_vdi_credentials(sess);
        return VPN_OK;
    });
}

}  // extern "C"
