// The hardware id that another program of the product writes into the
// install folder; read directly, no shell.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "platform/paths.h"
#include "vpn_c_boundary.h"
#include "vpn_devid.h"

namespace {

constexpr size_t kLineBufferLen = 2048;

}  // namespace

extern "C" int dovev_vpn_get_hardwareid(char* out, int size) {
    return c_boundary(__func__, -1, [&]() -> int {
        // Each line replaces the one before; a line longer than the buffer
        // arrives in pieces and its last piece stays. Only the last line counts.
        char line[kLineBufferLen] = {0};
        std::string path = tervox_path("/usr/local/Tervox/hardwareid_value");
        FILE* f = fopen(path.c_str(), "re");
        if (f != nullptr) {
            char piece[kLineBufferLen];
            while (fgets(piece, sizeof piece, f) != nullptr) {
                piece[strcspn(piece, "\n")] = '\0';
                strcpy(line, piece);
            }
            fclose(f);
        }
        line[strcspn(line, "|")] = '\0';
        if (out != nullptr && size > 0)
            strncpy(out, line, static_cast<size_t>(size));
        return 0;
    });
}
