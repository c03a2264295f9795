// The gateway's table of known sessions: requests carrying a known session
// cookie are served, others are sent to the login page; a logout is recorded
// and drops its session; the hardware-id deletion answers as scripted; every
// other request of a known session gets an empty 200.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_gateway/scenario.h"

namespace test_gateway {

inline constexpr char kLogoutPath[] = "/prx/000/http/localhost/logout";
inline constexpr char kHwidDeletePath[] = "/prx/000/http/localhost/hwid_device_delete";
inline constexpr char kRedirectToLogin[] =
    "HTTP/1.1 302 Redirect\r\nLocation: /prx/000/http/localhost/login\r\nContent-Length: 0\r\n\r\n";
inline constexpr char kEmptyOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

class session_table {
public:
    session_table();

    // Makes `sc` consult this table (the table outlives copies of `sc`).
    void attach(scenario& sc);

    // Known cookies, changeable while the gateway runs. A request is known
    // when its Cookie line holds one of them.
    void add(const std::string& cookie);
    void remove(const std::string& cookie);
    bool known(const std::string& cookie) const;

    // The reply to "hwid_device_delete" (default: 200 with "delete successfully").
    void set_hwid_reply(const std::string& reply);

    // Requests seen, by kind.
    std::vector<std::string> logouts() const;
    std::vector<std::string> hwid_deletions() const;

private:
    struct state {
        mutable std::mutex mutex;
        std::vector<std::string> cookies;
        std::vector<std::string> logouts;
        std::vector<std::string> hwid_deletions;
        std::string hwid_reply;
    };
    static bool answer(state& st, const std::string& request, scripted_reply* reply);

    std::shared_ptr<state> state_;
};

}  // namespace test_gateway
