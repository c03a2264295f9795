// The web ACL: an allow list of URL wildcard patterns from the
// application-resource XML. An empty list allows everything; otherwise a
// checked URL passes when one pattern matches anywhere in it.
//
// No lock: the list is filled by the XML parse before the proxy starts and
// read and emptied by the proxy's front thread.
#include <stdlib.h>
#include <string.h>

#include "vpn_app_res_xml.h"
#include "vpn_http_proxy.h"
#include "vpn_log.h"
#include "vpn_regexp.h"

namespace {

struct web_acl_entry {
    web_acl_entry* next;
    web_acl_entry** prev_link;
    vpn_regexp::regexp* expr;  // null when the pattern did not compile: never matches
};

web_acl_entry* web_acl_list_head = nullptr;

// The gateway's own patterns rely on this address always passing.
constexpr char kAlwaysAllowedHost[] = "2.255.255.249";

}  // namespace

extern "C" void web_acl_add(const char* pattern) {
    char* text = vpn_regexp::url_to_regexp(pattern);
    auto* entry = static_cast<web_acl_entry*>(calloc(1, sizeof(web_acl_entry)));
    if (entry == nullptr) {
        VPN_LOG_ERROR_("web acl: no memory for [%s]", pattern == nullptr ? "" : pattern);
        free(text);
        return;
    }
    entry->expr = text == nullptr ? nullptr : vpn_regexp::regcomp(text);
    free(text);
    entry->next = web_acl_list_head;
    entry->prev_link = &web_acl_list_head;
    if (web_acl_list_head != nullptr) web_acl_list_head->prev_link = &entry->next;
    web_acl_list_head = entry;
}

namespace {

// The application-resource document's ACL patterns come to this list.
struct acl_sink_filler {
    acl_sink_filler() { g_app_res_xml_sinks.web_acl_add = web_acl_add; }
} g_acl_sink_filler;

}  // namespace

extern "C" int web_acl_check(http_proxy_client* client, int type, const char* url,
                             const char* host) {
    bool checked = type == REQ_TYPE_HTTP || (type == REQ_TYPE_CONNECT && client->first_req == 1);
    if (!checked || web_acl_list_head == nullptr) return 1;
    if (host != nullptr && strcmp(host, kAlwaysAllowedHost) == 0) return 1;
    for (web_acl_entry* e = web_acl_list_head; e != nullptr; e = e->next)
        if (e->expr != nullptr && url != nullptr && vpn_regexp::uregexec(e->expr, url) == 1) return 1;
    return 0;
}

extern "C" void web_acl_freeall(void) {
    while (web_acl_list_head != nullptr) {
        web_acl_entry* e = web_acl_list_head;
        web_acl_list_head = e->next;
        free(e->expr);
        free(e);
    }
}
