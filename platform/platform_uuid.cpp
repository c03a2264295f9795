#include "platform/platform_uuid.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include "platform/paths.h"

namespace {

// The first line of a small file, or empty.
std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// 8-4-4-4-12 hexadecimal digits.
bool is_uuid(const std::string& s) {
    if (s.size() != 36)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? s[i] != '-' : !is_hex(s[i]))
            return false;
    }
    return true;
}

// The machine id is 32 hexadecimal digits; laid out as a UUID it reads like
// the firmware's.
std::string uuid_of_machine_id(const std::string& id) {
    if (id.size() != 32)
        return {};
    for (char c : id)
        if (!is_hex(c))
            return {};
    return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
           id.substr(16, 4) + "-" + id.substr(20);
}

}  // namespace

std::string platform_uuid() {
    // Only root may read the DMI UUID; other users fall back to the machine id.
    std::string dmi = first_line(tervox_sys_path("/sys/class/dmi/id/product_uuid"));
    if (is_uuid(dmi))
        return upper(dmi);
    std::string machine = uuid_of_machine_id(first_line(tervox_sys_path("/etc/machine-id")));
    return upper(machine);
}
