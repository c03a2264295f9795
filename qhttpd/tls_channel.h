// One HTTPS connection's TLS stream behind operations that are not templates.
// The HTTP and WebSocket operations above reach it with erased handlers, so
// the TLS and TCP operations beneath are compiled once, in tls_channel.cpp,
// not again for every operation and handler of every endpoint.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstddef>
#include <vector>

#include "erased_handler.h"

namespace qhttpd {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using tls_stream = beast::ssl_stream<beast::tcp_stream>;

class tls_channel {
  public:
    using executor_type = tls_stream::executor_type;
    using next_layer_type = tls_stream;
    using transfer_handler = erased_handler<void(beast::error_code, std::size_t)>;
    using done_handler = erased_handler<void(beast::error_code)>;

    tls_channel(tcp::socket&& socket, ssl::context& tls) : stream_(std::move(socket), tls) {}

    executor_type get_executor() noexcept { return stream_.get_executor(); }
    tls_stream& next_layer() noexcept { return stream_; }
    const tls_stream& next_layer() const noexcept { return stream_; }

    // The TLS stream reads into the first buffer that is not empty, and only
    // into that one.
    template <class MutableBufferSequence, class Handler>
    void async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
        net::mutable_buffer first;
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
             ++it) {
            net::mutable_buffer buffer(*it);
            if (buffer.size() != 0) {
                first = buffer;
                break;
            }
        }
        read_some(first, transfer_handler(std::forward<Handler>(handler)));
    }

    // All the buffers go down: the stream joins small ones into one record.
    template <class ConstBufferSequence, class Handler>
    void async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
        write_some(std::vector<net::const_buffer>(net::buffer_sequence_begin(buffers),
                                                  net::buffer_sequence_end(buffers)),
                   transfer_handler(std::forward<Handler>(handler)));
    }

    template <class Handler>
    void async_handshake(ssl::stream_base::handshake_type type, Handler&& handler) {
        handshake(type, done_handler(std::forward<Handler>(handler)));
    }

    template <class Handler>
    void async_shutdown(Handler&& handler) {
        shutdown(done_handler(std::forward<Handler>(handler)));
    }

    // A WebSocket close ends the TLS stream as it would on the stream itself.
    template <class Handler>
    friend void async_teardown(beast::role_type role, tls_channel& channel, Handler&& handler) {
        channel.teardown(role, done_handler(std::forward<Handler>(handler)));
    }

  private:
    void read_some(net::mutable_buffer buffer, transfer_handler handler);
    void write_some(std::vector<net::const_buffer> buffers, transfer_handler handler);
    void handshake(ssl::stream_base::handshake_type type, done_handler handler);
    void shutdown(done_handler handler);
    void teardown(beast::role_type role, done_handler handler);

    tls_stream stream_;
};

}  // namespace qhttpd
