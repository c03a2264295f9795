// The gateway's pages of the client interface: the requests an application
// makes on a copy of its logged-in session (device list, login methods,
// password change, access mode, environment difference, WireGuard connect
// and the WireGuard, IPsec and ACL lists). Attached after a session table, so
// only requests of a known session reach them. Each page answers with its
// replies in turn (the last repeats) and records what came.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_gateway/scenario.h"

namespace test_gateway::client {

inline constexpr char kHwidListPath[] = "/prx/000/http/localhost/hwid_device_list";
inline constexpr char kLoginScriptPath[] = "/prx/000/http/localhost/qz_login.js";
inline constexpr char kPasschangePath[] = "/prx/000/http/localhost/passchange";
inline constexpr char kPasschangeScriptPath[] = "/prx/000/http/localhost/qz_passchange.js";
inline constexpr char kLdapPasschangePath[] = "/prx/000/http/localhost/ldappasschange";
inline constexpr char kSmxPath[] = "/prx/000/http/localhost/smx";
inline constexpr char kAccessModePath[] = "/prx/000/http/localhost/accessmode";
inline constexpr char kAcsLoginPath[] = "/prx/000/http/localhost/acslogin";
inline constexpr char kEnvChangedPath[] = "/prx/000/http/localhost/envchanged";
inline constexpr char kWgConnectPath[] = "/prx/000/http/localhost:54323/wg/v1/connect";
inline constexpr char kWgDisconnectPath[] = "/prx/000/http/localhost:54323/wg/v1/disconnect";
inline constexpr char kWgListPath[] = "/prx/000/http/localhost:54323/wg/v1/available_wg_list";
inline constexpr char kIpsecListPath[] = "/prx/000/http/localhost/avaliableipseclsit";
inline constexpr char kAclListPath[] = "/prx/000/http/localhost/aclist";

// "HTTP/1.1 200 OK" with the body; the connection stays open.
scripted_reply page(const std::string& body);

class client_pages {
public:
    client_pages();

    // Adds a route for every page to `sc` (after those it has).
    void attach(scenario& sc);

    // The replies to `method` requests whose target starts with `path`.
    void set_replies(const std::string& method, const std::string& path,
                     std::vector<scripted_reply> replies);
    // Requests seen whose target starts with `path`, in order.
    std::vector<std::string> requests(const std::string& path) const;

private:
    struct page_state {
        std::vector<scripted_reply> replies;
        size_t served = 0;
    };
    struct state {
        mutable std::mutex mutex;
        std::map<std::string, page_state> pages;  // key: method + " " + path
        std::vector<std::pair<std::string, std::string>> seen;  // (target, request)
    };
    std::shared_ptr<state> state_;
};

}  // namespace test_gateway::client
