// The daemon's port files and the one-descriptor wait.
#include <stdio.h>
#include <stdlib.h>

#include "ipc.h"
#include "ipc_log.h"
#include "loopback.h"
#include "platform/paths.h"

namespace VIZAvozuvov::IPC {

namespace {

// At most five digits: the longest port number.
constexpr size_t kPortTextMax = 5;

}  // namespace

std::string GetBindPortFilePath(int kind) {
    return tervox_state_file(kind == kPortKindTcp ? "daemon.tcpport" : "daemon.udpport");
}

int SaveBindPort(unsigned short port, int kind) {
    std::string path = GetBindPortFilePath(kind);
    FILE* file = fopen(path.c_str(), "we");
    if (file == nullptr) {
        IPC_LOG_ERROR("failed to open bind port file %s\n", path.c_str());
        return 0;
    }
    char text[16];
    int text_len = snprintf(text, sizeof text, "%u", static_cast<unsigned>(port));
    size_t written = fwrite(text, 1, static_cast<size_t>(text_len), file);
    int close_rc = fclose(file);
    if (written != static_cast<size_t>(text_len) || close_rc != 0) {
        IPC_LOG_ERROR("failed to write bind port to %s\n", path.c_str());
    }
    return 0;
}

int GetBindPort(unsigned short* port, int kind) {
    unsigned short value = 0;
    std::string path = GetBindPortFilePath(kind);
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        IPC_LOG_ERROR("failed to open bind port file %s\n", path.c_str());
    } else {
        char text[kPortTextMax + 1] = {};
        size_t got = fread(text, 1, kPortTextMax, file);
        fclose(file);
        if (got == 0) {
            IPC_LOG_ERROR("failed to read bind port file %s\n", path.c_str());
        } else {
            // Five digits reach 99999: the 16-bit port keeps it modulo 65536.
            value = static_cast<unsigned short>(strtol(text, nullptr, 10));
        }
    }
    if (port != nullptr)
        *port = value != 0 ? value : kDefaultDaemonPort;
    return 0;
}

int WaitDataReady(int fd, unsigned secs) {
    return wait_readable_until(fd, platform_monotonic_ms() + static_cast<int64_t>(secs) * 1000);
}

}  // namespace VIZAvozuvov::IPC
