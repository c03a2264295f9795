// The speed tunnel's scrambling: XOR with the key the gateway offered, the
// same way in both directions.
#include <string.h>

#include "vpn_speed_tunnel.h"

extern "C" {

void decrypt_udp_data_inplace(const uint8_t* key, uint8_t* data, int len) {
    if (key == nullptr || data == nullptr || len <= 0)
        return;
    size_t n = static_cast<size_t>(len) < kUdpKeyLen ? static_cast<size_t>(len) : kUdpKeyLen;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t d, k;
        memcpy(&d, data + i, 4);
        memcpy(&k, key + i, 4);
        d ^= k;
        memcpy(data + i, &d, 4);
    }
    for (; i < n; ++i)
        data[i] ^= key[i];
}

void decrypt_udp_text(const uint8_t* key, uint8_t* data, int len) {
    if (key == nullptr || data == nullptr || len <= 0)
        return;
    uint8_t work[kUdpKeyLen];
    size_t n = static_cast<size_t>(len) < kUdpKeyLen ? static_cast<size_t>(len) : kUdpKeyLen;
    memcpy(work, data, n);
    for (size_t i = 0; i < n; ++i)
        work[i] ^= key[i];
    memcpy(data, work, n);
}

}  // extern "C"
