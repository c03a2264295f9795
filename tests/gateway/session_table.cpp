// The gateway's table of known sessions and its answers.
#include "test_gateway/session_table.h"

#include <algorithm>

namespace test_gateway {
namespace {

std::string header_value(const std::string& request, const std::string& name) {
    size_t header_end = request.find("\r\n\r\n");
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > header_end) return {};
    at += 2 + name.size() + 2;
    return request.substr(at, request.find("\r\n", at) - at);
}

std::string target_of(const std::string& request) {
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    return sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
}

scripted_reply kept_open(const std::string& bytes) { return {{{bytes, 0}}, false}; }

}  // namespace

session_table::session_table() : state_(std::make_shared<state>()) {
    state_->hwid_reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\ndelete successfully";
}

void session_table::attach(scenario& sc) {
    std::shared_ptr<state> st = state_;
    sc.answer = [st](const std::string& request, scripted_reply* reply) {
        return answer(*st, request, reply);
    };
    sc.default_reply = kept_open(kEmptyOk);
}

void session_table::add(const std::string& cookie) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cookies.push_back(cookie);
}

void session_table::remove(const std::string& cookie) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& c = state_->cookies;
    c.erase(std::remove(c.begin(), c.end(), cookie), c.end());
}

bool session_table::known(const std::string& cookie) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto& c = state_->cookies;
    return std::find(c.begin(), c.end(), cookie) != c.end();
}

void session_table::set_hwid_reply(const std::string& reply) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->hwid_reply = reply;
}

std::vector<std::string> session_table::logouts() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->logouts;
}

std::vector<std::string> session_table::hwid_deletions() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->hwid_deletions;
}

bool session_table::answer(state& st, const std::string& request, scripted_reply* reply) {
    std::string cookie_line = header_value(request, "Cookie");
    std::string target = target_of(request);
    std::lock_guard<std::mutex> lock(st.mutex);
    auto known = std::find_if(st.cookies.begin(), st.cookies.end(), [&](const std::string& c) {
        return !c.empty() && cookie_line.find(c) != std::string::npos;
    });
    if (known == st.cookies.end()) {
        *reply = kept_open(kRedirectToLogin);
        return true;
    }
    if (target.rfind(kLogoutPath, 0) == 0) {
        st.logouts.push_back(request);
        st.cookies.erase(known);
        *reply = kept_open(kEmptyOk);
        return true;
    }
    if (target.rfind(kHwidDeletePath, 0) == 0) {
        st.hwid_deletions.push_back(request);
        *reply = kept_open(st.hwid_reply);
        return true;
    }
    return false;
}

}  // namespace test_gateway
