// The stack's own log lines, written by the library's logger.
#include "stack_glue_internal.h"
#include "vpn_log.h"

namespace {

static_assert(TUNLAYER_LOG_DEBUG == VPN_LOG_DEBUG && TUNLAYER_LOG_ERROR == VPN_LOG_ERROR);

int wants(int level) {
    return level >= vpn_log_level() ? 1 : 0;
}

unsigned char debug_mask() {
    return debug_flags;
}

void write_line(int level, const char* file, unsigned line, const char* text) {
    dovev_vpn_logprint(level, file, line, "%s", text);
}

const tunlayer_log_hooks kLogHooks = {wants, debug_mask, write_line};

}  // namespace

void stack_log_attach() {
    tunlayer_set_log(&kLogHooks);
}
