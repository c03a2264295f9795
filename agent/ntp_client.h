// A small SNTP client (RFC 4330): one request, one answer, the clock offset
// from the four timestamps. Calls that fail leave their code in errno:
// EINVAL a bad argument or a host name of 256 characters or more, ETIMEDOUT
// no answer within the limit, EBADF the wait ended without the socket
// readable, ENODATA an answer shorter than 48 bytes, ETIME an answer whose
// receive or transmit timestamp is invalid; otherwise the failed socket
// call's errno or, for a host name, the resolver's EAI_* code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xtime.h"

inline constexpr size_t kNtpPacketLen = 48;
inline constexpr uint16_t kNtpDefaultPort = 123;
// NTP counts seconds from 1900, time values from 1970.
inline constexpr uint64_t kNtpEpochOffsetS = 2'208'988'800ULL;

struct xntp_timestamp {
    uint32_t seconds = 0;   // since 1900-01-01
    uint32_t fraction = 0;  // binary fraction of a second
};

// The 48-byte message in host order; ntp_hton_packet and ntp_ntoh_packet
// write and read its wire form, words from byte 4 on in network order.
struct xntp_pack_t {
    uint8_t li_vn_mode = 0;  // leap indicator (2 bits), version (3), mode (3)
    uint8_t stratum = 0;
    uint8_t poll = 0;  // log2 seconds
    int8_t precision = 0;
    uint32_t root_delay = 0;      // 16.16 fixed point
    uint32_t root_dispersion = 0; // 16.16 fixed point
    uint32_t reference_id = 0;
    xntp_timestamp reference;
    xntp_timestamp originate;
    xntp_timestamp receive;   // the server's T2
    xntp_timestamp transmit;  // T1 in a request, the server's T3 in an answer
};

// The four times of one exchange: request sent, server received, server
// sent, answer received; each unset until known.
struct xntp_times {
    xtime_vnsec_t t1 = XTIME_INVALID_VNSEC;
    xtime_vnsec_t t2 = XTIME_INVALID_VNSEC;
    xtime_vnsec_t t3 = XTIME_INVALID_VNSEC;
    xtime_vnsec_t t4 = XTIME_INVALID_VNSEC;
};

struct xntp_client_t {
    int64_t socket = -1;  // all bits set when there is none
    char host[256] = {};  // name or dotted IPv4 address
    uint32_t port = kNtpDefaultPort;
    xntp_times times;
};

// ---- Timestamps and packets ------------------------------------------------

xntp_timestamp ntp_timestamp_from_vnsec(xtime_vnsec_t v);
// Unset for seconds at or before 1970-01-01 00:00:00.
xtime_vnsec_t ntp_timestamp_to_vnsec(xntp_timestamp ts);

// A client request (version 3, mode 3, poll 4, precision -6, root delay and
// dispersion 1.0) without its transmit timestamp.
void ntp_init_req_packet(xntp_pack_t* pack);
// The wire form of `pack`; false (nothing usable) when `out` is too small.
bool ntp_hton_packet(const xntp_pack_t& pack, uint8_t* out, size_t out_len);
// Reads the first 48 bytes of a datagram; false when it is shorter.
bool ntp_ntoh_packet(const uint8_t* in, size_t len, xntp_pack_t* pack);

// The answer reader: T2 and T3 of a received datagram. 0, ENODATA when it is
// shorter than 48 bytes, ETIME when either timestamp is invalid.
int ntp_read_answer(const uint8_t* datagram, size_t len, xntp_times* times);

// T4 + ((T2 - T1) + (T3 - T4)) / 2 in signed 64-bit arithmetic.
xtime_vnsec_t ntp_calc_4T(const xntp_times& times);

// The dotted-quad test of the client: true with the address (first group in
// the highest byte) in `*address`, which is all bits set otherwise.
bool name_is_ipv4(const char* text, uint32_t* address);

// ---- Sockets -----------------------------------------------------------------

int sockfd_errno();
int sockfd_nbio(int64_t sock);  // 0 or errno
void sockfd_close(int64_t sock);

// ---- Client ---------------------------------------------------------------------

// A client with a non-blocking IPv4 UDP socket, no host, port 123; null
// with errno on failure.
xntp_client_t* ntpcli_open();
// 0, or EINVAL (the record unchanged).
int ntpcli_config(xntp_client_t* client, const char* host, uint16_t port);
// One exchange: the server's time at T4, or unset with the code in errno.
// A limit of 0 waits without end.
xtime_vnsec_t ntpcli_req_time(xntp_client_t* client, uint32_t timeout_ms);
xtime_vnsec_t ntpcli_get_time(const char* host, uint16_t port, uint32_t timeout_ms);
void ntpcli_close(xntp_client_t* client);
