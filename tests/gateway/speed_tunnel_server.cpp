// The gateway's side of the speed tunnel: its UDP socket beside the TLS
// connection, the open request's answer, the 4-byte header and the
// scrambling of the plain kind, DTLS 1.0 for the other, and the packets.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include "gateway_parts.h"
#include "platform/datagram_send.h"
#include "speed_tunnel_side.h"
#include "wire_io.h"

namespace test_gateway {
namespace {

constexpr char kDtlsMarker[] = "DTLS SPEED TUNNEL";
constexpr char kOpened[] = "200 OK";
constexpr size_t kKeyLen = 1500;
constexpr size_t kHeaderLen = 4;
constexpr size_t kDatagramMax = 65536;
constexpr unsigned kBatch = 16;
constexpr int kSocketBuffer = 4 << 20;

bool is_tcp(const uint8_t* p) { return (p[0] >> 4) == 6 ? p[6] == 6 : p[9] == 6; }

// Root may go past the system's limits; others get what the limits allow.
void grow_buffers(int fd) {
    int size = kSocketBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace

std::string speed_tunnel_side::offer(int tls_fd) {
    if (!setup_.offer_after_clientid) return "";
    if (setup_.offer_port != 0)
        return control_packet(4, setup_.offer_core_id, setup_.offer_port, setup_.offer_key);
    // A second client id asks anew.
    close();
    key_ = setup_.offer_key;
    core_id_ = setup_.offer_core_id;
    dtls_ = core_id_ != 0 && key_.substr(0, kKeyLen).find(kDtlsMarker) != std::string::npos;
    if (!open_socket(tls_fd)) return "";
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    uint16_t port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    state_ = state::waiting;
    return control_packet(4, core_id_, port, key_);
}

bool speed_tunnel_side::open_socket(int tls_fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(tls_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    if (local.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
    else
        reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
    fd_ = socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    grow_buffers(fd_);
    // A run of equal datagrams the client sent at once arrives in one read.
    int on = 1;
    setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), len) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

int speed_tunnel_side::wait_ms() const {
    if (dtls_ssl_ == nullptr || dtls_done_) return -1;
    timeval left{};
    if (DTLSv1_get_timeout(dtls_ssl_, &left) != 1) return -1;
    return static_cast<int>(left.tv_sec * 1000 + left.tv_usec / 1000);
}

void speed_tunnel_side::on_ready(bool readable) {
    if (fd_ < 0) return;
    if (dtls_ssl_ != nullptr && !dtls_done_) DTLSv1_handle_timeout(dtls_ssl_);
    if (!readable) return;
    if (setup_.udp_silent) {
        // A dead path: what comes is lost.
        if (in_.size() < kDatagramMax) in_.resize(kDatagramMax);
        while (recv(fd_, in_.data(), kDatagramMax, MSG_DONTWAIT) >= 0) {
        }
        return;
    }
    if (dtls_)
        read_dtls();
    else
        read_plain();
}

// What the socket holds, a few reads at most: each datagram to `take`. With
// the socket's coalescing on, one read may bring a run of equal datagrams,
// split here at the segment size the kernel gives.
template <typename Take>
void speed_tunnel_side::receive(Take take) {
    if (in_.size() < kBatch * kDatagramMax) in_.resize(kBatch * kDatagramMax);
    for (int round = 0; round < 8 && fd_ >= 0; ++round) {
        mmsghdr msgs[kBatch];
        iovec iovs[kBatch];
        sockaddr_storage from[kBatch];
        alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(int))];
        for (unsigned i = 0; i < kBatch; ++i) {
            iovs[i] = {in_.data() + i * kDatagramMax, kDatagramMax};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        int n = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        for (int i = 0; i < n && fd_ >= 0; ++i) {
            size_t len = msgs[i].msg_len;
            size_t segment = len;
            for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm != nullptr;
                 cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm))
                if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                    int size = 0;
                    memcpy(&size, CMSG_DATA(cm), sizeof size);
                    if (size > 0) segment = static_cast<size_t>(size);
                }
            uint8_t* base = in_.data() + static_cast<size_t>(i) * kDatagramMax;
            for (size_t at = 0; at < len && fd_ >= 0; at += segment)
                take(base + at, len - at < segment ? len - at : segment, from[i], msgs[i].msg_hdr.msg_namelen);
        }
        if (n < static_cast<int>(kBatch)) return;
    }
}

void speed_tunnel_side::read_plain() {
    receive([this](uint8_t* d, size_t len, const sockaddr_storage& from, socklen_t from_len) {
        take_plain(d, len, from, from_len);
    });
}

void speed_tunnel_side::take_plain(uint8_t* datagram, size_t len, const sockaddr_storage& from,
                                   socklen_t from_len) {
    uint8_t* payload = datagram;
    size_t n = len;
    if (core_id_ != 0) {
        n = len >= kHeaderLen ? len - kHeaderLen : 0;
        payload = datagram + kHeaderLen;
        bool ok = len >= kHeaderLen + 4 && datagram[0] == core_id_ &&
                  datagram[1] == static_cast<uint8_t>((n + kHeaderLen + 8) / 8) &&
                  datagram[2] == (payload[0] ^ payload[3]) && datagram[3] == (datagram[1] ^ datagram[2]);
        if (!ok) {
            setup_.record([](l3_tunnel_seen& s) { s.udp_bad_headers++; });
            return;
        }
    }
    if (state_ == state::waiting) {
        setup_.record([&](l3_tunnel_seen& s) {
            s.udp_open_requests.emplace_back(reinterpret_cast<char*>(datagram), len);
        });
        if (setup_.udp_silent) return;
        take_request(std::string(reinterpret_cast<char*>(payload), n));
        answer_plain(from, from_len);
        if (state_ == state::open) {
            connect(fd_, reinterpret_cast<const sockaddr*>(&from), from_len);
            connected_ = true;
        }
        return;
    }
    if (!setup_.use_device)
        setup_.record([&](l3_tunnel_seen& s) {
            s.udp_datagrams.emplace_back(reinterpret_cast<char*>(datagram), len);
        });
    if (scrambled_) {
        if (n > kKeyLen) {
            setup_.record([](l3_tunnel_seen& s) { s.udp_bad_headers++; });
            return;
        }
        size_t k = key_.size() < n ? key_.size() : n;
        for (size_t i = 0; i < k; ++i) payload[i] ^= static_cast<uint8_t>(key_[i]);
    }
    walk(payload, n);
}

// The open request: the client id, the encryption and the dispatch rule. The
// tunnel opens when the client gets exactly "200 OK".
void speed_tunnel_side::take_request(const std::string& request) {
    if (request.size() >= 38) {
        scrambled_ = !dtls_ && request[36] == '1';
        rule_ = request[37] - '0';
    }
    bool reaches = dtls_ || !setup_.udp_reply_other_port;
    if (reaches && setup_.udp_open_reply == kOpened) opened(dtls_ ? "dtls" : "udp");
}

void speed_tunnel_side::answer_plain(const sockaddr_storage& to, socklen_t to_len) {
    const std::string& answer = setup_.udp_open_reply;
    int from_fd = fd_;
    int other = -1;
    if (setup_.udp_reply_other_port) {
        sockaddr_storage local{};
        socklen_t local_len = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_len);
        if (local.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
        else
            reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
        other = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (other < 0 || bind(other, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
            if (other >= 0) ::close(other);
            return;
        }
        from_fd = other;
    }
    sendto(from_fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&to), to_len);
    if (other >= 0) ::close(other);
}

void speed_tunnel_side::opened(const char* kind) {
    state_ = state::open;
    setup_.record([&](l3_tunnel_seen& s) {
        s.speed_tunnels_opened++;
        s.speed_tunnel = kind;
    });
}

void speed_tunnel_side::start_dtls(const sockaddr_storage& peer, socklen_t len) {
    if (dtls_ctx_ == nullptr) {
        dtls_ctx_ = SSL_CTX_new(DTLS_server_method());
        if (dtls_ctx_ == nullptr) return;
        // DTLS 1.0 only, as gateways speak it; its signatures need level 0.
        SSL_CTX_set_security_level(dtls_ctx_, 0);
        SSL_CTX_set_min_proto_version(dtls_ctx_, DTLS1_VERSION);
        SSL_CTX_set_max_proto_version(dtls_ctx_, DTLS1_VERSION);
        SSL_CTX_set_read_ahead(dtls_ctx_, 1);
        if (!setup_.dtls_ciphers.empty()) SSL_CTX_set_cipher_list(dtls_ctx_, setup_.dtls_ciphers.c_str());
        // The TLS connection's certificate, or the other gateway's.
        bool other = (sc_.server_ca == gateway_ca::other) != setup_.dtls_other_cert;
        const std::string& cert = other ? sc_.pki.other_server_cert : sc_.pki.server_cert;
        const std::string& key = other ? sc_.pki.other_server_key : sc_.pki.server_key;
        if (SSL_CTX_use_certificate_chain_file(dtls_ctx_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(dtls_ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(dtls_ctx_);
            dtls_ctx_ = nullptr;
            return;
        }
    }
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&peer), len) != 0) return;
    connected_ = true;
    dtls_ssl_ = SSL_new(dtls_ctx_);
    dtls_watch_ = {};
    dtls_handshake_watch_install(dtls_ssl_, &dtls_watch_);
    BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, const_cast<sockaddr_storage*>(&peer));
    SSL_set_bio(dtls_ssl_, bio, bio);
    SSL_set_accept_state(dtls_ssl_);
    dtls_done_ = false;
}

void speed_tunnel_side::read_dtls() {
    if (dtls_ssl_ == nullptr) {
        // The first datagram names the client; it stays for the handshake.
        uint8_t first[1];
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (recvfrom(fd_, first, sizeof first, MSG_PEEK | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&peer), &len) < 0)
            return;
        start_dtls(peer, len);
        if (dtls_ssl_ == nullptr) return;
    }
    if (!dtls_done_) {
        ERR_clear_error();
        int r = SSL_do_handshake(dtls_ssl_);
        if (r != 1) {
            int e = SSL_get_error(dtls_ssl_, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                setup_.record([](l3_tunnel_seen& s) { s.dtls_handshake_failures++; });
                close();
            }
            return;
        }
        dtls_done_ = true;
        // From here on DTLS reads and writes memory: the datagrams come in
        // bursts from the socket and its records go out in bursts. (Each
        // setter frees the datagram BIO's one reference once neither side
        // holds it.)
        dtls_out_ = BIO_new(BIO_s_mem());
        BIO* in = BIO_new(BIO_s_mem());
        if (dtls_out_ == nullptr || in == nullptr) {
            BIO_free(dtls_out_);
            BIO_free(in);
            dtls_out_ = nullptr;
            setup_.record([](l3_tunnel_seen& s) { s.dtls_handshake_failures++; });
            close();
            return;
        }
        SSL_set0_wbio(dtls_ssl_, dtls_out_);
        SSL_set0_rbio(dtls_ssl_, in);
        dtls_in_ = in;
        // Records libssl read ahead stay its to hand out.
        if (SSL_has_pending(dtls_ssl_) == 0) dtls_records_ = dtls_records_new(dtls_ssl_, dtls_watch_);
    }
    receive([this](uint8_t* d, size_t len, const sockaddr_storage&, socklen_t) { take_dtls(d, len); });
    // Whatever DTLS wrote meanwhile (a resent flight, keepalive answers).
    flush();
}

// One datagram into DTLS, then every record it held.
void speed_tunnel_side::take_dtls(const uint8_t* datagram, size_t len) {
    if (dtls_ssl_ == nullptr || dtls_in_ == nullptr) return;
    // Data records are opened here; anything else (a resent flight, an
    // alert) is libssl's.
    if (dtls_records_ != nullptr && len > 0 && datagram[0] == kDtlsApplicationData) {
        wire_reader in(datagram, len);
        dtls_opened_record rec;
        // A switch back to TLS among the packets closes the side.
        while (dtls_records_ != nullptr) {
            dtls_record_verdict v = dtls_records_open_next(dtls_records_, &in, &rec);
            if (v == dtls_record_verdict::end) break;
            if (v == dtls_record_verdict::opened && rec.type == kDtlsApplicationData)
                take_dtls_data(rec.data, rec.len);
        }
        return;
    }
    BIO_write(dtls_in_, datagram, static_cast<int>(len));
    uint8_t* buf = dtls_plain_.data();
    for (int i = 0; i < 64 && dtls_ssl_ != nullptr; ++i) {
        ERR_clear_error();
        int n = SSL_read(dtls_ssl_, buf, static_cast<int>(dtls_plain_.size()));
        if (n <= 0) break;
        take_dtls_data(buf, static_cast<size_t>(n));
    }
    // A datagram DTLS did not take whole is not kept for the next one.
    if (dtls_in_ != nullptr) (void)BIO_reset(dtls_in_);
}

void speed_tunnel_side::take_dtls_data(const uint8_t* data, size_t len) {
    if (state_ != state::waiting) {
        walk(data, len);
        return;
    }
    std::string request(reinterpret_cast<const char*>(data), len);
    setup_.record([&](l3_tunnel_seen& s) { s.udp_open_requests.push_back(request); });
    take_request(request);
    const std::string& answer = setup_.udp_open_reply;
    if (dtls_records_ != nullptr)
        queue_dtls(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    else
        SSL_write(dtls_ssl_, answer.data(), static_cast<int>(answer.size()));
    flush();
}

void speed_tunnel_side::queue_dtls(const uint8_t* data, size_t len) {
    size_t at = burst_.size();
    burst_.resize(at + len + kDtlsRecordOverhead);
    size_t n = dtls_records_seal(dtls_records_, kDtlsApplicationData, data, len, burst_.data() + at,
                                 len + kDtlsRecordOverhead);
    burst_.resize(at + n);
    if (n != 0) burst_lens_.push_back(n);
}

void speed_tunnel_side::walk(const uint8_t* data, size_t len) {
    size_t at = 0;
    while (len - at >= 20) {
        const uint8_t* p = data + at;
        size_t n = (p[0] >> 4) == 6 ? (static_cast<size_t>(p[4]) << 8 | p[5]) + 40
                                    : static_cast<size_t>(p[2]) << 8 | p[3];
        if (n < 20 || n > len - at) return;
        if ((p[0] >> 4) != 6 && p[9] == 255) {
            peer_.speed_control(std::string(reinterpret_cast<const char*>(p), n));
        } else {
            setup_.counters.udp_in.fetch_add(1, std::memory_order_relaxed);
            peer_.speed_data(p, n);
        }
        at += n;
    }
}

bool speed_tunnel_side::carries(const uint8_t* packet, size_t len) const {
    if (state_ != state::open) return false;
    // The client takes no scrambled datagram longer than the key.
    if (scrambled_ && len > kKeyLen) return false;
    switch (rule_) {
        case 1: return !is_tcp(packet);
        case 2: return is_tcp(packet);
        case 3: return true;
        default: return false;
    }
}

void speed_tunnel_side::queue(const uint8_t* packet, size_t len) {
    if (state_ != state::open || setup_.udp_silent) return;
    setup_.counters.udp_out.fetch_add(1, std::memory_order_relaxed);
    if (dtls_) {
        if (dtls_records_ != nullptr)
            queue_dtls(packet, len);
        else if (dtls_ssl_ != nullptr && dtls_out_ != nullptr)
            SSL_write(dtls_ssl_, packet, static_cast<int>(len));
        return;
    }
    // Datagrams toward the client carry no header.
    size_t at = burst_.size();
    burst_.insert(burst_.end(), packet, packet + len);
    if (scrambled_) {
        size_t k = key_.size() < len ? key_.size() : len;
        for (size_t i = 0; i < k; ++i) burst_[at + i] ^= static_cast<uint8_t>(key_[i]);
    }
    burst_lens_.push_back(len);
}

void speed_tunnel_side::send_dtls_output() {
    if (dtls_out_ == nullptr) return;
    char* data = nullptr;
    long n = BIO_get_mem_data(dtls_out_, &data);
    // Each record (13-byte header, its length in bytes 11-12) is a datagram.
    for (long at = 0; at + 13 <= n;) {
        const auto* r = reinterpret_cast<const uint8_t*>(data + at);
        long len = 13 + (r[11] << 8 | r[12]);
        if (at + len > n) break;
        burst_.insert(burst_.end(), r, r + len);
        burst_lens_.push_back(static_cast<size_t>(len));
        at += len;
    }
    (void)BIO_reset(dtls_out_);
}

void speed_tunnel_side::flush() {
    if (dtls_) send_dtls_output();
    if (fd_ >= 0 && !burst_lens_.empty()) {
        std::vector<datagram_ref> refs;
        size_t at = 0;
        for (size_t len : burst_lens_) {
            refs.push_back({burst_.data() + at, len});
            at += len;
        }
        // A full socket loses the rest, as a path would.
        datagram_send_all(fd_, refs.data(), refs.size());
    }
    burst_.clear();
    burst_lens_.clear();
}

void speed_tunnel_side::close() {
    // The SSL owns the memory BIOs once it took them.
    dtls_records_free(dtls_records_);
    dtls_records_ = nullptr;
    SSL_free(dtls_ssl_);
    dtls_ssl_ = nullptr;
    dtls_out_ = nullptr;
    dtls_in_ = nullptr;
    burst_.clear();
    burst_lens_.clear();
    SSL_CTX_free(dtls_ctx_);
    dtls_ctx_ = nullptr;
    dtls_done_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connected_ = false;
    state_ = state::off;
}

}  // namespace test_gateway
