// The stack's log lines, through the hooks its user set.
#pragma once

#include "platform/tunlayer.h"

namespace tunlayer {

bool log_wanted(int level);
bool debug_on();
void log_line(int level, const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace tunlayer

#define TUNLAYER_LOG(level, ...)                                               \
    do {                                                                       \
        if (tunlayer::log_wanted(level))                                       \
            tunlayer::log_line((level), __FILE_NAME__, __LINE__, __VA_ARGS__); \
    } while (0)

#define TUNLAYER_ERROR(...) TUNLAYER_LOG(TUNLAYER_LOG_ERROR, __VA_ARGS__)

// The stack's debug mask is lwIP's: LWIP_DBG_ON shows the layer's own lines.
#define TUNLAYER_DEBUG(...)                                \
    do {                                                   \
        if (tunlayer::debug_on())                          \
            TUNLAYER_LOG(TUNLAYER_LOG_DEBUG, __VA_ARGS__); \
    } while (0)
