// A raw ICMP socket's datagram: only our echo reply is taken.
#include <cstddef>
#include <cstdint>

#include "vpn_network_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    double sent = 0;
    if (read_echo_reply(data, size, 0x4d2, kEchoSequence, &sent)) {
        if (size < 36 || data[(data[0] & 0x0f) * 4] != 0) __builtin_trap();
    }
    return 0;
}
