// One chunk a proxy client sent: classification, host and port, and the
// in-place rewrite, which must stay inside the chunk and never grow it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vpn_http_proxy.h"
#include "vpn_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_log_level(VPN_LOG_ERROR);
    // As the proxy reads: at most 8191 bytes and a NUL behind them.
    if (size > 8191) size = 8191;
    std::vector<char> buf(size + 1);
    if (size != 0) memcpy(buf.data(), data, size);
    buf[size] = '\0';
    char* start = buf.data();
    int len = static_cast<int>(size);
    char host[HTTP_PROXY_HOST_SIZE] = {};
    char url[HTTP_PROXY_URL_SIZE] = {};
    uint16_t port = 0;
    int type = -1;
    int rc = parse_and_rewrite_http_header(nullptr, &start, &len, host, sizeof host, &port, url,
                                           &type);
    if (rc != 0 && rc != 23) abort();
    if (type < REQ_TYPE_INVALID || type > REQ_TYPE_PAC) abort();
    if (start < buf.data() || len < 0 || start + len > buf.data() + size) abort();
    if (host[sizeof host - 1] != '\0' || url[sizeof url - 1] != '\0') abort();
    return 0;
}
