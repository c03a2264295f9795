// The SNTP client: request, wait, answer, offset.
#include "ntp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/clock.h"
#include "wire_io.h"

namespace {

// Byte 0 of a request: no leap warning (0), version 3, mode 3 (client).
constexpr uint8_t kRequestLiVnMode = (0 << 6) | (3 << 3) | 3;
constexpr uint8_t kRequestPoll = 4;
constexpr int8_t kRequestPrecision = -6;
constexpr uint32_t kRequestRootDelay = 0x10000;       // 1.0 in 16.16
constexpr uint32_t kRequestRootDispersion = 0x10000;  // 1.0 in 16.16
// The size includes the terminator, so the longest host name has 255 characters.
constexpr size_t kHostMax = sizeof(xntp_client_t::host);

void put_timestamp(wire_writer& w, xntp_timestamp ts) { w.u32_be(ts.seconds).u32_be(ts.fraction); }

bool get_timestamp(wire_reader& r, xntp_timestamp* ts) {
    return r.u32_be(&ts->seconds) && r.u32_be(&ts->fraction);
}

// The socket is never connected, so it can receive datagrams from anyone. This also sorts out a
// late answer from another address that was asked earlier on the same socket.
bool same_sender(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Waits for the answer from `server` within the limit (0: no limit), passing
// over datagrams of other senders: 0 with T2, T3 and T4 set, or a code.
int await_answer(int sock, const sockaddr_in& server, uint32_t timeout_ms, xntp_times* times) {
    // The deadline is fixed once, so signals and foreign datagrams do not extend the wait. With a
    // limit of 3000 ms and a foreign datagram after 1200 ms, the next poll waits 1800 ms.
    int64_t deadline = platform_monotonic_ms() + timeout_ms;
    for (;;) {
        int wait_ms = -1;
        if (timeout_ms != 0) {
            int64_t left = deadline - platform_monotonic_ms();
            // A passed deadline becomes 0 and not a negative number, which poll would take as no
            // limit. A datagram that is already queued is still picked up.
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        struct pollfd pfd = {sock, POLLIN, 0};
        int ready = poll(&pfd, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (ready == 0)
            return ETIMEDOUT;
        // poll woke up for an error or hang-up condition without any data to read.
        if ((pfd.revents & POLLIN) == 0)
            return EBADF;

        uint8_t datagram[kNtpPacketLen] = {};
        sockaddr_in from {};
        socklen_t from_len = sizeof from;
        // A longer datagram is cut to the 48 bytes of the message.
        ssize_t n = recvfrom(sock, datagram, sizeof datagram, 0,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
        // T4 is read straight after the receive, before any checks, so that their time does not
        // enter the offset. A datagram that is passed over also sets it, but the next one
        // overwrites it.
        times->t4 = time_vnsec();
        if (n < 0) {
            // Readiness is only a hint: the datagram may be gone by the time it is read. The loop
            // then waits for the remaining time.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return errno;
        }
        if (from_len != sizeof from || !same_sender(from, server))
            continue;
        // The first datagram from the right sender ends the wait, even when it is too short or has
        // invalid times.
        return ntp_read_answer(datagram, static_cast<size_t>(n), times);
    }
}

// One request to one IPv4 address: 0 with the four times, or a code.
int ask_address(xntp_client_t* client, uint32_t address_be, uint32_t timeout_ms) {
    // Clears the times of an earlier exchange or address, so that a failure here cannot leave old
    // and new values mixed.
    client->times = xntp_times{};
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(client->port));
    server.sin_addr.s_addr = address_be;

    xntp_pack_t request;
    ntp_init_req_packet(&request);
    // The same T1 goes into the packet and stays in the client for the offset. It is taken as late
    // as possible, just before the packet is encoded and sent.
    client->times.t1 = time_vnsec();
    request.transmit = ntp_timestamp_from_vnsec(client->times.t1);
    uint8_t wire[kNtpPacketLen];
    if (!ntp_hton_packet(request, wire, sizeof wire))
        return EINVAL;

    int sock = static_cast<int>(client->socket);
    ssize_t sent = sendto(sock, wire, sizeof wire, 0, reinterpret_cast<const sockaddr*>(&server),
                          sizeof server);
    // A full send buffer still lets the answer come; the wait decides.
    if (sent < 0 && errno != EAGAIN)
        return errno;
    return await_answer(sock, server, timeout_ms, &client->times);
}

}  // namespace

// Moves the epoch from 1970 to 1900 and scales the rest of the second to 32 binary digits. A value
// of 1.5 s gives seconds 2,208,988,801 and fraction 0x80000000. The shift comes before the
// division, which would otherwise yield 0.
xntp_timestamp ntp_timestamp_from_vnsec(xtime_vnsec_t v) {
    xntp_timestamp ts;
    ts.seconds = static_cast<uint32_t>(v / kVnsecPerSecond + kNtpEpochOffsetS);
    ts.fraction = static_cast<uint32_t>(((v % kVnsecPerSecond) << 32) / kVnsecPerSecond);
    return ts;
}

xtime_vnsec_t ntp_timestamp_to_vnsec(xntp_timestamp ts) {
    // The test keeps the unsigned subtraction below from wrapping, and it turns an all-zero
    // timestamp, which a server leaves in an unfilled field, into an unset time.
    if (ts.seconds <= kNtpEpochOffsetS)
        return XTIME_INVALID_VNSEC;
    return (ts.seconds - kNtpEpochOffsetS) * kVnsecPerSecond +
           ((static_cast<uint64_t>(ts.fraction) * kVnsecPerSecond) >> 32);
}

void ntp_init_req_packet(xntp_pack_t* pack) {
    *pack = xntp_pack_t{};
    pack->li_vn_mode = kRequestLiVnMode;
    pack->stratum = 0;
    pack->poll = kRequestPoll;
    pack->precision = kRequestPrecision;
    pack->root_delay = kRequestRootDelay;
    pack->root_dispersion = kRequestRootDispersion;
}

// The writes are not checked one by one, since the test at the end covers them all. The fields add
// up to 4 single bytes, 3 words and 4 timestamps of 8 bytes: 4 + 12 + 32 = 48.
bool ntp_hton_packet(const xntp_pack_t& pack, uint8_t* out, size_t out_len) {
    wire_writer w(out, out_len);
    w.u8(pack.li_vn_mode).u8(pack.stratum).u8(pack.poll).u8(static_cast<uint8_t>(pack.precision));
    w.u32_be(pack.root_delay).u32_be(pack.root_dispersion).u32_be(pack.reference_id);
    put_timestamp(w, pack.reference);
    put_timestamp(w, pack.originate);
    put_timestamp(w, pack.receive);
    put_timestamp(w, pack.transmit);
    return w.ok() && w.size() == kNtpPacketLen;
}

bool ntp_ntoh_packet(const uint8_t* in, size_t len, xntp_pack_t* pack) {
    if (len < kNtpPacketLen)
        return false;
    // The reader gets exactly 48 bytes whatever `len` is, so the final test for an empty reader
    // confirms that the fields cover the whole message. Decoding goes into a local copy, which
    // leaves `*pack` unchanged on failure.
    wire_reader r(in, kNtpPacketLen);
    xntp_pack_t p;
    uint8_t precision = 0;
    bool ok = r.u8(&p.li_vn_mode) && r.u8(&p.stratum) && r.u8(&p.poll) && r.u8(&precision) &&
              r.u32_be(&p.root_delay) && r.u32_be(&p.root_dispersion) &&
              r.u32_be(&p.reference_id) && get_timestamp(r, &p.reference) &&
              get_timestamp(r, &p.originate) && get_timestamp(r, &p.receive) &&
              get_timestamp(r, &p.transmit) && r.empty();
    if (!ok)
        return false;
    // The byte was read unsigned and gets its sign back here: 0xFA becomes -6.
    p.precision = static_cast<int8_t>(precision);
    *pack = p;
    return true;
}

// T2 and T3 are stored before they are checked, so after ETIME one of them may hold a valid time.
// Callers must go by the return code.
int ntp_read_answer(const uint8_t* datagram, size_t len, xntp_times* times) {
    xntp_pack_t answer;
    if (!ntp_ntoh_packet(datagram, len, &answer))
        return ENODATA;
    times->t2 = ntp_timestamp_to_vnsec(answer.receive);
    times->t3 = ntp_timestamp_to_vnsec(answer.transmit);
    if (times->t2 == XTIME_INVALID_VNSEC || times->t3 == XTIME_INVALID_VNSEC)
        return ETIME;
    return 0;
}

xtime_vnsec_t ntp_calc_4T(const xntp_times& t) {
    // Differences of unsigned values read as signed: either clock may be ahead.
    int64_t there = static_cast<int64_t>(t.t2 - t.t1);
    // With T1 = 100, T2 = 1105, T3 = 1106 and T4 = 111 the differences are 1005 and 995. Their
    // mean of 1000 is the offset and the result is 1111. The trip time cancels out as long as both
    // directions take equally long.
    int64_t back = static_cast<int64_t>(t.t3 - t.t4);
    return t.t4 + static_cast<uint64_t>((there + back) / 2);
}

// Reads decimal groups without the resolver. A leading zero does not mean octal: "010" is 10. A
// null or empty text is no address.
bool name_is_ipv4(const char* text, uint32_t* address) {
    uint32_t groups[4] = {};
    int stored = 0;
    if (text != nullptr && text[0] != '\0') {
        uint32_t value = 0;
        int digits = 0;
        for (const char* p = text;; ++p) {
            char c = *p;
            if (c >= '0' && c <= '9') {
                value = value * 10 + static_cast<uint32_t>(c - '0');
                ++digits;
                // Stopping here also keeps `value` from overflowing on a long run of digits.
                if (value > 255)
                    break;
                continue;
            }
            if (c != '.' && c != '\0')
                break;
            if (digits == 0 || stored >= 4)
                break;
            // A group is stored when the character behind it is reached, and for the last group
            // that is the terminator.
            groups[stored++] = value;
            value = 0;
            digits = 0;
            if (c == '\0')
                break;
        }
    }
    bool is_address = stored == 4;
    // Four groups of 255 give the same all-ones number as a failure, so only the return value
    // tells them apart.
    if (address != nullptr)
        *address = is_address ? (groups[0] << 24) | (groups[1] << 16) | (groups[2] << 8) | groups[3]
                              : ~static_cast<uint32_t>(0);
    return is_address;
}

int sockfd_errno() { return errno; }

// Non-blocking mode matters to await_answer: if poll reports a datagram that is then gone,
// recvfrom returns EAGAIN instead of blocking past the limit. The flags already set are kept.
int sockfd_nbio(int64_t sock) {
    int fd = static_cast<int>(sock);
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    return 0;
}

// A negative socket means none, so cleanup code can pass the result of a failed socket call.
void sockfd_close(int64_t sock) {
    if (sock >= 0)
        close(static_cast<int>(sock));
}

xntp_client_t* ntpcli_open() {
    auto* client = new (std::nothrow) xntp_client_t;
    if (client == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int code = sock < 0 ? errno : sockfd_nbio(sock);
    if (code != 0) {
        sockfd_close(sock);
        delete client;
        // Set last, because closing the socket may change errno.
        errno = code;
        return nullptr;
    }
    client->socket = sock;
    return client;
}

int ntpcli_config(xntp_client_t* client, const char* host, uint16_t port) {
    // strnlen stops after 256 bytes, so an overlong name is refused before anything is written,
    // and the strlen below is bounded.
    if (client == nullptr || host == nullptr || strnlen(host, kHostMax) >= kHostMax)
        return EINVAL;
    memcpy(client->host, host, strlen(host) + 1);
    client->port = port;
    return 0;
}

// On failure the code goes into errno; on success errno is not set, so it has a meaning only
// together with an unset result.
xtime_vnsec_t ntpcli_req_time(xntp_client_t* client, uint32_t timeout_ms) {
    if (client == nullptr || client->socket < 0) {
        errno = EINVAL;
        return XTIME_INVALID_VNSEC;
    }
    int code = 0;
    uint32_t address = 0;
    if (name_is_ipv4(client->host, &address)) {
        // name_is_ipv4 gives a host-order number and ask_address wants network order. The
        // resolver's addresses below are in network order already.
        code = ask_address(client, htonl(address), timeout_ms);
    } else {
        addrinfo hints {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        code = getaddrinfo(client->host, nullptr, &hints, &found);
        if (code == 0) {
            // Each address gets the full limit; the last one asked decides.
            code = EAI_NONAME;
            // With a limit of 3000 ms and three silent addresses the call takes about nine
            // seconds. If no entry is a usable IPv4 address, EAI_NONAME remains the code.
            for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
                if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in))
                    continue;
                const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
                code = ask_address(client, in->sin_addr.s_addr, timeout_ms);
                if (code == 0)
                    break;
            }
        }
        if (found != nullptr)
            freeaddrinfo(found);
    }
    if (code != 0) {
        // Set after freeaddrinfo, which might change errno.
        errno = code;
        return XTIME_INVALID_VNSEC;
    }
    return ntp_calc_4T(client->times);
}

// Opens a client for a single exchange and closes it on every path. Unlike ntpcli_req_time it sets
// errno to 0 on success.
xtime_vnsec_t ntpcli_get_time(const char* host, uint16_t port, uint32_t timeout_ms) {
    xntp_client_t* client = ntpcli_open();
    if (client == nullptr)
        return XTIME_INVALID_VNSEC;
    xtime_vnsec_t server_time = XTIME_INVALID_VNSEC;
    int code = ntpcli_config(client, host, port);
    if (code == 0) {
        server_time = ntpcli_req_time(client, timeout_ms);
        code = server_time == XTIME_INVALID_VNSEC ? errno : 0;
    }
    ntpcli_close(client);
    errno = code;
    return server_time;
}

void ntpcli_close(xntp_client_t* client) {
    if (client == nullptr)
        return;
    // errno is kept across the close, so a caller may release the client first and read the
    // failure code afterwards.
    int saved = errno;
    sockfd_close(client->socket);
    delete client;
    errno = saved;
}
