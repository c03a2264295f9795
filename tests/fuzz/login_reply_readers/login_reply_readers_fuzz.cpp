// The readers of login replies: status tests, the Location path, the cookie
// readers, the session id, the certificate error page and the
// unauthenticated pairs. The first byte sets the size of the out buffers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vpn_aaa.h"
#include "vpn_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_log_level(VPN_LOG_ERROR);
    if (size == 0)
        return 0;
    int out_size = data[0] % 96 + 1;
    std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* r = reply.c_str();
    std::vector<char> out(static_cast<size_t>(out_size) + 16, '\0');

    is_http_redirect(r);
    is_http_200(r);
    is_http_302_found(r);
    is_http_200_ok(r);
    is_client_security_url(r);
    check_client_cert_auth_result(r);

    int sz = out_size;
    get_page_location(r, out.data(), &sz);
    for (int keep = 0; keep <= 1; ++keep)
        get_cookie(r, "QZsession", out.data(), out_size, keep);
    get_session_cookie(r, out.data(), out_size);
    get_qz_qruuid(r, out.data(), out_size);
    get_return_value_from_cookie(r, out.data(), out_size);
    get_acs_mode_msg("acs_mode", r, out.data(), out_size);
    get_roles_from_cookie(r, out.data(), out_size);
    get_username_from_cookie(r, out.data(), out_size);
    get_session_id_from_cookie(r, out.data(), out_size);
    sz = out_size;
    GetUnauthSession(r, out.data(), &sz);
    sz = out_size;
    GetUnauthUsername(r, out.data(), &sz);
    // Nothing is written past the buffer a caller named.
    for (size_t i = static_cast<size_t>(out_size); i < out.size(); ++i)
        if (out[i] != '\0')
            __builtin_trap();
    return 0;
}
