// The identity getters: each reads its source again on every call.
#include "identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "agent_log.h"
#include "agent_text.h"
#include "platform/host_posture.h"
#include "platform/paths.h"
#include "state_files.h"
#include "vpn_devid.h"
#include "vpn_mask.h"

// The address that get_ip_address last settled on; it is returned again when the interface list
// cannot be read.
std::string g_strIP;
int g_netmode = -1;

namespace {

constexpr size_t kDevidRoom = 256;
constexpr size_t kDeviceIdMax = 63;
constexpr size_t kValueLineMax = 4095;
constexpr size_t kValueNameMax = 243;
constexpr size_t kCsipRoom = 260;
constexpr size_t kAddressTextMax = 259;
constexpr size_t kHostNameRoom = 260;
constexpr size_t kMacLineMax = 2046;
constexpr size_t kUuidLineMax = 1022;
constexpr size_t kHardwareIdMax = static_cast<size_t>(1) << 20;
constexpr size_t kCommandPieceMax = 2047;
constexpr char kDefaultHostName[] = "DovevVPNClient";

// The unreserved characters of URLs. Explicit ranges keep the locale out of the decision, which
// isalnum would not.
bool is_unreserved_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// Value names are plain file names of the state folder.
bool is_value_name(const char* name) {
    // Null is ruled out first because strlen needs a string. With no slash, and neither "." nor
    // "..", the name cannot lead to another folder once it is appended to the state path.
    return name != nullptr && name[0] != '\0' && strlen(name) <= kValueNameMax &&
           strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// A value read from a file hands on no line end: a CR or LF inside a value
// would end the result line of every reader of csresult and agent_result.
std::string without_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv) {
        if (!text.empty()) text.push_back(' ');
        text += a;
    }
    return text;
}

}  // namespace

// The caller provides room for three bytes per source byte plus the terminator, since each byte
// may turn into an escape: "a b" becomes "a%20b". The result is 0 in every case.
int url_escape(const char* src, char* dst) {
    static const char kHex[] = "0123456789ABCDEF";
    // Read as unsigned because a byte from 0x80 up could be negative as a plain char, and its
    // shifted value would then index outside kHex.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p != 0; ++p) {
        if (is_unreserved_byte(*p)) {
            *dst++ = static_cast<char>(*p);
        } else {
            *dst++ = '%';
            *dst++ = kHex[*p >> 4];
            *dst++ = kHex[*p & 15];
        }
    }
    *dst = '\0';
    return 0;
}

std::string url_escape(const std::string& src) {
    // Sized for the worst case, with every byte escaped, and then shortened to what was written.
    // Since the source is passed as a C string, a zero byte inside it ends the result.
    std::string out(src.size() * 3 + 1, '\0');
    url_escape(src.c_str(), out.data());
    out.resize(strlen(out.c_str()));
    return out;
}

// The buffer is written only when a non-empty line was read and fits. In every other case it keeps
// its contents and no status is returned, so the caller must initialise it, as get_ip_address
// does, and look at it afterwards.
void GetZeroTrustInfo(const char* name, char* buf, size_t size) {
    AGENT_LOG_INFO("GetZeroTrustInfo [%s] from local file start...\n", name ? name : "");
    if (!is_value_name(name)) {
        AGENT_LOG_WARNING("GetZeroTrustInfo: refused value name [%s].\n", name ? name : "");
        return;
    }
    std::string path = tervox_state_file(name);
    bool opened = false;
    std::string line = read_first_line(path, kValueLineMax, &opened);
    if (!opened) {
        AGENT_LOG_WARNING("failed to open %s.\n", path.c_str());
        return;
    }
    AGENT_LOG_INFO("open uuid file success\n");
    if (!line.empty()) {
        AGENT_LOG_INFO("GetZeroTrustInfo from local file success:%s. len:%d\n", line.c_str(),
                       static_cast<int>(line.size()));
        // One byte is needed for the terminator: a buffer of 260 takes a line of 259 bytes, not
        // one of 260. A longer line is not copied even in part.
        if (size < line.size() + 1) {
            AGENT_LOG_ERROR("GetZeroTrustInfo: buffer size is insufficient, truncate\n");
            return;
        }
        memcpy(buf, line.c_str(), line.size() + 1);
    }
    AGENT_LOG_INFO("GetZeroTrustInfo [%s] from local file finished, result[%s]. len:%d\n", name,
                   std::string(field_text(buf, size)).c_str(), static_cast<int>(line.size()));
}

std::string get_mac_cmd_result(const std::vector<std::string>& argv) {
    AGENT_LOG_INFO("get_mac_cmd_result: cmd=[%s]\n", joined(argv).c_str());
    std::string result;
    bool started = run_program(argv, kCommandPieceMax, [&](std::string_view piece, bool complete) {
        // Empty and incomplete pieces are passed over; the first complete one with text becomes
        // the result, and false is returned as no more output is needed. A program that prints no
        // such piece gives "", the same as one that did not start.
        if (piece.empty() || !complete) return true;
        result.assign(piece);
        return false;
    });
    if (!started) {
        AGENT_LOG_ERROR("get_mac_cmd_result: popen failed!\n");
        return {};
    }
    AGENT_LOG_INFO("get_mac_cmd_result: result=[%s]\n", result.c_str());
    return result;
}

// The match is case-sensitive and may lie anywhere in the line. The first matching line wins, and
// an empty word matches the very first one.
std::string first_identity_line_with(const std::string& word) {
    for (const std::string& line : dmi_identity_lines())
        if (line.find(word) != std::string::npos) return line;
    return {};
}

std::string get_deviceid() {
    char devid[kDevidRoom];
    memset(devid, 0, sizeof devid);
    // The stated size is one less than the zeroed buffer, which reserves its last byte for the
    // terminator.
    dovev_vpn_get_devid(devid, kDevidRoom - 1);
    std::string encoded = url_escape(std::string(field_text(devid, sizeof devid)));
    // The limit applies after escaping, when the text may have grown: 30 bytes that all need an
    // escape become 90 and are cut to 63.
    if (encoded.size() > kDeviceIdMax) encoded.resize(kDeviceIdMax);
    AGENT_LOG_INFO("get_deviceid:%s\n", mask_secret(encoded).text);
    return encoded;
}

std::string get_ip_address() {
    char csip[kCsipRoom];
    memset(csip, 0, sizeof csip);
    GetZeroTrustInfo("csip", csip, sizeof csip);
    AGENT_LOG_INFO("get_ip_address: get local ip finished[%s]", csip);
    if (csip[0] != '\0' && strcmp(csip, "0.0.0.0") != 0) {
        g_strIP = csip;
        return g_strIP;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        AGENT_LOG_ERROR("get_ip_address: getifaddrs failed.\n");
        return g_strIP;
    }
    std::string found;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = "";
        const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
        if (strcmp(text, "127.0.0.1") == 0) continue;
        if (strlen(text) < kAddressTextMax) found = text;
        // Reached only by an address that passed the tests above, so the order of the interface
        // list decides between several.
        break;
    }
    freeifaddrs(list);
    // When no interface qualifies, found is empty and clears the address of an earlier call; only
    // a failure of getifaddrs keeps the old one.
    g_strIP = found;
    return g_strIP;
}

// Nothing is detected: the first call replaces the initial -1 with 1, and the value stays 1 from
// then on.
int get_net_mode() {
    g_netmode = 1;
    return g_netmode;
}

std::string get_host_name() {
    char name[kHostNameRoom];
    memset(name, 0, sizeof name);
    // gethostname need not terminate a name that it cuts, so the last byte of the zeroed buffer is
    // withheld from it.
    gethostname(name, sizeof name - 1);
    // Also covers a failed call that left the buffer zeroed, so the result is not empty.
    if (name[0] == '\0') snprintf(name, sizeof name, "%s", kDefaultHostName);
    return url_escape(std::string(name));
}

std::string get_user_name() {
    passwd entry;
    passwd* found = nullptr;
    char buf[4096];
    // The lookup returns 0 with a null entry when the user id is unknown, so both conditions are
    // tested. The id is the real one, not the effective one.
    if (getpwuid_r(getuid(), &entry, buf, sizeof buf, &found) != 0 || found == nullptr) return {};
    // pw_name points into the local buffer, and the conversion to std::string copies it before
    // that buffer goes.
    return found->pw_name;
}

std::string get_os_version() {
    std::string version;
    std::optional<std::string> id = os_version_id();
    if (!id) {
        AGENT_LOG_ERROR("get_os_version: get system version from macos cmd failed!\n");
    } else {
        AGENT_LOG_INFO("get_os_version: mac cmd get os version buf=ProductVersion:\t%s.\n",
                       id->c_str());
        size_t start = id->find_first_not_of("\r\t\n ");
        // Leading blanks are skipped, so " 12" gives "Mac_OS_X_12". If the id is blank or missing,
        // the prefix is returned alone.
        if (start != std::string::npos) version = id->substr(start);
    }
    std::string result = "Mac_OS_X_" + version;
    AGENT_LOG_INFO("get_os_version:  os version=[%s].\n", result.c_str());
    return result;
}

std::string get_mac_address() {
    bool opened = false;
    std::string line = read_first_line(tervox_state_file("hardwareid_value"), kMacLineMax, &opened);
    if (!opened) {
        AGENT_LOG_INFO("get_mac_address: Can not open (Mac:/var/log/Tervox/hardwareid_value, "
                       "Linux:/opt/Tervox/hardwareid_value).\n");
        return {};
    }
    if (line.empty()) {
        AGENT_LOG_INFO("get_mac_address: get hardwareid_value failed.\n");
        return {};
    }
    std::string mac = line;
    size_t at = mac.find("mac:");
    // Takes the text between "mac:" and the next semicolon: "a:1;mac:00:11:22:33:44:55;b:2" gives
    // "00:11:22:33:44:55". A line without that label is taken whole.
    if (at != std::string::npos) {
        mac = mac.substr(at + 4);
        size_t semicolon = mac.find(';');
        if (semicolon != std::string::npos) mac.resize(semicolon);
    }
    // Needed when the value is the last on its line, where no semicolon has cut off the line end.
    mac = without_line_end(mac);
    AGENT_LOG_INFO("get_mac_address: get mac addr finished(%s), len:%d\n", mac.c_str(),
                   static_cast<int>(mac.size()));
    return mac;
}

std::string get_mac_address_linux() { return get_mac_address(); }

std::string get_osid() {
    bool opened = false;
    std::string line = read_first_line(tervox_state_file("uuid_value"), kUuidLineMax, &opened);
    if (!opened) {
        AGENT_LOG_INFO("get_uuid: Can not open /var/log/Tervox/uuid_value).\n");
        return {};
    }
    if (line.empty()) {
        AGENT_LOG_INFO("get_uuid: get uuid_value failed.\n");
        return {};
    }
    return without_line_end(line);
}

// Unlike get_mac_address, which takes one line of the same file, this returns all its lines, up to
// kHardwareIdMax bytes.
std::string get_hd() {
    std::string path = tervox_state_file("hardwareid_value");
    bool opened = false;
    std::string content = read_file_head(path, kHardwareIdMax, &opened);
    if (!opened) {
        AGENT_LOG_ERROR("get_hd: unable to open file: [%s]\n", path.c_str());
        return {};
    }
    // Cuts the content at its first zero byte, if it has one, so that C string users and
    // std::string users see the same value.
    content.resize(strnlen(content.c_str(), content.size()));
    // Trims blanks and line ends only at the end; line breaks between the lines remain. Content
    // made of blanks alone becomes empty.
    size_t end = content.find_last_not_of(" \t\n\r\v\f");
    content.resize(end == std::string::npos ? 0 : end + 1);
    AGENT_LOG_INFO("get_hd: hardwareid_value from file is [%s]\n", mask_secret(content).text);
    return content;
}

// These three getters consult no source and return an empty string on every call.
std::string get_cpuid() { return {}; }
std::string get_devtype() { return {}; }
std::string get_hwid_hash() { return {}; }
