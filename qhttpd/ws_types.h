// The stream types of the HTTPS server and its two WebSocket endpoints.
#pragma once

#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <string>

#include "notify_hub.h"
#include "tls_channel.h"

namespace qhttpd {

namespace http = beast::http;
namespace websocket = beast::websocket;

using ws_stream = websocket::stream<tls_channel>;
using http_request = http::request<http::string_body>;
using http_response = http::response<http::string_body>;

// A command is one message of at most 32 MiB (Beast's own default is 16 MiB).
inline constexpr size_t kMaxMessageBytes = 32 * 1024 * 1024;

// Prepares a WebSocket stream of either endpoint.
void configure_ws(ws_stream& ws);

// The largest operations, each compiled once in a unit of its own rather than
// in every file that starts one: accept_upgrade answers the upgrade `request`
// of either endpoint, write_response writes an answer that upgrades nothing.
void accept_upgrade(ws_stream& ws, const http_request& request,
                    erased_handler<void(beast::error_code)> on_accept);
void write_response(tls_channel& stream, http_response& response,
                    erased_handler<void(beast::error_code, std::size_t)> on_written);

// Takes over an upgraded connection (the handshake is answered by the session).
void start_command_session(tls_channel&& stream, http_request request, std::string remote);
void start_notify_session(tls_channel&& stream, http_request request, NotifyHub& hub);

}  // namespace qhttpd
