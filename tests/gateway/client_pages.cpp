// The gateway's pages of the client interface and their default answers.
#include "test_gateway/client_pages.h"

#include "test_gateway/login_pages.h"

namespace test_gateway::client {
namespace {

// The text between the first two spaces of the request line, so "GET /a?b HTTP/1.1" gives "/a?b".
// When the second space is missing, the count comes out past the end and substr stops at the last
// character.
std::string target_of(const std::string& request) {
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    return sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
}

std::string login_script() {
    login::page p;
    p.methods = {{"pw", 0, 0, "Password", "ldap", {}, {}}};
    return login::script(p);
}

struct default_page {
    const char* method;
    const char* path;
    scripted_reply reply;
};

// Read by both the constructor, which fills the replies, and attach(), which makes the routes. The
// method is part of a page's identity: kPasschangePath appears once for GET and once for POST.
std::vector<default_page> defaults() {
    return {
        {"GET", kHwidListPath, page("{\"devices\":[]}")},
        {"GET", kLoginScriptPath, page(login_script())},
        {"GET", kPasschangeScriptPath, page("var _QZ_passwd_rule = \"at least 8\";\n")},
        {"GET", kPasschangePath, page("var _QZ_str_title = \"change\";\n")},
        {"POST", kPasschangePath, login::found("/prx/000/http/localhost/welcome")},
        {"GET", kLdapPasschangePath, page("var _QZ_str_title = \"ldap change\";\n")},
        {"POST", kLdapPasschangePath, login::found("/prx/000/http/localhost/welcome")},
        {"GET", kSmxPath, page("var _QZ_str_title = \"matrix\";\n")},
        {"GET", kAccessModePath, page("var _QZ_str_errormsg = \"acsok\";\n")},
        {"POST", kAcsLoginPath, login::found("/prx/000/http/localhost/welcome")},
        {"GET", kEnvChangedPath, page("var _QZ_str_errormsg = \"changeok||\";\n")},
        {"POST", kWgConnectPath, page("{\"error\":0}")},
        {"POST", kWgDisconnectPath, page("{\"error\":0}")},
        {"GET", kWgListPath, page("{\"error\":0,\"data\":{\"wireguards\":[]}}")},
        {"GET", kIpsecListPath, page("{}")},
        {"GET", kAclListPath, page("var _QZ_str_errormsg = \"\";\n")},
    };
}

}  // namespace

scripted_reply page(const std::string& body) {
    return login::ok(body);
}

client_pages::client_pages() : state_(std::make_shared<state>()) {
    for (default_page& d : defaults())
        state_->pages[std::string(d.method) + " " + d.path].replies = {d.reply};
}

// The handlers share ownership of the state, so they outlive this object and see a set_replies()
// made after the attach. Routes are made for the pages of defaults() and no others.
void client_pages::attach(scenario& sc) {
    std::shared_ptr<state> st = state_;
    for (const default_page& d : defaults()) {
        std::string key = std::string(d.method) + " " + d.path;
        route r;
        r.method = d.method;
        r.path_prefix = d.path;
        r.respond = [st, key](const std::string& request) {
            std::lock_guard<std::mutex> lock(st->mutex);
            // Logged before a reply is chosen, so a request answered with the 404 is seen by
            // requests() too.
            st->seen.emplace_back(target_of(request), request);
            page_state& p = st->pages[key];
            if (p.replies.empty()) return scripted_reply{{{"HTTP/1.1 404 Not Found\r\n\r\n", 0}}, true};
            // The last reply repeats once the list is used up: with two replies, the third request
            // has served at 2 and gets index 1. An empty list must be caught before this, as
            // size() - 1 would wrap.
            size_t at = p.served < p.replies.size() ? p.served : p.replies.size() - 1;
            ++p.served;
            return p.replies[at];
        };
        sc.routes.push_back(std::move(r));
    }
}

void client_pages::set_replies(const std::string& method, const std::string& path,
                               std::vector<scripted_reply> replies) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    page_state& p = state_->pages[method + " " + path];
    p.replies = std::move(replies);
    // A new list starts from its first reply, however many requests the page has had.
    p.served = 0;
}

// Matches by prefix, so a target with a query string is found by its bare path, and so is a longer
// path that starts the same. The result holds whole requests in order of arrival.
std::vector<std::string> client_pages::requests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& [target, request] : state_->seen)
        if (target.rfind(path, 0) == 0) out.push_back(request);
    return out;
}

}  // namespace test_gateway::client
