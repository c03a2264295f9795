// The gateway's side of "vpntunnel": after the scripted reply, the layer-4
// frames (connections to backends, data both ways, keepalives, the token)
// and the tunnel service's requests (resolve, single sign-on), on one thread
// per tunnel that polls the TLS socket and the tunnel's backends. Every frame
// is logged; the gateway misbehaves on request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_gateway/scenario.h"

namespace test_gateway {

// How the start frame is answered.
enum class start_answer {
    start,         // one start frame (action 15), in one write
    wrong_action,  // a 16-byte frame of another action
    short_frame,   // 8 bytes
    none,          // nothing
    split,         // one start frame in two records, cut after start_split_at bytes
};

struct frame_script {
    start_answer answer = start_answer::start;
    size_t start_split_at = 8;  // 1 to 15
    bool answer_keepalive = true;  // 13 -> 13
    bool answer_info = true;       // 31 -> 31 with info_body
    std::string info_body = "{\"qvtoken\":1234}";
    bool answer_open = true;         // 9 -> connect the backend, then 5 (or 7 when it fails)
    size_t to_client_chunk = 65536;  // largest data frame toward the client
    // The tunnel service: names it resolves (IPv4, network order); others
    // get all ones.
    std::map<std::string, uint32_t> addresses;
    bool service_noise = false;  // random bytes 1-3 and 8-15 in resolve answers
    std::string sso_user;
    std::string sso_password;
    int64_t sso_user_length = -1;  // >= 0: the length the answer announces instead
    // Raw pieces (each one write) sent right after the start answer.
    std::vector<std::string> after_start;
    // Logging: payload bytes kept per frame, and frames kept at all (the
    // counters go on beyond).
    size_t keep_data_bytes = 70000;
    size_t max_logged_frames = 20000;
};

struct frame_seen {
    size_t tunnel = 0;
    bool to_client = false;  // sent by the gateway
    std::string header;      // the 16 bytes as they travelled
    uint8_t action = 0;
    std::string srv_addr;  // bytes 4-7 read back into "a.b.c.d"
    uint16_t srv_port = 0;
    uint16_t cli_port = 0;
    uint32_t length = 0;
    std::string data;  // at most keep_data_bytes of the payload
    std::chrono::steady_clock::time_point at;
};

struct tunnel_seen {
    std::string request;   // the GET that opened it
    bool service = false;  // the tunnel service's request ("appid: QRTVPN")
    bool ended = false;
    int backends_opened = 0;
};

struct frame_totals {
    uint64_t data_to_client = 0;    // payload bytes of data frames sent
    uint64_t data_from_client = 0;  // payload bytes of data frames received
};

class frame_server : public std::enable_shared_from_this<frame_server> {
  public:
    explicit frame_server(frame_script script = {});
    ~frame_server();
    frame_server(const frame_server&) = delete;
    frame_server& operator=(const frame_server&) = delete;

    // The route for "vpntunnel": `reply` (200 OK without a body by default),
    // then, unless the reply closes, frames on the same connection.
    route tunnel_route(scripted_reply reply = ok_reply());
    static scripted_reply ok_reply();

    std::vector<frame_seen> frames() const;
    std::vector<tunnel_seen> tunnels() const;
    frame_totals totals() const;
    // Waits until `pred` holds, at most `timeout`.
    bool wait_for(const std::function<bool(const frame_server&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Frames seen of one action and direction.
    std::vector<frame_seen> frames_of(uint8_t action, bool to_client) const;

    // From the test's thread: raw pieces on tunnel `index`, each one write,
    // and the end of a tunnel (the gateway hangs up).
    void send(size_t index, std::vector<std::string> pieces);
    void hang_up(size_t index);

    // One frame: `srv_addr` "a.b.c.d" travels with its octets reversed;
    // `length` overrides the data's length in the header.
    static std::string frame(uint8_t action, const std::string& srv_addr = "0.0.0.0",
                             uint16_t srv_port = 0, uint16_t cli_port = 0,
                             const std::string& data = "", int64_t length = -1);

    struct tunnel_state;  // frame_server.cpp

  private:
    void serve(tls_stream& stream, const std::string& request, const std::atomic<bool>& stopping);
    // `frame`: the header and `data_len` data bytes.
    void log_frame(size_t tunnel, bool to_client, const uint8_t* frame, size_t data_len);
    friend struct tunnel_runner;

    frame_script script_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<frame_seen> frames_;                     // mutex_
    std::vector<tunnel_seen> tunnels_;                   // mutex_
    std::vector<std::shared_ptr<tunnel_state>> states_;  // mutex_
    frame_totals totals_;                                // mutex_
    uint64_t changes_ = 0;                               // mutex_: one per change, for waiters
};

}  // namespace test_gateway
