// Whether bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), as a WebSocket text frame must be.
#pragma once

#include <string_view>

namespace qhttpd {

bool is_valid_utf8(std::string_view bytes);

}  // namespace qhttpd
