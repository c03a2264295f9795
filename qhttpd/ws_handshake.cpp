#include "ws_types.h"

namespace qhttpd {

void accept_upgrade(ws_stream& ws, const http_request& request,
                    erased_handler<void(beast::error_code)> on_accept) {
    ws.async_accept(request, std::move(on_accept));
}

}  // namespace qhttpd
