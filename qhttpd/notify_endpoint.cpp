// "/ws/notify": every daemon event as one text frame. The connection is read
// once (anything from the portal ends it) while events are written, one at a
// time, from its queue.
#include <memory>

#include "bridge_log.h"
#include "notify_hub.h"
#include "ws_types.h"

namespace qhttpd {
namespace {

class NotifySession : public NotifyListener, public std::enable_shared_from_this<NotifySession> {
  public:
    NotifySession(tls_channel&& stream, NotifyHub& hub) : ws_(std::move(stream)), hub_(hub) {
        configure_ws(ws_);
        ws_.text(true);
    }

    void run(http_request request) {
        request_ = std::move(request);
        accept_upgrade(ws_, request_,
                       beast::bind_front_handler(&NotifySession::on_accept, shared_from_this()));
    }

    void deliver(shared_message message) override {
        net::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)] {
            if (!self->queue_.push(message)) {
                if (!self->queue_.closed())
                    logln("websocket notify handler: queue full, message dropped");
                return;
            }
            self->write_next();
        });
    }

    void close_queue() override {
        net::post(ws_.get_executor(), [self = shared_from_this()] {
            self->queue_.close();
            if (self->queue_.drained())
                self->finish();
        });
    }

  private:
    void on_accept(beast::error_code ec) {
        if (ec)
            return logln("websocket notify handshake error:", ec.message());
        logln("websocket notify handler");
        hub_.add(shared_from_this());
        ws_.async_read_some(net::buffer(&read_byte_, 1),
                            beast::bind_front_handler(&NotifySession::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        logln("websocket notify handler: read error: ", ec ? ec.message() : std::string("<nil>"));
        hub_.remove(this);
    }

    void write_next() {
        shared_message next = queue_.start_write();
        if (!next)
            return;
        ws_.async_write(net::buffer(*next),
                        [self = shared_from_this(), next](beast::error_code ec, std::size_t) {
                            self->on_write(ec);
                        });
    }

    void on_write(beast::error_code ec) {
        queue_.finish_write();
        if (ec) {
            logln("websocket notify handler, write error: ", ec.message(), ", exit");
            hub_.remove(this);
            beast::get_lowest_layer(ws_).close();
            return;
        }
        if (queue_.drained())
            return finish();
        write_next();
    }

    void finish() {
        if (finished_)
            return;
        finished_ = true;
        logln("websocket notify handler, chan closed, exit");
        ws_.async_close(websocket::close_code::normal,
                        [self = shared_from_this()](beast::error_code) {});
    }

    ws_stream ws_;
    NotifyHub& hub_;
    http_request request_;
    DeliveryQueue queue_;
    bool finished_ = false;
    char read_byte_ = 0;
};

}  // namespace

void start_notify_session(tls_channel&& stream, http_request request, NotifyHub& hub) {
    std::make_shared<NotifySession>(std::move(stream), hub)->run(std::move(request));
}

}  // namespace qhttpd
