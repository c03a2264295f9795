#include "ws_server.h"

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "bridge_log.h"
#include "options.h"
#include "origin_check.h"
#include "ws_types.h"

namespace qhttpd {
namespace {

constexpr std::string_view kCommandPath = "/ws/command";
constexpr std::string_view kNotifyPath = "/ws/notify";
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr size_t kRequestBodyLimit = 64 * 1024;

void fail(beast::error_code ec, const char* what) {
    // Peers that leave without a TLS close are common and not worth a line.
    if (ec == net::ssl::error::stream_truncated || ec == net::error::operation_aborted)
        return;
    logln(std::string("https ") + what + ":", ec.message());
}

std::string peer_text(const tcp::endpoint& peer) {
    std::string ip = peer.address().to_string();
    if (peer.address().is_v6())
        ip = "[" + ip + "]";
    return ip + ":" + std::to_string(peer.port());
}

// One HTTPS connection until it becomes a WebSocket or closes.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket&& socket, ssl::context& tls, NotifyHub& hub)
        : stream_(std::move(socket), tls), hub_(hub) {}

    void run() {
        beast::error_code ec;
        tcp::endpoint peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
        if (ec)
            return fail(ec, "peer");
        remote_ = peer_text(peer);
        beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
        stream_.async_handshake(
            ssl::stream_base::server,
            beast::bind_front_handler(&HttpSession::on_handshake, shared_from_this()));
    }

  private:
    void on_handshake(beast::error_code ec) {
        if (ec)
            return fail(ec, "tls handshake");
        do_read();
    }

    void do_read() {
        parser_.emplace();
        parser_->body_limit(kRequestBodyLimit);
        beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec == http::error::end_of_stream)
            return do_close();
        if (ec)
            return fail(ec, "read");
        http_request request = parser_->release();
        std::string_view target(request.target().data(), request.target().size());
        std::string_view path = target.substr(0, target.find('?'));
        if (path != kCommandPath && path != kNotifyPath)
            return not_found(request);
        if (request.method() != http::verb::get)
            return refuse(http::status::method_not_allowed, "bad method", false);
        if (!websocket::is_upgrade(request))
            return refuse(http::status::bad_request, "not websocket protocol", false);
        if (request[http::field::sec_websocket_version] != "13")
            return refuse(http::status::bad_request, "bad protocol version", true);
        std::string_view origin(request[http::field::origin].data(),
                                request[http::field::origin].size());
        if (!request.count(http::field::origin) || !origin_allowed(origin, settings().origins))
            return refuse(http::status::forbidden, "", false);
        beast::get_lowest_layer(stream_).expires_never();
        if (path == kCommandPath)
            start_command_session(std::move(stream_), std::move(request), remote_);
        else
            start_notify_session(std::move(stream_), std::move(request), hub_);
    }

    void not_found(const http_request& request) {
        auto response = std::make_shared<http_response>(http::status::not_found, request.version());
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->set("X-Content-Type-Options", "nosniff");
        response->body() = "404 page not found\n";
        response->keep_alive(request.keep_alive());
        response->prepare_payload();
        write(response, !request.keep_alive());
    }

    // A refused handshake is answered, then the connection is closed.
    void refuse(http::status status, std::string body, bool with_version) {
        auto response = std::make_shared<http_response>(status, 11);
        if (with_version)
            response->set(http::field::sec_websocket_version, "13");
        response->body() = std::move(body);
        response->keep_alive(false);
        response->prepare_payload();
        write(response, true);
    }

    void write(std::shared_ptr<http_response> response, bool close) {
        write_response(
            stream_, *response,
            [self = shared_from_this(), response, close](beast::error_code ec, std::size_t) {
                if (ec)
                    return fail(ec, "write");
                if (close)
                    return self->do_close();
                self->do_read();
            });
    }

    void do_close() {
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) {});
    }

    tls_channel stream_;
    NotifyHub& hub_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string remote_;
};

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(net::io_context& ioc, ssl::context& tls, NotifyHub& hub)
        : ioc_(ioc), tls_(tls), hub_(hub), acceptor_(ioc), retry_(ioc) {}

    bool open(const tcp::endpoint& endpoint, beast::error_code& ec) {
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec)
            acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor_.bind(endpoint, ec);
        if (!ec)
            acceptor_.listen(net::socket_base::max_listen_connections, ec);
        return !ec;
    }

    void do_accept() {
        acceptor_.async_accept(net::make_strand(ioc_),
                               beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
    }

  private:
    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (ec) {
            fail(ec, "accept");
            // Out of descriptors or memory passes; anything else ends the serving.
            if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                ec == net::error::no_memory) {
                retry_.expires_after(kAcceptRetryDelay);
                retry_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
                    if (!wait_ec)
                        self->do_accept();
                });
            }
            return;
        }
        std::make_shared<HttpSession>(std::move(socket), tls_, hub_)->run();
        do_accept();
    }

    net::io_context& ioc_;
    ssl::context& tls_;
    NotifyHub& hub_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
};

}  // namespace

void configure_ws(ws_stream& ws) {
    // Only the handshake is timed: a portal page may stay idle for hours, and
    // a long action leaves its connection unread meanwhile.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kHandshakeTimeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.read_message_max(kMaxMessageBytes);
    ws.auto_fragment(false);  // one reply, one frame
}

bool serve_https(net::io_context& ioc, ssl::context& tls, NotifyHub& hub,
                 const std::string& address, std::string* error) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        *error = "listen tcp " + address + ": address " + address + ": missing port in address";
        return false;
    }
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        *error = "listen tcp " + address + ": " + (ec ? ec.message() : "no address");
        return false;
    }
    auto listener = std::make_shared<Listener>(ioc, tls, hub);
    if (!listener->open(results.begin()->endpoint(), ec)) {
        *error = "listen tcp " + address + ": " + ec.message();
        return false;
    }
    listener->do_accept();
    return true;
}

}  // namespace qhttpd
