// The form in which a request or reply reaches the log: every cookie value,
// session, password and token shows only its length.

#include <string>
#include <string_view>

#include "vpn_http.h"
#include "vpn_mask.h"

namespace {

// Parameter and field names whose values are secrets.
// The login form adds credentials under other names (long_cred, confirm),
// device and hardware ids, the client information of ext1 and the QR id;
// the portal's requests the chosen password as "_pid" and device ids as "imei".
constexpr std::string_view kSecretWords[] = {
    "pass",   "pwd",    "token", "secret",  "session",  "cookie", "pin",        "code", "key", "auth",
    "random", "ticket", "cred",  "confirm", "deviceid", "devid",  "hardwareid", "ext1", "uuid",
    "_pid",   "imei"};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_secret_name(std::string_view name) {
    std::string l = lower(name);
    for (std::string_view word : kSecretWords)
        if (l.find(word) != std::string::npos) return true;
    return false;
}

std::string masked(std::string_view value) { return mask_secret(value).text; }

// "a=1; b=2": every value masked.
std::string mask_all_pairs(std::string_view text, char separator) {
    std::string out;
    while (!text.empty()) {
        size_t end = text.find(separator);
        std::string_view pair = text.substr(0, end);
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            // A bare item is a value without a name (a session text).
            size_t lead = pair.find_first_not_of(' ');
            if (lead == std::string_view::npos) {
                out.append(pair);
            } else {
                out.append(pair.substr(0, lead));
                out.append(masked(pair.substr(lead)));
            }
        } else {
            out.append(pair.substr(0, eq + 1));
            out.append(masked(pair.substr(eq + 1)));
        }
        if (end == std::string_view::npos) break;
        out.push_back(separator);
        text.remove_prefix(end + 1);
    }
    return out;
}

// "a=1&password=x": values of secret names masked.
std::string mask_secret_pairs(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        size_t end = text.find('&');
        std::string_view pair = text.substr(0, end);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos && is_secret_name(pair.substr(0, eq))) {
            out.append(pair.substr(0, eq + 1));
            out.append(masked(pair.substr(eq + 1)));
        } else {
            out.append(pair);
        }
        if (end == std::string_view::npos) break;
        out.push_back('&');
        text.remove_prefix(end + 1);
    }
    return out;
}

// "password":"x" in a JSON body: the string value of a secret name masked.
std::string mask_json_strings(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t q1 = text.find('"', pos);
        if (q1 == std::string_view::npos) break;
        size_t q2 = text.find('"', q1 + 1);
        if (q2 == std::string_view::npos) break;
        std::string_view name = text.substr(q1 + 1, q2 - q1 - 1);
        size_t colon = text.find_first_not_of(" \t", q2 + 1);
        if (colon != std::string_view::npos && text[colon] == ':' && is_secret_name(name)) {
            size_t v1 = text.find_first_not_of(" \t", colon + 1);
            if (v1 != std::string_view::npos && text[v1] == '"') {
                size_t v2 = text.find('"', v1 + 1);
                if (v2 == std::string_view::npos) v2 = text.size();
                out.append(text.substr(pos, v1 + 1 - pos));
                out.append(masked(text.substr(v1 + 1, v2 - v1 - 1)));
                pos = v2;
                continue;
            }
        }
        out.append(text.substr(pos, q2 + 1 - pos));
        pos = q2 + 1;
    }
    out.append(text.substr(pos < text.size() ? pos : text.size()));
    return out;
}

std::string mask_header_line(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        // The request line: secrets may ride in the query.
        size_t q = line.find('?');
        if (q == std::string_view::npos) return std::string(line);
        size_t sp = line.find(' ', q);
        std::string out(line.substr(0, q + 1));
        out.append(mask_secret_pairs(line.substr(q + 1, sp == std::string_view::npos ? sp : sp - q - 1)));
        if (sp != std::string_view::npos) out.append(line.substr(sp));
        return out;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    std::string l = lower(name);
    std::string out(line.substr(0, colon + 1));
    if (l == "cookie" || l == "set-cookie") {
        out.append(mask_all_pairs(value, ';'));
    } else if (is_secret_name(name)) {
        size_t lead = value.find_first_not_of(' ');
        if (lead == std::string_view::npos) lead = value.size();
        out.append(value.substr(0, lead));
        out.append(masked(value.substr(lead)));
    } else {
        out.append(value);
    }
    return out;
}

}  // namespace

std::string mask_http_message(std::string_view message) {
    size_t head_end = message.find("\r\n\r\n");
    std::string_view head = message.substr(0, head_end);
    std::string out;
    while (!head.empty()) {
        size_t eol = head.find("\r\n");
        out.append(mask_header_line(head.substr(0, eol)));
        if (eol == std::string_view::npos) break;
        out.append("\r\n");
        head.remove_prefix(eol + 2);
    }
    if (head_end == std::string_view::npos) return out;
    out.append("\r\n\r\n");
    std::string_view body = message.substr(head_end + 4);
    // A form body without names is one bare value (a hardware id): all of it.
    size_t first = body.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && body.find('=') == std::string_view::npos &&
        body[first] != '{' && body[first] != '[') {
        out.append(masked(body));
        return out;
    }
    std::string json = mask_json_strings(body);
    out.append(mask_secret_pairs(json));
    return out;
}
