// The posture facts of a Linux computer, read under the system root.
#include <dirent.h>
#include <errno.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net_tables.h"
#include "platform/host_posture.h"
#include "platform/paths.h"

namespace {

using platform_detail::read_whole_file;

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

enum class listing_status { ok, missing, unreadable };

// The entries of a folder other than "." and "..", sorted.
listing_status list_folder(const std::string& path, std::vector<std::string>* names) {
    names->clear();
    dir_ptr dir(opendir(path.c_str()));
    if (!dir)
        return errno == ENOENT || errno == ENOTDIR ? listing_status::missing
                                                   : listing_status::unreadable;
    while (dirent* entry = readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names->emplace_back(name);
    }
    std::sort(names->begin(), names->end());
    return listing_status::ok;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The first line of a file, without its line end; nullopt when unreadable.
std::optional<std::string> first_line(const std::string& path) {
    std::string content;
    if (!read_whole_file(path.c_str(), &content))
        return std::nullopt;
    size_t eol = content.find('\n');
    if (eol != std::string::npos)
        content.resize(eol);
    if (!content.empty() && content.back() == '\r')
        content.pop_back();
    return content;
}

// One "key = value" setting of an INI-style file: sections, keys in any case,
// '#' and ';' comments.
struct ini_setting {
    std::string section;  // as written, without brackets
    std::string key;      // lower case
    std::string value;
};

std::vector<ini_setting> read_ini(const std::string& path) {
    std::vector<ini_setting> settings;
    std::string content;
    if (!read_whole_file(path.c_str(), &content))
        return settings;
    std::string section;
    std::string_view text = content;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = trim(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            size_t close = line.find(']');
            section = std::string(trim(line.substr(1, close == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : close - 1)));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        settings.push_back({section, lower(trim(line.substr(0, eq))),
                            std::string(trim(line.substr(eq + 1)))});
    }
    return settings;
}

// The value of KEY=value in a shell-style file, without its quotes.
std::optional<std::string> shell_value(const std::string& content, std::string_view key) {
    std::string_view text = content;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = trim(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != '=')
            continue;
        std::string_view value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

bool ufw_switched_on() {
    std::string content;
    if (!read_whole_file(tervox_sys_path("/etc/ufw/ufw.conf").c_str(), &content))
        return false;
    std::optional<std::string> enabled = shell_value(content, "ENABLED");
    return enabled && lower(*enabled) == "yes";
}

bool only_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool port_in_use(int port) {
    if (port <= 0 || port > 65535)
        return false;
    const std::string proc_net = tervox_sys_path("/proc/net");
    for (proc_sock_type type : {proc_sock_type::stream, proc_sock_type::datagram}) {
        for (const auto& s : platform_detail::read_socket_tables(type, proc_net)) {
            if (s.inode != 0 && (s.local_port == port || s.remote_port == port))
                return true;
        }
    }
    return false;
}

std::optional<std::vector<std::string>> firewall_report() {
    static constexpr std::string_view kUnits[] = {"nftables.service", "ufw.service",
                                                  "firewalld.service"};
    const std::string units_dir = tervox_sys_path("/etc/systemd/system");
    std::vector<std::string> folders;
    if (list_folder(units_dir, &folders) != listing_status::ok)
        return std::nullopt;
    for (const std::string& folder : folders) {
        if (folder.size() <= 6 || folder.compare(folder.size() - 6, 6, ".wants") != 0)
            continue;
        std::vector<std::string> units;
        if (list_folder(units_dir + "/" + folder, &units) != listing_status::ok)
            continue;
        for (std::string_view unit : kUnits) {
            if (std::find(units.begin(), units.end(), unit) == units.end())
                continue;
            if (unit == "ufw.service" && !ufw_switched_on())
                continue;
            return std::vector<std::string>{"Firewall is enabled. (" + std::string(unit) + ")"};
        }
    }
    return std::vector<std::string>{"Firewall is disabled. (State = 0)"};
}

bool joined_domain(std::string* name) {
    constexpr std::string_view kDomainSection = "domain/";
    for (const ini_setting& s : read_ini(tervox_sys_path("/etc/sssd/sssd.conf"))) {
        if (s.section.rfind(kDomainSection, 0) == 0 && s.key == "id_provider" &&
            lower(s.value) == "ad") {
            *name = s.section.substr(kDomainSection.size());
            return true;
        }
    }
    bool ads = false;
    std::string realm, workgroup;
    for (const ini_setting& s : read_ini(tervox_sys_path("/etc/samba/smb.conf"))) {
        if (lower(s.section) != "global")
            continue;
        if (s.key == "security")
            ads = lower(s.value) == "ads";
        else if (s.key == "realm")
            realm = s.value;
        else if (s.key == "workgroup")
            workgroup = s.value;
    }
    if (!ads)
        return false;
    *name = !realm.empty() ? realm : workgroup;
    return true;
}

std::optional<std::vector<std::string>> usb_speed_report() {
    const std::string devices = tervox_sys_path("/sys/bus/usb/devices");
    std::vector<std::string> names;
    listing_status status = list_folder(devices, &names);
    if (status == listing_status::unreadable)
        return std::nullopt;
    std::vector<std::string> lines;
    for (const std::string& name : names) {
        // "usbN" are the root hubs; interfaces ("1-1:1.0") have no speed.
        if (name.rfind("usb", 0) == 0)
            continue;
        std::optional<std::string> speed = first_line(devices + "/" + name + "/speed");
        if (speed && !trim(*speed).empty())
            lines.push_back("Speed: " + std::string(trim(*speed)));
    }
    return lines;
}

std::optional<std::vector<std::string>> bluetooth_report() {
    const std::string controllers = tervox_sys_path("/sys/class/bluetooth");
    std::vector<std::string> names;
    if (list_folder(controllers, &names) == listing_status::unreadable)
        return std::nullopt;
    std::vector<std::string> lines;
    for (const std::string& name : names) {
        // "hci0"; "hci0:12" are its connections.
        if (name.size() <= 3 || name.rfind("hci", 0) != 0 || !only_digits(name.substr(3)))
            continue;
        std::string controller = controllers + "/" + name;
        std::vector<std::string> entries;
        list_folder(controller, &entries);
        bool has_switch = false, on = true;
        for (const std::string& entry : entries) {
            if (entry.rfind("rfkill", 0) != 0)
                continue;
            has_switch = true;
            for (const char* state : {"/soft", "/hard"}) {
                std::optional<std::string> value = first_line(controller + "/" + entry + state);
                if (!value || trim(*value) != "0")
                    on = false;
            }
        }
        lines.push_back(has_switch && on ? "State: On" : "State: Off");
    }
    return lines;
}

std::vector<std::string> dmi_identity_lines() {
    static constexpr const char* kFiles[] = {"sys_vendor", "product_name", "product_version",
                                             "board_vendor", "bios_vendor"};
    std::vector<std::string> lines;
    for (const char* file : kFiles) {
        std::optional<std::string> line =
            first_line(tervox_sys_path(std::string("/sys/class/dmi/id/") + file));
        if (line)
            lines.push_back(std::move(*line));
    }
    return lines;
}

std::optional<std::string> os_version_id() {
    std::string content;
    if (!read_whole_file(tervox_sys_path("/etc/os-release").c_str(), &content))
        return std::nullopt;
    return shell_value(content, "VERSION_ID").value_or(std::string());
}
