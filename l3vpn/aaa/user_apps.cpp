// The user applications: the application-resource XML of the portal, handed
// to the application with event 22, read for the sign-on list, the web ACL
// and the layer-4 keepalive, and kept for the local HTTP proxy.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "aaa_internal.h"
#include "osal.h"
#include "vpn_app_res_xml.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_portal.h"
#include "vpn_util.h"

namespace {

// Fetches the portal's application document and distributes it. get_user_apps picks a path from
// the flags, sends one request on the session, cuts the document out of the reply if needed, and
// offers it to the application first. An answer of 0 leads on to the parser and then to
// app_res_replace; another answer ends the call with the old text still stored. The stored text is
// shared between threads behind one lock: app_res_replace swaps the pointer under it, and
// app_res_copy hands out copies made under it.
constexpr char kAppsPath65200[] = "/prx/000/http/localhost:65200/brisquel/postlogin/apps";
constexpr char kAppsPath9090[] = "/prx/000/http/localhost:9090/query/hosts";
constexpr size_t kXmlCopyMax = 16383;
constexpr char kXmlStart[] = "<?xml version=";
constexpr int kNoKeepalive = -1;

// Guards g_l3vpn_data.app_res: the HTTP proxy's front thread reads it while
// the session thread replaces it.
mtx_t* app_res_lock() {
    // A function-local static is built on the first call, and the language lets just one thread
    // build it, so the lock exists before its first use whatever the start-up order.
    static static_mtx lock;
    return lock.get();
}

// Index -1 means no password and yields an empty text, as does an index outside 0 to 2, which is
// also logged. The request then goes out with an empty _pid value instead of failing.
std::string_view chosen_password(const vpn_session* sess) {
    switch (sess->ad_pass_index) {
        case -1:
            return {};
        case 0:
            return field_text(sess->password);
        case 1:
            return field_text(sess->password2);
        case 2:
            return field_text(sess->password3);
        default:
            VPN_LOG_ERROR_("fatal error, invalid ad passoword index [%d]\n", sess->ad_pass_index);
            return {};
    }
}

// The document of an XML body that other text precedes: from "<?xml
// version=" through the body's last '>', at most 16,383 characters; empty
// when the body begins with the document or has none.
std::string xml_copy(std::string_view body) {
    size_t start = body.find(kXmlStart);
    // A start of 0 means the body is already a bare document, so the caller uses it in place
    // without a copy.
    if (start == std::string_view::npos || start == 0)
        return {};
    VPN_LOG_INFO_("xml string is trunk coding, need parse first.\n");
    // Text behind the document, such as a closing chunk size, is cut at the last '>'. For the 4
    // characters "1a", CR, LF followed by a 25-character document, start is 4 and last is 28, so
    // 28 + 1 - 4 = 25 characters are copied.
    size_t last = body.rfind('>');
    if (last == std::string_view::npos || last < start) {
        VPN_LOG_WARNING_("parse xml string failed.\n");
        return {};
    }
    // The length is capped at kXmlCopyMax, so a longer document loses its tail here and is
    // delivered, parsed and stored in that cut form.
    return std::string(body.substr(start, std::min(last + 1 - start, kXmlCopyMax)));
}

}  // namespace

extern "C" {
user_apps_hooks g_user_apps_hooks = {nullptr};
}

// The string is built while the lock is held. Returning the raw pointer would let app_res_replace
// free the text under the reader. A null document reads as an empty string.
std::string app_res_copy() {
    mtx_guard hold(app_res_lock());
    return g_l3vpn_data.app_res != nullptr ? g_l3vpn_data.app_res : "";
}

extern "C" {

// Takes ownership of `text`, which must come from malloc because a later call frees it. Null
// clears the document. Passing the pointer that is already stored would free the text still in
// use.
void app_res_replace(char* text) {
    char* old = nullptr;
    {
        mtx_guard hold(app_res_lock());
        old = g_l3vpn_data.app_res;
        g_l3vpn_data.app_res = text;
    }
    // Freed after the lock is released, which keeps the locked part down to the pointer swap.
    // Readers that go through app_res_copy hold no pointer to the old text.
    free(old);
}

const char* get_url_apps(const vpn_session* sess, int override_flags) {
    // Non-zero override flags replace the session's flags and are not merged with them. With both
    // portal flags set, the 65200 path wins because it is tested first.
    uint32_t flags = override_flags != 0 ? static_cast<uint32_t>(override_flags) : sess->flags;
    if (flags & VPN_FLAG_PORTAL_65200)
        return kAppsPath65200;
    if (flags & (VPN_FLAG_PORTAL_9090 | VPN_FLAG_REMOTE_DESKTOP))
        return kAppsPath9090;
    return nullptr;
}

int get_user_apps(vpn_session* sess, int override_flags) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        if (sess == nullptr)
            return VPN_ERR_PARAMETER;
        const char* path = get_url_apps(sess, override_flags);
        // A session without a portal flag has no applications to fetch. That counts as success,
        // and no event is raised.
        if (path == nullptr)
            return VPN_OK;
        aaa::secret_string user = aaa::url_escaped(field_text(sess->user));
        aaa::secret_string instance = aaa::url_escaped(field_text(sess->vyn_instance));
        aaa::secret_string roles = aaa::url_escaped(aaa::roles_text(sess));
        aaa::secret_string password = aaa::url_escaped(chosen_password(sess));
        std::string spa = spa_session_text();
        // The VDI values go percent-encoded like the other parameters.
        aaa::secret_string extras;
        std::string shown_extras;
        // Bit 0 is set by ask_vdi_credentials once the credentials are stored. Two texts are built
        // side by side: `extras` for the request and `shown_extras`, without the password, for the
        // log.
        if (sess->vdi_flags & 1) {
            aaa::secret_string vdi_user = aaa::url_escaped(field_text(sess->vdi_user));
            aaa::secret_string vdi_domain = aaa::url_escaped(field_text(sess->vdi_domain));
            extras = "&_vdiuser=" + vdi_user +
                     "&_vdipwd=" + aaa::url_escaped(field_text(sess->vdi_password)) +
                     "&_vdidomain=" + vdi_domain;
            shown_extras =
                "&_vdiuser=" + std::string(vdi_user) + "&_vdidomain=" + std::string(vdi_domain);
        }
        // This tests the caller's override and not the session's flags, so a 9090 flag that is set
        // in the session alone adds no device type.
        if (static_cast<uint32_t>(override_flags) & VPN_FLAG_PORTAL_9090) {
            std::string devtype = aaa::text_printf("&_devtype=%d", get_current_dev_type());
            extras += devtype.c_str();
            shown_extras += devtype;
        }
        std::string host = aaa::host_port(field_text(sess->host), sess->port);
        aaa::secret_string req = aaa::secret_printf(
            "GET %s?_uname=%s&_role=%s&_pid=%s&%s&_instid=%s%s HTTP/1.1\r\nHost: %s\r\nCookie: "
            "%s;QZStandalone=true;SPA-Session=%s\r\n\r\n",
            path, user.c_str(), roles.c_str(), password.c_str(), "sandbox=1", instance.c_str(),
            extras.c_str(), host.c_str(), sess->cookie, spa.c_str());
        // The log line is put together separately from the request, so that the password, the
        // cookie and the SPA session stay out of it.
        VPN_LOG_INFO_(
            "get_user_apps(spa=***): GET %s?_uname=%s&_role=%s&_pid=***&%s&_instid=%s%s "
            "HTTP/1.1\r\nHost: %s\n",
            path, user.c_str(), roles.c_str(), "sandbox=1", instance.c_str(), shown_extras.c_str(),
            host.c_str());

        char* page = nullptr;
        uint32_t len = 0;
        int rc = ssl_get_page_auto_malloc_chunk_encoding(sess, req.c_str(), &page, &len);
        // Ownership is taken before the result is looked at, so the early returns below also free
        // the page.
        aaa::page_ptr reply(page);
        if (rc != VPN_OK) {
            VPN_LOG_WARNING_("get user resources failed, error %d\n", rc);
            return rc;
        }
        // `body` stays null both for a status other than 200 and for a reply without a body.
        // Either way the application gets the event with 1 and no data.
        const char* body = nullptr;
        if (!is_http_200(reply.get())) {
            VPN_LOG_WARNING_("get user resources failed, response [%s]\n",
                             mask_http_message(reply.get()).c_str());
        } else if ((body = aaa::reply_body(reply.get())) == nullptr) {
            VPN_LOG_WARNING_("get user resources body failed, response [%s]\n",
                             mask_http_message(reply.get()).c_str());
        }
        int answer = 0;
        // The document itself when other text precedes it: what the application
        // gets is also what is read and kept.
        std::string xml;
        const char* doc = body;
        if (body == nullptr) {
            answer = aaa::raise_event(sess, VPN_CB_USER_APPS, 1, nullptr, 0, nullptr, nullptr);
        } else {
            xml = xml_copy(body);
            if (!xml.empty())
                doc = xml.c_str();
            // The length includes the terminator. `doc` points into `reply` or `xml`, and both
            // outlive its last use below.
            answer = aaa::raise_event(sess, VPN_CB_USER_APPS, 0, const_cast<char*>(doc),
                                      static_cast<int>(strlen(doc) + 1), nullptr, nullptr);
        }
        // A refusal stops here: nothing is parsed, and the document stored earlier stays in place.
        if (answer != 0) {
            VPN_LOG_WARNING_("user user resources callback isn't prcessed by upper layer.\n");
            sess->error = VPN_ERR_CALLBACK;
            return answer;
        }
        if (doc != nullptr) {
            if (sess->flags & VPN_FLAG_L4_BESIDE_L3) {
                // kNoKeepalive marks "not in the document", so a keepalive of 0 from the XML would
                // still be passed to the hook.
                int keepalive = kNoKeepalive;
                parse_app_res_xml(doc, XML_PARSE_APP | XML_PARSE_ACL | XML_PARSE_KEEPALIVE,
                                  &keepalive);
                if (keepalive != kNoKeepalive && g_user_apps_hooks.set_l4vpn_keepalive != nullptr)
                    g_user_apps_hooks.set_l4vpn_keepalive(keepalive);
            } else {
                parse_app_res_xml(doc, XML_PARSE_APP | XML_PARSE_ACL, nullptr);
            }
        }
        // With no document this stores null, so a failed page drops the earlier text and the call
        // still returns VPN_OK. A transport error has returned above and leaves the earlier text
        // alone.
        app_res_replace(doc != nullptr ? string_ncopy(doc, static_cast<unsigned>(strlen(doc)))
                                       : nullptr);
        return VPN_OK;
    });
}

}  // extern "C"
