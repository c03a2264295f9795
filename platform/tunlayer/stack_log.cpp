// The stack's log hooks: set once when the stack starts, read by any thread.
#include "stack_log.h"

extern "C" {
#include <lwip/debug.h>
}

#include <stdarg.h>
#include <stdio.h>

#include <atomic>

namespace {

std::atomic<int (*)(int)> g_wants{nullptr};
std::atomic<unsigned char (*)()> g_debug_mask{nullptr};
std::atomic<void (*)(int, const char*, unsigned, const char*)> g_write{nullptr};

// As long as the logger's own line, so a line comes out as it would have
// from the logger itself.
constexpr size_t kTextMax = 8192;

}  // namespace

namespace tunlayer {

bool log_wanted(int level) {
    int (*wants)(int) = g_wants.load(std::memory_order_acquire);
    return wants != nullptr && g_write.load(std::memory_order_acquire) != nullptr &&
           wants(level) != 0;
}

bool debug_on() {
    unsigned char (*mask)() = g_debug_mask.load(std::memory_order_acquire);
    return mask != nullptr && (mask() & LWIP_DBG_ON) != 0;
}

void log_line(int level, const char* file, unsigned line, const char* format, ...) {
    void (*write)(int, const char*, unsigned, const char*) =
        g_write.load(std::memory_order_acquire);
    if (write == nullptr)
        return;
    char text[kTextMax];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return;
    write(level, file, line, text);
}

}  // namespace tunlayer

extern "C" void tunlayer_set_log(const tunlayer_log_hooks* hooks) {
    g_wants.store(hooks != nullptr ? hooks->wants : nullptr, std::memory_order_release);
    g_debug_mask.store(hooks != nullptr ? hooks->debug_mask : nullptr, std::memory_order_release);
    g_write.store(hooks != nullptr ? hooks->write : nullptr, std::memory_order_release);
}
