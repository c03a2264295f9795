// Reads HTTP/1.1 requests and plays the scripted reply of the first route
// that matches, one TLS record per piece.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "gateway_parts.h"

namespace test_gateway {
namespace {

constexpr size_t kMaxRequest = 1 << 20;

// One whole request (header and Content-Length body), or false when the
// client closed first.
bool read_request(tls_stream& stream, std::string& pending, std::string* request) {
    char buf[4096];
    for (;;) {
        size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t header_len = end + 4;
            size_t body_len = 0;
            size_t at = pending.find("Content-Length:");
            if (at != std::string::npos && at < header_len)
                body_len = std::strtoul(pending.c_str() + at + 15, nullptr, 10);
            if (pending.size() >= header_len + body_len) {
                *request = pending.substr(0, header_len + body_len);
                pending.erase(0, header_len + body_len);
                return true;
            }
        }
        if (pending.size() > kMaxRequest) return false;
        int n = stream.read(buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
}

scripted_reply pick(const scenario& sc, const std::string& request) {
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    std::string method = request.substr(0, sp1);
    std::string target = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
    for (const route& r : sc.routes)
        if ((r.method.empty() || r.method == method) && target.rfind(r.path_prefix, 0) == 0)
            return r.respond ? r.respond(request) : r.reply;
    return sc.default_reply;
}

}  // namespace

scripted_reply plain_reply(const std::string& body, const std::string& status) {
    return {{{"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body,
              0}},
            false};
}

void serve_http(tls_stream& stream, const scenario& sc, const std::atomic<bool>& stopping,
                const std::function<void(const std::string&)>& on_request) {
    std::string pending;
    std::string request;
    while (!stopping && read_request(stream, pending, &request)) {
        on_request(request);
        if (sc.l3tunnel && is_tunnel_open(request)) {
            serve_l3_tunnel(stream, sc, *sc.l3tunnel, request, stopping);
            return;
        }
        scripted_reply reply;
        if (!sc.answer || !sc.answer(request, &reply))
            reply = pick(sc, request);
        for (const reply_piece& piece : reply.pieces) {
            if (piece.delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(piece.delay_ms));
            if (!piece.bytes.empty() &&
                stream.write(piece.bytes.data(), static_cast<int>(piece.bytes.size())) <= 0)
                return;
        }
        if (reply.take_over) {
            reply.take_over(stream, request, stopping);
            return;
        }
        if (reply.close_after) return;
    }
}

}  // namespace test_gateway
