/*
 * Builds file paths by putting an optional prefix from the environment in front of a fixed path.
 * The variable is read anew on each call, and an unset one leaves the fixed path unchanged.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <cstring>

namespace {

// The value of a prefix variable without a trailing '/' ("" when unset).
std::string prefix_of(const char* env_name) {
    const char* root = getenv(env_name);
    if (root == nullptr) return {};
    // "/srv/x//" becomes "/srv/x", so a fixed path that starts with '/' joins without a doubled
    // slash; "/" alone becomes the empty prefix.
    std::string r(root);
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

}  // namespace

std::string tervox_root() { return prefix_of(kTervoxRootEnv); }

std::string tervox_sys_path(std::string_view fixed_path) {
    std::string path = prefix_of(kTervoxSysrootEnv);
    path.append(fixed_path);
    return path;
}

std::string tervox_path(std::string_view fixed_path) {
    std::string path = tervox_root();
    path.append(fixed_path);
    return path;
}

std::string tervox_state_file(std::string_view name) {
    std::string path = tervox_path(kTervoxStateDir);
    path.push_back('/');
    path.append(name);
    return path;
}

int tervox_path_into(std::string_view fixed_path, char* out, size_t size) {
    if (out == nullptr || size == 0) return -1;
    std::string path = tervox_path(fixed_path);
    // Equality fails too, because the terminating null needs a byte: 15 characters need a size of
    // 16.
    if (path.size() >= size) {
        out[0] = '\0';
        return -1;
    }
    memcpy(out, path.c_str(), path.size() + 1);
    return 0;
}
