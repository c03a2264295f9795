// Requests on the logged-in session, each on a connection of its own: the
// logout and the deletion of a hardware-id binding.
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dovev_vpn.h"
#include "session_control.h"
#include "vpn_aaa.h"
#include "vpn_c_boundary.h"
#include "vpn_cert.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_request_text.h"
#include "vpn_spa.h"

namespace {

constexpr char kHwidDeletePath[] = "/prx/000/http/localhost/hwid_device_delete";
constexpr uint32_t kDefaultHttpsPort = 443;

// Builds the complete POST, whose body is the hwid alone; Content-Length is its byte count. The
// hwid must not be null.
std::string hwid_delete_request(const vpn_session& s, const char* hwid) {
    std::string req = std::string("POST ") + kHwidDeletePath + " HTTP/1.1\r\nHost: " +
                      request_host(s.host);
    // The port is left out when it is the HTTPS default: 8443 appends ":8443", 443 appends
    // nothing.
    if (s.port != kDefaultHttpsPort) req.append(1, ':').append(std::to_string(s.port));
    req += "\r\n";
    // Without a session cookie the request has no Cookie line at all, not even the SPA part.
    if (s.cookie[0] != '\0') {
        std::string spa = spa_session_text();
        if (s.clientsec_cookie[0] != '\0')
            req += "Cookie: QZStandalone=true;SPA-Session=" + spa + ";" + s.cookie +
                   ";NSCOOKIE%3Blocalhost%3B%2F%3BQZ_CLIENTSEC=" + s.clientsec_cookie +
                   "%3B%3B; QZsession=0\r\n";
        else
            req += "Cookie: QZStandalone=true;SPA-Session=" + spa + ";" + s.cookie + "\r\n";
    }
    req += "Content-Type: application/x-www-form-urlencoded;charset=utf-8\r\nContent-Length: " +
           std::to_string(strlen(hwid)) + "\r\n\r\n" + hwid;
    return req;
}

// A logout's record is known to the stops while it lives.
class logout_in_progress {
public:
    // The list stores the bare pointer, so the record must outlive this object.
    explicit logout_in_progress(vpn_session* record) : record_(record) {
        mtx_guard hold(session_control::lock());
        session_control::logouts().push_back(record_);
    }
    // Taking the lock makes this wait for a stop that is using the list under it; afterwards no
    // stop can reach the record through the list, and its owner may free it.
    ~logout_in_progress() {
        mtx_guard hold(session_control::lock());
        std::vector<vpn_session*>& records = session_control::logouts();
        records.erase(std::find(records.begin(), records.end(), record_));
    }
    logout_in_progress(const logout_in_progress&) = delete;
    logout_in_progress& operator=(const logout_in_progress&) = delete;

private:
    vpn_session* record_;
};

}  // namespace

extern "C" {

// Logs out over a fresh connection and clears the shared session only when the gateway call
// succeeded, so after a failure the login data is still there for another attempt.
int dovev_vpn_logout(void) {
    return c_boundary(__func__, VPN_ERR_NOMEM, []() -> int {
        // A copy of its own, connected anew: current_session is the session
        // thread's to rewrite, and touched only under the engine's lock.
        auto copy = std::make_unique<vpn_session>();
        if (session_take_own_copy(copy.get(), 0) == 0) {
            VPN_LOG_INFO_("session is invalid, do not need logout");
            return VPN_ERR_SESSION_INVALID;
        }
        int rc;
        {
            // No lock across the network: a stop breaks this logout through
            // the copy's socket.
            logout_in_progress registered(copy.get());
            rc = logout_vpn_server(copy.get());
            // Closed while the record is still registered. The close happens under the engine's
            // lock, so a stop either shuts this socket down before it is closed or finds -1
            // afterwards, not a number reused elsewhere.
            release_gateway_connection(copy.get());
        }
        vpn_session_certs_release(copy.get());
        // The releases above find their pointers in the record, so the wipe has to come last.
        OPENSSL_cleanse(copy.get(), sizeof *copy);
        // Done whatever the logout's result, unlike the clearing of the session below.
        dovev_clear_spa_info();
        if (rc == VPN_OK) current_session_clear();
        return rc;
    });
}

// Success needs both a 200 status line and the text "delete successfully" in the reply; a 200 page
// with another message gives VPN_ERR_GENERIC. A failed connect or read keeps its own code.
int dovev_vpn_delete_hwid(const char* hwid) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&]() -> int {
        auto copy = std::make_unique<vpn_session>();
        if (session_take_copy(copy.get(), 0) == 0) return VPN_ERR_SESSION_INVALID;
        if (hwid == nullptr || hwid[0] == '\0') return VPN_ERR_GENERIC;
        // Assigned, not added, so none of the session's own flags carry over to this connection.
        copy->flags = VPN_FLAG_NO_AFTER_SESSION | VPN_FLAG_NO_FFFFF;

        int rc = ssl_connect_try_all_methods(copy.get());
        if (rc != VPN_OK) {
            VPN_LOG_WARNING_("connect to VPN server failed, error: %d", rc);
        } else {
            std::string request = hwid_delete_request(*copy, hwid);
            char* reply = nullptr;
            uint32_t reply_len = 0;
            rc = ssl_get_page_auto_malloc(copy.get(), request.c_str(), &reply, &reply_len);
            if (rc != VPN_OK) {
                VPN_LOG_ERROR_("dovev_vpn_delete_hwid failed, error %d", rc);
            } else {
                std::string page(reply, reply_len);
                // Logged through the mask because HTTP headers can carry cookies.
                VPN_LOG_INFO_("dovev_vpn_delete_hwid: resp: %s", mask_http_message(page).c_str());
                // A reply that does not confirm the deletion is no success.
                if (page.find("HTTP/1.1 200 OK") == std::string::npos ||
                    page.find("delete successfully") == std::string::npos)
                    rc = VPN_ERR_GENERIC;
            }
            // Reached after a failed read as well; freeing a pointer that is still null does
            // nothing.
            free(reply);
        }
        // Also runs when the connect failed, and before the wipe, which would erase the socket
        // number and pointers it needs.
        vpn_conn_release(copy.get());
        OPENSSL_cleanse(copy.get(), sizeof *copy);
        return rc;
    });
}

}  // extern "C"
