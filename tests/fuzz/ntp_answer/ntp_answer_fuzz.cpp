// The NTP answer reader: any datagram is read or refused, and a message that
// is read writes back to the same 48 bytes.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ntp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xntp_times times;
    int rc = ntp_read_answer(data, size, &times);
    if (rc != 0 && rc != ENODATA && rc != ETIME)
        __builtin_trap();
    if (rc == 0 && (times.t2 == XTIME_INVALID_VNSEC || times.t3 == XTIME_INVALID_VNSEC))
        __builtin_trap();

    xntp_pack_t pack;
    bool read = ntp_ntoh_packet(data, size, &pack);
    if (read != (size >= kNtpPacketLen))
        __builtin_trap();
    if (read) {
        uint8_t again[kNtpPacketLen];
        if (!ntp_hton_packet(pack, again, sizeof again) || memcmp(again, data, sizeof again) != 0)
            __builtin_trap();
        times.t1 = times.t4 = time_vnsec();
        (void)ntp_calc_4T(times);
    }
    return 0;
}
