// The application-resource XML with every part read; the lists it fills are
// emptied after each document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vpn_app_res_xml.h"
#include "vpn_http_proxy.h"
#include "vpn_log.h"
#include "vpn_sso.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_log_level(VPN_LOG_ERROR);
    std::string text(reinterpret_cast<const char*>(data), size);
    int out = -1;
    parse_app_res_xml(text.c_str(),
                      XML_PARSE_APP | XML_PARSE_ACL | XML_PARSE_INSTANCE | XML_PARSE_VDIAUTH |
                          XML_PARSE_KEEPALIVE,
                      &out);
    web_sso_free_all();
    web_acl_freeall();
    return 0;
}
