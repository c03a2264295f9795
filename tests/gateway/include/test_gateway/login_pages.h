// The gateway's login pages for the login suites: script pages of
// "var _QZ_name = value;" lines with their method lists, the redirects and
// failure pages of the login steps, replies by call number, and readers of
// the requests a client sent. Pages are written the way the gateway writes
// them: one statement per LF line, every member of a method object quoted,
// a zero-trust policy after the method list.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_gateway/scenario.h"

namespace test_gateway::login {

struct step {
    std::string authserver;
    unsigned authtype = 0;
    unsigned action = 0;
};

struct method {
    std::string name;
    unsigned authtype = 0;
    unsigned authaction = 0;
    std::string method_disp;
    std::string authserver;
    std::vector<step> steps;                                 // "multisteps", written last
    std::vector<std::pair<std::string, std::string>> extra;  // further members (quoted text)
};

struct page {
    // Statements before the method list: name (without "_QZ_") and the value
    // as written (a number, true, or quoted(...)).
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<method> methods;
    bool with_list = true;
    std::string policy;  // a zero-trust policy object, written after the list
};

// "\"text\"".
std::string quoted(const std::string& text);
// "var _QZ_<name> = <value>;\n".
std::string var(const std::string& name, const std::string& value);
// "var _QZ_aaa_method = [{...},{...}];\n".
std::string method_list(const std::vector<method>& methods);
std::string script(const page& p);

// "HTTP/1.1 200 OK" with the body; the connection stays open.
scripted_reply ok(const std::string& body, const std::vector<std::string>& headers = {});
// "HTTP/1.1 302 Found" with the Location, the Set-Cookie lines and
// "Content-Length: 0"; the connection stays open.
scripted_reply found(const std::string& location, const std::vector<std::string>& cookies = {},
                     const std::vector<std::string>& headers = {});
// Closes the connection without a word, as an HVL gateway does.
scripted_reply hang_up();
// The gateway's client-certificate error page with the given code (901-906).
scripted_reply cert_error(int code);

// The n-th request the route matches gets the n-th reply; the last repeats.
std::function<scripted_reply(const std::string&)> in_turn(std::vector<scripted_reply> replies);

// Readers of a request as the gateway received it.
std::string request_line(const std::string& request);
std::string header(const std::string& request, const std::string& name);  // "" when absent
std::string body(const std::string& request);
// A field of the form body, percent-decoded ("" when absent).
std::string form_field(const std::string& request, const std::string& name);
bool has_form_field(const std::string& request, const std::string& name);

}  // namespace test_gateway::login
