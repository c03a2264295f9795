// An SSO text from the gateway and a web application's reply: the entry, its
// two requests (never with a line break where a header could start), and
// the cookies of the reply with the POST's cookie text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vpn_log.h"
#include "vpn_sso.h"

namespace {

// No request line or header may be split by bytes from the inputs.
void check_request(const std::optional<std::string>& request) {
    if (!request) return;
    size_t head_end = request->find("\r\n\r\n");
    if (head_end == std::string::npos) abort();
    std::string_view head(request->data(), head_end);
    size_t lines = 0;
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) abort();
        if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) abort();
        if (head[i] == '\n') ++lines;
    }
    if (lines > 5) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_log_level(VPN_LOG_ERROR);
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t split = in.find('\0');
    std::string sso = in.substr(0, split);
    std::string reply = split == std::string::npos ? "" : in.substr(split + 1);
    web_sso_add("id", sso.c_str());
    web_cookie* cookies = nullptr;
    parse_and_add_cookie("http://h", reply.c_str(), &cookies);
    for (const web_sso_entry* e = web_sso_list(); e != nullptr; e = e->next) {
        for (const char* url : {e->login_host, e->post_host}) {
            if (url == nullptr) continue;
            auto at = get_http_host_port(url);
            if (!at) continue;
            check_request(sso_login_request(*e, *at));
            check_request(sso_post_request(*e, *at, "ann", "p@ss w&rd", cookies));
        }
    }
    sso_post_cookie_text(cookies, nullptr);
    web_cookie_free_list(&cookies);
    web_sso_free_all();
    return 0;
}
