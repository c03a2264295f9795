// Reading the installation's diagnose targets.
#include "diag_settings.h"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <string_view>

#include "agent_log.h"
#include "platform/paths.h"

namespace {

// A settings file is a few lines; anything larger is not one.
constexpr std::streamsize kSettingsMaxBytes = 64 * 1024;
constexpr size_t kHostMax = 255;

// The carriage return is among the blanks, so a file with CRLF line ends reads the same as one
// with LF. A text of blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
    size_t begin = s.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos)
        return {};
    size_t end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

// A host name or address text: printable, no blanks, not an option word.
bool usable_host(std::string_view v) {
    if (v.empty() || v.size() > kHostMax || v.front() == '-')
        return false;
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
    // refused as control characters.
    for (char c : v)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    return true;
}

// inet_pton needs a NUL-terminated text, hence the copy. usable_host runs first and refuses an
// embedded NUL, so c_str() cannot hide a tail. A short form such as "10.1" is refused.
bool usable_ipv4(std::string_view v) {
    in_addr address {};
    std::string text(v);
    return usable_host(v) && inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The whole text must be digits: from_chars takes no blank or plus sign, and the end test refuses
// "123x". `*port` is written only on success, so a bad value leaves the earlier one.
bool parse_port(std::string_view v, uint16_t* port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec != std::errc() || end != v.data() + v.size() || value == 0 || value > 65535)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// A field is assigned only after its value passes the check. When a key appears twice, the later
// usable value wins.
void apply(diag_settings* s, std::string_view key, std::string_view value) {
    bool ok = false;
    if (key == "public1_host") {
        if ((ok = usable_host(value)))
            s->public1_host = value;
    } else if (key == "public2_addr") {
        if ((ok = usable_ipv4(value)))
            s->public2_addr = value;
    } else if (key == "ntp_host") {
        if ((ok = usable_host(value)))
            s->ntp_host = value;
    } else if (key == "ntp_port") {
        ok = parse_port(value, &s->ntp_port);
    } else {
        AGENT_LOG_WARNING("diag_settings: unknown key [%.*s]\n", static_cast<int>(key.size()),
                          key.data());
        // Leaves early because an unknown key has just had its own warning and has no default to
        // keep.
        return;
    }
    if (!ok)
        AGENT_LOG_WARNING("diag_settings: unusable value of %.*s, default kept\n",
                          static_cast<int>(key.size()), key.data());
}

}  // namespace

diag_settings diag_default_settings() {
    diag_settings s;
    s.public1_host = TERVOX_DIAG_PUBLIC1_HOST;
    s.public2_addr = TERVOX_DIAG_PUBLIC2_ADDR;
    s.ntp_host = TERVOX_DIAG_NTP_HOST;
    s.ntp_port = static_cast<uint16_t>(TERVOX_DIAG_NTP_PORT);
    return s;
}

diag_settings diag_current_settings() {
    diag_settings s = diag_default_settings();
    std::ifstream in(tervox_path(kDiagSettingsFile), std::ios::binary);
    // A file that cannot be opened is no error: the defaults apply without a log line.
    if (!in)
        return s;
    // One byte more than the limit is requested, so a file of exactly 65536 bytes is accepted
    // while a longer one shows itself by filling the extra byte. gcount gives the real length even
    // though a short read sets the stream's fail state.
    std::string content(static_cast<size_t>(kSettingsMaxBytes) + 1, '\0');
    in.read(content.data(), kSettingsMaxBytes + 1);
    content.resize(static_cast<size_t>(in.gcount()));
    if (content.size() > static_cast<size_t>(kSettingsMaxBytes)) {
        AGENT_LOG_WARNING("diag_settings: %s is too large, defaults kept\n", kDiagSettingsFile);
        return diag_default_settings();
    }
    std::string_view rest = content;
    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        std::string_view line = trim(rest.substr(0, eol));
        // A last line without a line feed is still handled; the rest then becomes empty, which
        // ends the loop.
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        if (line.empty() || line.front() == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            AGENT_LOG_WARNING("diag_settings: line without '=' skipped\n");
            continue;
        }
        // Split at the first '=', so a value may contain more of them. "ntp_port = 123" gives
        // "ntp_port" and "123".
        apply(&s, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    return s;
}
