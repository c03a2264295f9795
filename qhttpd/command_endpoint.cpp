// "/ws/command": one command at a time per connection. The action runs on a
// thread of its own, since it may wait for programs for a long time; the
// reply comes back to the connection's strand.
#include <memory>
#include <optional>
#include <thread>

#include "bridge_log.h"
#include "command_dispatch.h"
#include "messages.h"
#include "self_removal.h"
#include "ws_types.h"

namespace qhttpd {
namespace {

class CommandSession : public std::enable_shared_from_this<CommandSession> {
  public:
    CommandSession(tls_channel&& stream, std::string remote)
        : ws_(std::move(stream)), context_{std::move(remote)} {
        configure_ws(ws_);
    }

    void run(http_request request) {
        request_ = std::move(request);
        accept_upgrade(ws_, request_,
                       beast::bind_front_handler(&CommandSession::on_accept, shared_from_this()));
    }

  private:
    void on_accept(beast::error_code ec) {
        if (ec)
            return logln("websocket command handshake error:", ec.message());
        next_command();
    }

    void next_command() {
        logln("websocket command handler");
        deleteSelfIfBrisquelNotExist();
        ws_.async_read(buffer_,
                       beast::bind_front_handler(&CommandSession::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec)
            return logln("websocket command recv json error: ", ec.message());
        std::string frame = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        ipcMessage message;
        std::string error;
        if (!decode_ipc_message(frame, &message, &error)) {
            logln("websocket command recv json error: ", error);
            ws_.async_close(websocket::close_code::normal,
                            [self = shared_from_this()](beast::error_code) {});
            return;
        }
        logln("command: " + describe(message.base) + "\n");
        logln("command action=", message.base.Action);
        try {
            std::thread([self = shared_from_this(), message = std::move(message)] {
                std::optional<std::string> reply = handle_command(message, self->context_);
                net::post(self->ws_.get_executor(), [self, reply = std::move(reply)]() mutable {
                    self->on_action_done(std::move(reply));
                });
            }).detach();
        } catch (const std::exception& ex) {
            logln("websocket command handler error:", ex.what());
        }
    }

    void on_action_done(std::optional<std::string> reply) {
        if (!reply)
            return next_command();
        reply_ = std::move(*reply);
        ws_.text(true);
        ws_.async_write(net::buffer(reply_),
                        beast::bind_front_handler(&CommandSession::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        // A reply that could not be written shows in the next read.
        if (ec)
            logln("websocket command write error:", ec.message());
        next_command();
    }

    ws_stream ws_;
    const CommandContext context_;
    http_request request_;
    beast::flat_buffer buffer_;
    std::string reply_;  // while it is written
};

}  // namespace

void start_command_session(tls_channel&& stream, http_request request, std::string remote) {
    std::make_shared<CommandSession>(std::move(stream), std::move(remote))->run(std::move(request));
}

}  // namespace qhttpd
