// The gateway's login pages and the readers of login requests.
#include "test_gateway/login_pages.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace test_gateway::login {
namespace {

// Builds scripted HTTP replies around login pages made of JavaScript variables, and picks fields
// out of the raw requests that come back. Page text grows from quoted members to method objects, a
// method list and a whole script, which ok() can wrap in a 200 reply. in_turn() turns a list of
// replies into a handler and holds the only state kept between calls. The readers search the
// request text afresh on each call, and both form readers go through raw_field.
std::string member(const std::string& key, const std::string& text) {
    return quoted(key) + ":" + quoted(text);
}

// Numbers are written as strings too: an authtype of 1 becomes "authtype":"1". Empty optional
// fields are left out altogether, and the action key is "authaction" on the method but "action" on
// a step.
std::string method_object(const method& m) {
    std::string out = "{" + member("name", m.name) + "," +
                      member("authtype", std::to_string(m.authtype)) + "," +
                      member("authaction", std::to_string(m.authaction));
    if (!m.method_disp.empty())
        out += "," + member("method_disp", m.method_disp);
    if (!m.authserver.empty())
        out += "," + member("authserver", m.authserver);
    for (const auto& [key, value] : m.extra)
        out += "," + member(key, value);
    if (!m.steps.empty()) {
        out += "," + quoted("multisteps") + ":[";
        for (size_t i = 0; i < m.steps.size(); ++i) {
            const step& s = m.steps[i];
            if (i != 0)
                out += ",";
            out += "{" + member("authserver", s.authserver) + "," +
                   member("authtype", std::to_string(s.authtype)) + "," +
                   member("action", std::to_string(s.action)) + "}";
        }
        out += "]";
    }
    return out + "}";
}

int hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // -1 marks a character that is no hex digit, which decoded() tests before it uses the value.
    return -1;
}

std::string decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present and valid, otherwise the '%' is kept as it stands. "%41"
        // gives 4 * 16 + 1 = 65, 'A', while "%4" and "%4g" pass through unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// The raw value of a form field, or false.
bool raw_field(const std::string& request, const std::string& name, std::string* value) {
    std::string form = body(request);
    size_t at = 0;
    // at may equal the size, after a trailing '&' or in an empty form; substr then gives an empty
    // pair and the loop ends.
    while (at <= form.size()) {
        size_t end = form.find('&', at);
        std::string pair = form.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t eq = pair.find('=');
        // Names are compared undecoded and the first match wins. A pair without '=' counts as
        // present with an empty value.
        if (pair.substr(0, eq) == name) {
            *value = eq == std::string::npos ? "" : pair.substr(eq + 1);
            return true;
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return false;
}

}  // namespace

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// value is written as a JavaScript expression, so a string must go through quoted() first:
// var("x", quoted("a")) yields var _QZ_x = "a"; and a newline.
std::string var(const std::string& name, const std::string& value) {
    return "var _QZ_" + name + " = " + value + ";\n";
}

std::string method_list(const std::vector<method>& methods) {
    std::string out = "var _QZ_aaa_method = [";
    for (size_t i = 0; i < methods.size(); ++i) {
        if (i != 0)
            out += ",";
        out += method_object(methods[i]);
    }
    return out + "];\n";
}

std::string script(const page& p) {
    std::string out;
    for (const auto& [name, value] : p.vars)
        out += var(name, value);
    // Without with_list the variable is absent from the page; with it, an empty list still defines
    // an empty array.
    if (p.with_list)
        out += method_list(p.methods);
    if (!p.policy.empty())
        out += "var _QZ_check_policy = " + p.policy + ";\n";
    return out;
}

scripted_reply ok(const std::string& body, const std::vector<std::string>& headers) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const std::string& h : headers)
        head += h + "\r\n";
    // The length counts the bytes of body and the blank line follows it, so extra headers have to
    // be added before this point.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return {{{head + body, 0}}, false};
}

scripted_reply found(const std::string& location, const std::vector<std::string>& cookies,
                     const std::vector<std::string>& headers) {
    std::string head = "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n";
    // Each cookie gets its own Set-Cookie line.
    for (const std::string& c : cookies)
        head += "Set-Cookie: " + c + "\r\n";
    for (const std::string& h : headers)
        head += h + "\r\n";
    head += "Content-Length: 0\r\n\r\n";
    return {{{head, 0}}, false};
}

scripted_reply hang_up() {
    return {{}, true};
}

// The HTTP status stays 200; the error code appears only in the page text.
scripted_reply cert_error(int code) {
    std::string page = "<HTML><HEAD><TITLE>SSL Error pages</TITLE></HEAD><BODY><p>ErrorCode: " +
                       std::to_string(code) + " </p></BODY></HTML>";
    return ok(page);
}

std::function<scripted_reply(const std::string&)> in_turn(std::vector<scripted_reply> replies) {
    struct state {
        std::mutex lock;
        std::vector<scripted_reply> replies;
        size_t next = 0;
    };
    // Copies of the returned function share this state, so they advance through one sequence. The
    // lock is needed because the gateway serves each connection on its own thread.
    auto shared = std::make_shared<state>();
    shared->replies = std::move(replies);
    return [shared](const std::string&) {
        std::lock_guard<std::mutex> hold(shared->lock);
        if (shared->replies.empty())
            return hang_up();
        // next stops at the size and the last reply then repeats: two replies are served as 0, 1,
        // 1, 1. An empty list hangs up each time.
        size_t i =
            shared->next < shared->replies.size() ? shared->next++ : shared->replies.size() - 1;
        return shared->replies[i];
    };
}

std::string request_line(const std::string& request) {
    return request.substr(0, request.find("\r\n"));
}

std::string header(const std::string& request, const std::string& name) {
    std::string head = request.substr(0, request.find("\r\n\r\n"));
    // The leading line break ties the name to the start of a line, so "Cookie" does not match
    // inside "Set-Cookie". Case must match exactly.
    std::string key = "\r\n" + name + ":";
    size_t at = head.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    if (at < head.size() && head[at] == ' ')
        ++at;
    // The last header has no line break after it in head; find then returns npos, and the huge
    // count is cut at the end of the text.
    return head.substr(at, head.find("\r\n", at) - at);
}

std::string body(const std::string& request) {
    size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? "" : request.substr(end + 4);
}

// A missing field and an empty one both give ""; has_form_field tells them apart.
std::string form_field(const std::string& request, const std::string& name) {
    std::string value;
    return raw_field(request, name, &value) ? decoded(value) : "";
}

bool has_form_field(const std::string& request, const std::string& name) {
    std::string value;
    return raw_field(request, name, &value);
}

}  // namespace test_gateway::login
