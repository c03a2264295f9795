#include "tls_channel.h"

#include <boost/beast/websocket/ssl.hpp>

namespace qhttpd {

void tls_channel::read_some(net::mutable_buffer buffer, transfer_handler handler) {
    stream_.async_read_some(buffer, std::move(handler));
}

void tls_channel::write_some(std::vector<net::const_buffer> buffers, transfer_handler handler) {
    stream_.async_write_some(buffers, std::move(handler));
}

void tls_channel::handshake(ssl::stream_base::handshake_type type, done_handler handler) {
    stream_.async_handshake(type, std::move(handler));
}

void tls_channel::shutdown(done_handler handler) {
    stream_.async_shutdown(std::move(handler));
}

void tls_channel::teardown(beast::role_type role, done_handler handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_, std::move(handler));
}

}  // namespace qhttpd
