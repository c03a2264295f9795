// The steps of the network round-trip check behind DovevGetNetworkInfo
// (dovev_vpn.h): the request and result copies it works on, its probes, and
// the ICMP echo packet and reply reader.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dovev_vpn.h"

// A request for one probe of host:port by `protocol` within `timeout_s`, of
// `package_len` bytes: round trips only, no metric, no proxy.
inline NetworkCheckPara rtt_probe_request(const char* host, int port, int protocol, int timeout_s,
                                          int package_len) {
    NetworkCheckPara para;
    memset(&para, 0, sizeof para);
    snprintf(para.Host, sizeof para.Host, "%s", host != nullptr ? host : "");
    para.Port = port;
    para.Protocol = protocol;
    para.Timeout = timeout_s;
    para.PackageLen = package_len;
    para.PackageNum = 1;
    para.flag_GetRTT = 1;
    para.ProxyOpt1 = 1;
    para.ProxyOpt2 = 1;
    return para;
}

// The one request and result record of the process; a check holds the check
// lock (inside SG_GetNetworkInfo) while it uses them.
extern NetworkCheckPara g_netPara;
extern NetworkCheckResult g_netResult;
// 1 while the probe worker runs.
extern std::atomic<int> g_bRTTThreadRunning;

// One probe: its time in milliseconds, whether it was answered, its code.
struct rtt_probe {
    int32_t time_ms = 0;
    int32_t answered = 0;
    int32_t error = 0;
};

int SG_GetNetworkInfo(NetworkCheckPara* para, NetworkCheckResult* result);
void CNetworkCheck_Init(const NetworkCheckPara* para);
// 1 when done; 0 when the worker could not be started (the code is then 213).
int CNetworkCheck_Start();
// The worker: the probe series of every address.
int CNetworkCheck_GetRTT(void* unused);
rtt_probe CNetworkCheck_GetRTTThroughICMP(const char* ip);
rtt_probe CNetworkCheck_GetRTTThroughTCP(const char* ip, int protocol);
void CNetworkCheck_SetErrorCode(int code);

// ---- ICMP echo ---------------------------------------------------------------

inline constexpr size_t kEchoRequestLen = 40;
inline constexpr uint16_t kEchoSequence = 1;

// The 40-byte echo request: type 8, code 0, the RFC 1071 checksum, the
// identifier and sequence (big-endian), the send time (an IEEE 754 double in
// this machine's byte order), "rttprobe-payload-01" and five zero bytes.
void build_echo_request(uint8_t out[kEchoRequestLen], uint16_t identifier, uint16_t sequence,
                        double send_time);
// Sends one request stamped with the time now: 0, or -1 when sendto failed.
int send_echo_request(int sock, const sockaddr* destination, int identifier, int sequence);

// Reads one datagram of a raw ICMP socket (the IPv4 header first). true when
// it is an echo reply (type 0, code 0) to `identifier` and `sequence`, with the
// send time it carries in `*send_time`.
bool read_echo_reply(const uint8_t* datagram, size_t len, uint16_t identifier, uint16_t sequence,
                     double* send_time);
// Waits up to the request's time-out for our reply, passing over every other
// datagram: the round-trip time in ms (at least 1), or 0 when none came.
int recv_echo_reply(int sock, int identifier);

// The Internet checksum of RFC 1071, as stored (one's complement of the sum).
uint16_t calculate_checksum(const void* data, int length);
// Wall-clock seconds since 1970, with microseconds.
double get_timestamp();
// `block` non-zero clears O_NONBLOCK, 0 sets it: 0, 42 for a negative socket,
// 1 when the flags cannot be read or set.
int rtt_sock_set_block(int sock, int block);
