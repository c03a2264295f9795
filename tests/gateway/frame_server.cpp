// The gateway's side of "vpntunnel": one thread per tunnel polls the TLS
// socket (non-blocking, so no SSL object has two users), its backends and a
// wake-up pipe for what the test sends.
#include "test_gateway/frame_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <random>

#include "gateway_parts.h"

namespace test_gateway {

namespace {

constexpr size_t kHeaderLen = 16;
// The longest data a client frame may announce; process_input() ends the tunnel on more.
constexpr uint32_t kMaxData = 65536;
// Also the longest an idle tunnel takes to notice that it should stop, since that flag does not
// wake the poll.
constexpr int kPollMs = 100;
// Backends are read only while less than this waits for the client, and the
// client only while no backend has more than this waiting for it.
constexpr size_t kToClientHighWater = 4u << 20;
constexpr size_t kToBackendHighWater = 8u << 20;
// With a buffer of 64 KiB this caps a round at 4 MiB, so a busy client cannot keep backends and
// output from their turn.
constexpr int kReadsPerRound = 64;
// These are values of a frame's first byte. Ports are at bytes 8-11 and the data length at 12-15,
// both big-endian.
constexpr uint8_t kStart = 15;
constexpr uint8_t kReady = 5;
constexpr uint8_t kData = 6;
constexpr uint8_t kClose = 7;
constexpr uint8_t kOpen = 9;
constexpr uint8_t kKeepalive = 13;
constexpr uint8_t kInfo = 31;
constexpr uint8_t kSsoUser = 18;
constexpr uint8_t kSsoPassword = 19;
constexpr uint8_t kResolve = 20;

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Bytes 4-7 carry the octets reversed.
std::string addr_text(const uint8_t* wire) {
    return std::to_string(wire[3]) + "." + std::to_string(wire[2]) + "." + std::to_string(wire[1]) +
           "." + std::to_string(wire[0]);
}

// A TCP connection opened for the client, keyed by the client port in the runner's map. It does
// not close its descriptor when destroyed: close_backend() and the end of run() do that.
struct backend {
    int fd = -1;
    bool connecting = true;
    uint8_t ids[8];  // bytes 4-11 of the open frame: address and both ports
    std::string out;
    // Bytes before this offset are already sent. Moving it is cheaper than erasing the front of
    // the string after each send.
    size_t out_at = 0;
    size_t waiting() const { return out.size() - out_at; }
};

void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

// What the test's threads and the tunnel's thread share. The server keeps a reference after the
// tunnel ends, so a late send() or hang_up() still finds an open pipe.
struct frame_server::tunnel_state {
    std::mutex inbox_mutex;
    std::vector<std::string> inbox;  // inbox_mutex
    bool hang_up = false;            // inbox_mutex
    int wake_rd = -1;
    int wake_wr = -1;
    tunnel_state() {
        int fds[2];
        // Both ends are non-blocking: wake() must not stall on a full pipe, and the draining loop
        // in take_inbox() must stop when the pipe is empty.
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            wake_rd = fds[0];
            wake_wr = fds[1];
        }
    }
    ~tunnel_state() {
        if (wake_rd >= 0)
            close(wake_rd);
        if (wake_wr >= 0)
            close(wake_wr);
    }
    void wake() {
        char b = 1;
        // When the pipe is full, the bytes in it wake the poll anyway, so a failed write needs no
        // answer.
        if (write(wake_wr, &b, 1) < 0) {
        }
    }
};

// One tunnel, served on the gateway's thread for that connection.
struct tunnel_runner {
    frame_server& fs;
    const frame_script& script;
    tls_stream& stream;
    size_t index;
    std::shared_ptr<frame_server::tunnel_state> state;
    // Bytes from the client that are not yet parsed start at in_at; a partial frame stays here
    // until the rest arrives.
    std::string in = {};
    size_t in_at = 0;
    // Pieces waiting for the TLS socket. They are written one by one and not joined, which keeps a
    // deliberately split frame split.
    std::deque<std::string> out = {};
    size_t out_at = 0;
    // The unwritten bytes across all of out. It is compared with kToClientHighWater to decide
    // whether backends are read.
    size_t out_bytes = 0;
    std::map<uint16_t, backend> backends = {};
    bool started = false;
    bool ended = false;
    // The seed is fixed, so the noise is the same in each run.
    std::mt19937 noise{12345};
    // Counted without a lock on this thread and added to the server's totals by publish_totals().
    frame_totals pending_totals = {};

    // Puts a piece in line for flush_tls() and writes nothing itself. A piece of 16 bytes or more
    // is taken to begin with a frame header and is logged and counted; a shorter one, such as part
    // of a split frame, is sent without a log entry.
    void queue(std::string bytes) {
        if (bytes.size() >= kHeaderLen) {
            size_t data_len = bytes.size() - kHeaderLen;
            if (static_cast<uint8_t>(bytes[0]) == kData)
                pending_totals.data_to_client += data_len;
            fs.log_frame(index, true, reinterpret_cast<const uint8_t*>(bytes.data()), data_len);
        }
        out_bytes += bytes.size();
        out.push_back(std::move(bytes));
    }

    // A frame back about a connection: the ids of its open frame.
    void queue_about(const uint8_t ids[8], uint8_t action, const std::string& data = "") {
        std::string f(kHeaderLen, '\0');
        f[0] = static_cast<char>(action);
        memcpy(&f[4], ids, 8);
        put_be32(reinterpret_cast<uint8_t*>(&f[12]), static_cast<uint32_t>(data.size()));
        f += data;
        queue(std::move(f));
    }

    // An unknown port is ignored, and the client is not told; callers that must tell it queue the
    // close frame first.
    void close_backend(uint16_t cli_port) {
        auto it = backends.find(cli_port);
        if (it == backends.end())
            return;
        close(it->second.fd);
        backends.erase(it);
    }

    void answer_start() {
        switch (script.answer) {
            case start_answer::start:
                queue(frame_server::frame(kStart));
                break;
            case start_answer::wrong_action:
                queue(frame_server::frame(kStart + 1));
                break;
            case start_answer::short_frame:
                // Half a header, so the client is left waiting for the other 8 bytes.
                queue(frame_server::frame(kStart).substr(0, 8));
                break;
            case start_answer::none:
                break;
            case start_answer::split: {
                // Each queued piece is one write, so one record.
                std::string f = frame_server::frame(kStart);
                // With start_split_at at 5, pieces of 5 and 11 bytes go out, both too short to be
                // logged. The split may not lie past the end of the frame, where substr throws.
                queue(f.substr(0, script.start_split_at));
                queue(f.substr(script.start_split_at));
                break;
            }
        }
        // These follow whatever answer was chosen, including none.
        for (const std::string& piece : script.after_start)
            queue(piece);
    }

    void open_backend(const uint8_t* p) {
        uint16_t cli_port = be16(p + 10);
        // A second open for the same client port replaces the first connection. Without this the
        // emplace below would keep the old entry and the new descriptor would be lost.
        close_backend(cli_port);
        {
            std::lock_guard<std::mutex> lock(fs.mutex_);
            // Counted before the connect, so a refused attempt counts as well.
            fs.tunnels_[index].backends_opened++;
        }
        backend b;
        // Kept as they came, so that later frames about this connection repeat the client's own
        // bytes.
        memcpy(b.ids, p + 4, 8);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(be16(p + 8));
        // The wire order is turned round to the network order that sin_addr needs.
        uint8_t octets[4] = {p[7], p[6], p[5], p[4]};
        memcpy(&sa.sin_addr, octets, 4);
        b.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int on = 1;
        if (b.fd >= 0)
            setsockopt(b.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        int rc = b.fd < 0 ? -1 : connect(b.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // A non-blocking connect normally reports EINPROGRESS and is finished in serve_backend().
        // Other errors are final: the client gets a close frame and no entry is made in the map.
        if (rc != 0 && (b.fd < 0 || errno != EINPROGRESS)) {
            if (b.fd >= 0)
                close(b.fd);
            queue_about(b.ids, kClose);
            return;
        }
        b.connecting = rc != 0;
        if (!b.connecting)
            queue_about(b.ids, kReady);
        backends.emplace(cli_port, std::move(b));
    }

    // Data for a backend waits until the round's frames are read, so a run
    // of small frames goes out in one send.
    void to_backend(uint16_t cli_port, const uint8_t* data, size_t len) {
        // Data for a port with no backend is dropped. Data for one still connecting is kept and
        // goes out once it is connected.
        auto it = backends.find(cli_port);
        if (it == backends.end())
            return;
        backend& b = it->second;
        if (b.waiting() == 0) {
            b.out.clear();
            b.out_at = 0;
        }
        b.out.append(reinterpret_cast<const char*>(data), len);
    }

    // One send per backend that has data and a connection; false when it failed.
    bool send_to_backend(uint16_t cli_port, backend& b) {
        if (b.connecting || b.waiting() == 0)
            return true;
        // The send may take only part, and the rest waits for the next POLLOUT. MSG_NOSIGNAL turns
        // a write to a closed peer into an error instead of a signal that would end the process.
        ssize_t n = send(b.fd, b.out.data() + b.out_at, b.waiting(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // The frame is built before the close because b, and the ids in it, are gone once
            // close_backend() returns. Callers must not touch b after a false.
            queue_about(b.ids, kClose);
            close_backend(cli_port);
            return false;
        }
        if (n > 0)
            b.out_at += static_cast<size_t>(n);
        if (b.waiting() == 0) {
            b.out.clear();
            b.out_at = 0;
        } else if (b.out_at > (1u << 20)) {
            // Erasing moves the whole remainder, so it is done only after more than 1 MiB has been
            // sent.
            b.out.erase(0, b.out_at);
            b.out_at = 0;
        }
        return true;
    }

    void flush_backends() {
        // The ports are collected first, since a failed send erases its entry from the map and
        // would break a loop over it.
        std::vector<uint16_t> ports;
        for (const auto& [port, b] : backends)
            if (!b.connecting && b.waiting() > 0)
                ports.push_back(port);
        for (uint16_t port : ports)
            send_to_backend(port, backends.at(port));
    }

    void answer_resolve(const uint8_t* name, uint32_t len) {
        auto it = script.addresses.find(std::string(reinterpret_cast<const char*>(name), len));
        // A name the script does not know gets an address of all ones.
        uint32_t addr = it == script.addresses.end() ? 0xFFFFFFFFu : it->second;
        std::string f(kHeaderLen, '\0');
        f[0] = static_cast<char>(kResolve);
        // The noise covers bytes 1-15, the length field included, and leaves the action alone. The
        // address is copied in afterwards, so it survives.
        if (script.service_noise)
            for (size_t i = 1; i < kHeaderLen; ++i)
                f[i] = static_cast<char>(noise() & 0xFF);
        memcpy(&f[4], &addr, 4);
        queue(std::move(f));
    }

    void answer_sso(uint8_t type) {
        const std::string& text = type == kSsoUser ? script.sso_user : script.sso_password;
        // The script can announce a length that differs from the text, for the user name only:
        // with sso_user_length at 100 and a name of 5 bytes, the header says 100 and 5 bytes
        // follow. A negative value means the true size.
        int64_t announced = type == kSsoUser && script.sso_user_length >= 0
                                ? script.sso_user_length
                                : static_cast<int64_t>(text.size());
        std::string f(kHeaderLen, '\0');
        f[0] = static_cast<char>(type);
        put_be32(reinterpret_cast<uint8_t*>(&f[12]), static_cast<uint32_t>(announced));
        queue(f + text);
    }

    void handle(const uint8_t* p, uint32_t len) {
        fs.log_frame(index, false, p, len);
        uint8_t action = p[0];
        uint16_t cli_port = be16(p + 10);
        // Only the tunnel's first frame can be a start that gets an answer. Any other first frame
        // is handled as usual, and a start that comes later falls to the default case and is
        // ignored.
        if (!started) {
            started = true;
            if (action == kStart) {
                answer_start();
                return;
            }
        }
        switch (action) {
            case kOpen:
                if (script.answer_open)
                    open_backend(p);
                break;
            case kData:
                // Counted even when the port has no backend and the data is dropped.
                pending_totals.data_from_client += len;
                to_backend(cli_port, p + kHeaderLen, len);
                break;
            case kClose:
                close_backend(cli_port);
                break;
            case kKeepalive:
                if (script.answer_keepalive)
                    queue(frame_server::frame(kKeepalive));
                break;
            case kInfo:
                if (script.answer_info)
                    queue(frame_server::frame(kInfo, "0.0.0.0", 0, 0, script.info_body));
                break;
            case kResolve:
                answer_resolve(p + kHeaderLen, len);
                break;
            case kSsoUser:
            case kSsoPassword:
                answer_sso(action);
                break;
            default:
                break;
        }
    }

    void process_input() {
        // Takes each complete frame from the input: one that announces 100 bytes needs 116 to be
        // there. p points into the buffer, so in must not change while handle() runs.
        while (in.size() - in_at >= kHeaderLen) {
            const auto* p = reinterpret_cast<const uint8_t*>(in.data() + in_at);
            uint32_t len = be32(p + 12);
            if (len > kMaxData) {
                // Logged with no data, because what the header announces may not have arrived.
                // There is no way to find the next frame after such a length, so the tunnel ends.
                fs.log_frame(index, false, p, 0);
                ended = true;
                return;
            }
            if (in.size() - in_at < kHeaderLen + len)
                break;
            handle(p, len);
            in_at += kHeaderLen + len;
        }
        if (in_at == in.size()) {
            in.clear();
            in_at = 0;
        } else if (in_at > (1u << 20)) {
            // A partial frame is left behind. As with a backend's output, the used front is
            // dropped only once it passes 1 MiB.
            in.erase(0, in_at);
            in_at = 0;
        }
    }

    // One slow backend is enough to stop reading the client, since all connections share the one
    // TLS stream.
    bool backends_full() const {
        for (const auto& [port, b] : backends)
            if (b.waiting() > kToBackendHighWater)
                return true;
        return false;
    }

    void read_tls() {
        char buf[65536];
        for (int i = 0; i < kReadsPerRound && !ended; ++i) {
            int got = 0;
            tls_stream::io r = stream.read_some(buf, sizeof buf, &got);
            if (r == tls_stream::io::done) {
                in.append(buf, static_cast<size_t>(got));
                continue;
            }
            // The loop stops, but the frames already received are still handled below.
            if (r == tls_stream::io::ended)
                ended = true;
            break;
        }
        process_input();
    }

    void flush_tls() {
        // Writes until the queue is empty or the stream cannot take more. After a partial write
        // the next call goes on from out_at in the same piece; adding to a deque's end does not
        // move its front, so the bytes stay where they were.
        while (!out.empty() && !ended) {
            const std::string& piece = out.front();
            int put = 0;
            tls_stream::io r = stream.write_some(piece.data() + out_at,
                                                 static_cast<int>(piece.size() - out_at), &put);
            if (r == tls_stream::io::ended) {
                ended = true;
                return;
            }
            if (r != tls_stream::io::done)
                return;
            out_at += static_cast<size_t>(put);
            out_bytes -= static_cast<size_t>(put);
            if (out_at == piece.size()) {
                out.pop_front();
                out_at = 0;
            }
        }
    }

    void serve_backend(uint16_t cli_port, short revents) {
        // The entry must exist, as at() throws otherwise; run() checks this just before the call.
        backend& b = backends.at(cli_port);
        if (b.connecting) {
            if (!(revents & (POLLOUT | POLLERR | POLLHUP)))
                return;
            int err = 0;
            socklen_t len = sizeof err;
            // Writability says only that the connect has finished. SO_ERROR says whether it
            // worked.
            getsockopt(b.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                queue_about(b.ids, kClose);
                close_backend(cli_port);
                return;
            }
            b.connecting = false;
            // The ready frame is queued before anything is read from the backend, so the client
            // sees it ahead of the first data.
            queue_about(b.ids, kReady);
        }
        if ((revents & POLLOUT) && !send_to_backend(cli_port, b))
            return;
        // The limit is checked again because out_bytes may have grown since the poll, through
        // backends served earlier in the round.
        if ((revents & (POLLIN | POLLHUP | POLLERR)) && out_bytes < kToClientHighWater) {
            // One read, and so at most one data frame, per backend and round, which shares the
            // tunnel between them. The chunk size must be above zero, or the read would return 0
            // and look like the end of the connection.
            std::string data(script.to_client_chunk, '\0');
            ssize_t n = recv(b.fd, data.data(), data.size(), MSG_DONTWAIT);
            if (n > 0) {
                data.resize(static_cast<size_t>(n));
                queue_about(b.ids, kData, data);
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                // The peer has closed or the connection failed; either way the client gets a close
                // frame with the ids it opened with.
                queue_about(b.ids, kClose);
                close_backend(cli_port);
            }
        }
    }

    void take_inbox() {
        char drain[256];
        // The pipe is drained before the inbox is taken. In the other order, a piece added between
        // the two steps would lose its wake-up and wait for some later event.
        while (read(state->wake_rd, drain, sizeof drain) > 0) {
        }
        std::vector<std::string> pieces;
        {
            std::lock_guard<std::mutex> lock(state->inbox_mutex);
            // Swapped out so that queue(), which takes the server's mutex to log, runs without the
            // inbox lock.
            pieces.swap(state->inbox);
            if (state->hang_up)
                ended = true;
        }
        for (std::string& p : pieces)
            queue(std::move(p));
    }

    // Called once a round, so totals wake the waiting tests at most once for a whole batch of
    // frames.
    void publish_totals() {
        if (pending_totals.data_to_client == 0 && pending_totals.data_from_client == 0)
            return;
        std::lock_guard<std::mutex> lock(fs.mutex_);
        fs.totals_.data_to_client += pending_totals.data_to_client;
        fs.totals_.data_from_client += pending_totals.data_from_client;
        pending_totals = {};
        ++fs.changes_;
        fs.changed_.notify_all();
    }

    void run(const std::atomic<bool>& stopping) {
        set_nonblocking(stream.fd());
        stream.bulk_mode();
        std::vector<pollfd> fds;
        std::vector<uint16_t> order;
        while (!stopping && !ended) {
            // Fixed for the round, so that the events asked for and the decision to read below
            // agree.
            bool paused = backends_full();
            fds.clear();
            order.clear();
            // POLLOUT is asked for only with output waiting; an idle socket is nearly always
            // writable, and the loop would spin.
            short tls_events =
                static_cast<short>((paused ? 0 : POLLIN) | (out.empty() ? 0 : POLLOUT));
            // The order matters below: slot 0 is the TLS socket, slot 1 the wake-up pipe, and the
            // backend on port order[i] has slot i + 2.
            fds.push_back({stream.fd(), tls_events, 0});
            fds.push_back({state->wake_rd, POLLIN, 0});
            for (const auto& [port, b] : backends) {
                short ev = 0;
                // POLLOUT reports a finished connect as well as room for more data.
                if (b.connecting || b.waiting() > 0)
                    ev |= POLLOUT;
                if (!b.connecting && out_bytes < kToClientHighWater)
                    ev |= POLLIN;
                fds.push_back({b.fd, ev, 0});
                order.push_back(port);
            }
            // Bytes that the stream has already taken in do not make the socket readable again, so
            // the poll must not sleep on them.
            bool held = !paused && stream.pending() > 0;
            // After an interrupting signal the revents are still the zeros set above, so the round
            // goes on with no events.
            if (poll(fds.data(), fds.size(), held ? 0 : kPollMs) < 0 && errno != EINTR)
                break;
            if (fds[1].revents & POLLIN)
                take_inbox();
            if (!paused && (held || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
                read_tls();
                flush_backends();
            }
            // The frames just read may have closed a backend that was polled, so its port is
            // looked up again before use.
            for (size_t i = 0; i < order.size() && !ended; ++i)
                if (fds[i + 2].revents != 0 && backends.count(order[i]) != 0)
                    serve_backend(order[i], fds[i + 2].revents);
            flush_tls();
            publish_totals();
        }
        // Gives queued output one more try when the loop stops from outside. Once ended is set,
        // flush_tls() writes nothing.
        flush_tls();
        publish_totals();
        for (auto& [port, b] : backends)
            close(b.fd);
        backends.clear();
    }
};

frame_server::frame_server(frame_script script) : script_(std::move(script)) {}

frame_server::~frame_server() = default;

scripted_reply frame_server::ok_reply() {
    return {{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0}}, false};
}

route frame_server::tunnel_route(scripted_reply reply) {
    // The route does not keep the server alive, but a running tunnel does through lock(). The
    // server must be owned by a shared_ptr, or lock() finds nothing and the tunnel is not served.
    std::weak_ptr<frame_server> self = weak_from_this();
    // A reply that closes the connection leaves nothing to serve.
    if (!reply.close_after)
        reply.take_over = [self](tls_stream& stream, const std::string& request,
                                 const std::atomic<bool>& stopping) {
            if (auto fs = self.lock())
                fs->serve(stream, request, stopping);
        };
    return {"GET", "/prx/000/http/localhost/vpntunnel", std::move(reply)};
}

std::string frame_server::frame(uint8_t action, const std::string& srv_addr, uint16_t srv_port,
                                uint16_t cli_port, const std::string& data, int64_t length) {
    std::string f(kHeaderLen, '\0');
    f[0] = static_cast<char>(action);
    in_addr a{};
    inet_pton(AF_INET, srv_addr.c_str(), &a);
    const auto* o = reinterpret_cast<const uint8_t*>(&a.s_addr);
    f[4] = static_cast<char>(o[3]);
    f[5] = static_cast<char>(o[2]);
    f[6] = static_cast<char>(o[1]);
    f[7] = static_cast<char>(o[0]);
    // High byte first: port 443 becomes 1 and 187.
    f[8] = static_cast<char>(srv_port >> 8);
    f[9] = static_cast<char>(srv_port);
    f[10] = static_cast<char>(cli_port >> 8);
    f[11] = static_cast<char>(cli_port);
    // A length of zero or more overrides the true size, which lets a test announce more or less
    // data than follows.
    uint32_t n = length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(data.size());
    put_be32(reinterpret_cast<uint8_t*>(&f[12]), n);
    return f + data;
}

void frame_server::serve(tls_stream& stream, const std::string& request,
                         const std::atomic<bool>& stopping) {
    auto state = std::make_shared<tunnel_state>();
    size_t index;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both lists grow under the same lock, so an index names the same tunnel in tunnels_ and
        // states_. Nothing here removes an entry, so it stays valid after the tunnel ends.
        index = tunnels_.size();
        tunnel_seen seen;
        seen.request = request;
        // The whole line is matched with both line ends, so a longer value or another spelling
        // does not count.
        seen.service = request.find("\r\nappid: QRTVPN\r\n") != std::string::npos;
        tunnels_.push_back(seen);
        states_.push_back(state);
        ++changes_;
        changed_.notify_all();
    }
    tunnel_runner runner{*this, script_, stream, index, state};
    // Holds this thread until the tunnel is over. The mutex is free meanwhile, as the runner takes
    // it for logs and totals.
    runner.run(stopping);
    std::lock_guard<std::mutex> lock(mutex_);
    tunnels_[index].ended = true;
    ++changes_;
    changed_.notify_all();
}

void frame_server::log_frame(size_t tunnel, bool to_client, const uint8_t* frame, size_t data_len) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Past the limit, frames are still served and counted in the totals but leave no entry and
    // wake no waiter.
    if (frames_.size() >= script_.max_logged_frames)
        return;
    frame_seen f;
    f.tunnel = tunnel;
    f.to_client = to_client;
    // Needs all 16 header bytes at frame, whatever data_len is.
    f.header.assign(reinterpret_cast<const char*>(frame), kHeaderLen);
    f.action = frame[0];
    f.srv_addr = addr_text(frame + 4);
    f.srv_port = be16(frame + 8);
    f.cli_port = be16(frame + 10);
    // This is the length the header announces. The stored data can be shorter, cut at
    // keep_data_bytes or by what was really there.
    f.length = be32(frame + 12);
    f.data.assign(reinterpret_cast<const char*>(frame + kHeaderLen),
                  std::min(data_len, script_.keep_data_bytes));
    f.at = std::chrono::steady_clock::now();
    frames_.push_back(std::move(f));
    ++changes_;
    changed_.notify_all();
}

std::vector<frame_seen> frame_server::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<frame_seen> frame_server::frames_of(uint8_t action, bool to_client) const {
    std::vector<frame_seen> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const frame_seen& f : frames_)
        if (f.action == action && f.to_client == to_client)
            out.push_back(f);
    return out;
}

std::vector<tunnel_seen> frame_server::tunnels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tunnels_;
}

frame_totals frame_server::totals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
}

bool frame_server::wait_for(const std::function<bool(const frame_server&)>& pred,
                            std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The counter is read before the predicate runs. A change during the predicate then
            // makes the wait below return at once instead of being missed.
            seen = changes_;
        }
        // Called without the lock, because frames(), totals() and the like take the same mutex and
        // it is not recursive.
        if (pred(*this))
            return true;
        std::unique_lock<std::mutex> lock(mutex_);
        // At the deadline with no change since the last look, the answer is false without asking
        // the predicate again.
        if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; }))
            return false;
    }
}

void frame_server::send(size_t index, std::vector<std::string> pieces) {
    std::shared_ptr<tunnel_state> state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A tunnel that has not been opened yet is ignored, so a test must wait for it before
        // sending.
        if (index >= states_.size())
            return;
        state = states_[index];
    }
    {
        std::lock_guard<std::mutex> lock(state->inbox_mutex);
        for (std::string& p : pieces)
            state->inbox.push_back(std::move(p));
    }
    // The wake-up comes after the pieces are in the inbox, so the tunnel's thread finds them when
    // it looks. They then go out unchanged, one write or more for each.
    state->wake();
}

void frame_server::hang_up(size_t index) {
    std::shared_ptr<tunnel_state> state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (index >= states_.size())
            return;
        state = states_[index];
    }
    {
        std::lock_guard<std::mutex> lock(state->inbox_mutex);
        state->hang_up = true;
    }
    state->wake();
}

}  // namespace test_gateway
