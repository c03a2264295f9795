// The gateway's side of the speed tunnel, inside the poll loop of one
// layer-3 tunnel: the offer after a client-id packet, the plain open (header,
// scrambling, the answer, from another port if asked) or the DTLS 1.0 one,
// then packets both ways by the client's dispatch rule.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dtls_records.h"
#include "test_gateway/l3_tunnel.h"
#include "test_gateway/scenario.h"

namespace test_gateway {

// Where the speed tunnel's packets from the client go: the tunnel it belongs to.
class speed_tunnel_peer {
public:
    virtual ~speed_tunnel_peer() = default;
    virtual void speed_data(const uint8_t* packet, size_t len) = 0;
    virtual void speed_control(const std::string& packet) = 0;
};

class speed_tunnel_side {
public:
    speed_tunnel_side(l3_tunnel_setup& setup, const scenario& sc, speed_tunnel_peer& peer)
        : setup_(setup), sc_(sc), peer_(peer) {}
    ~speed_tunnel_side() { close(); }
    speed_tunnel_side(const speed_tunnel_side&) = delete;
    speed_tunnel_side& operator=(const speed_tunnel_side&) = delete;

    // The client's id packet came: the offer to send on TLS (empty when
    // none is configured). A served offer opens the gateway's UDP socket on
    // the TLS connection's address.
    std::string offer(int tls_fd);
    // The socket for the poll loop, -1 when none.
    int fd() const { return fd_; }
    // How long the loop may wait before the DTLS handshake's timer (-1: no timer).
    int wait_ms() const;
    // Reads what came on the socket (`readable`), and runs the DTLS timer.
    void on_ready(bool readable);
    // Whether `packet` toward the client goes over the speed tunnel.
    bool carries(const uint8_t* packet, size_t len) const;
    // A packet toward the client, sent with the others of its burst at flush.
    void queue(const uint8_t* packet, size_t len);
    void flush();
    void send(const uint8_t* packet, size_t len) {
        queue(packet, len);
        flush();
    }
    // The client switched back to TLS.
    void close();

private:
    enum class state { off, waiting, open };

    bool open_socket(int tls_fd);
    template <typename Take>
    void receive(Take take);
    void read_plain();
    void read_dtls();
    void take_dtls(const uint8_t* datagram, size_t len);
    // The data of one DTLS record or read: the open request while waiting, else packets.
    void take_dtls_data(const uint8_t* data, size_t len);
    // One record of DTLS data toward the client, into the burst.
    void queue_dtls(const uint8_t* data, size_t len);
    void start_dtls(const sockaddr_storage& peer, socklen_t len);
    // One datagram's payload as sent (header stripped, descrambled): the open
    // request while waiting, else packets.
    void take_plain(uint8_t* datagram, size_t len, const sockaddr_storage& from, socklen_t from_len);
    void take_request(const std::string& request);
    void answer_plain(const sockaddr_storage& to, socklen_t to_len);
    void walk(const uint8_t* data, size_t len);
    void opened(const char* kind);
    // What DTLS wrote into its memory BIO, one datagram per record.
    void send_dtls_output();

    l3_tunnel_setup& setup_;
    const scenario& sc_;
    speed_tunnel_peer& peer_;
    state state_ = state::off;
    bool dtls_ = false;
    int fd_ = -1;
    uint8_t core_id_ = 0;
    std::string key_;
    bool scrambled_ = false;
    int rule_ = 0;
    bool connected_ = false;
    SSL_CTX* dtls_ctx_ = nullptr;
    SSL* dtls_ssl_ = nullptr;
    bool dtls_done_ = false;
    // After the handshake DTLS writes into memory; the records go out from there.
    BIO* dtls_out_ = nullptr;
    BIO* dtls_in_ = nullptr;
    // The data records once the handshake is done, sealed and opened as the
    // client does (null: libssl keeps them).
    dtls_handshake_watch dtls_watch_;
    dtls_records* dtls_records_ = nullptr;
    std::vector<uint8_t> dtls_plain_ = std::vector<uint8_t>(65536);
    // What the socket or DTLS gave, before it is walked.
    std::vector<uint8_t> in_;
    // The burst being built: the wire forms, back to back.
    std::vector<uint8_t> burst_;
    std::vector<size_t> burst_lens_;
};

}  // namespace test_gateway
