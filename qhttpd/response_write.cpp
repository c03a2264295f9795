#include "ws_types.h"

namespace qhttpd {

void write_response(tls_channel& stream, http_response& response,
                    erased_handler<void(beast::error_code, std::size_t)> on_written) {
    http::async_write(stream, response, std::move(on_written));
}

}  // namespace qhttpd
