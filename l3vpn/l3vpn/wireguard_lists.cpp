// The WireGuard tunnels and the IPsec configuration the gateway offers,
// parsed into their fixed records; the WireGuard list is followed by a
// refresh of the ACL state file.
#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "platform/paths.h"
#include "vpn_aaa.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_json.h"
#include "vpn_log.h"
#include "vpn_portal.h"
#include "vpn_product.h"
#include "vpn_text_copy.h"

namespace {

// Fetches a list as JSON text into a zeroed heap buffer and parses it into the caller's record,
// which is cleared before the fetch. The two parsers differ in strictness: the WireGuard one
// requires an error code of 0 and an array of tunnels, and skips tunnels without a usable port,
// while the IPsec one takes whichever fields are present and puts its judgement in the valid flag.
// Only a WireGuard list that parsed goes on to the ACL refresh.
constexpr int kListFailed = VPN_ERR_SOCKET_BIND;  // every failure of a list request
constexpr int kListRoom = 16384;
constexpr size_t kSessionIdRoom = 256;
constexpr int kNameRoom = 256;
constexpr size_t kDescriptionChars = 256;
constexpr size_t kIpsecTextChars = 255;
constexpr size_t kMinIpsecText = 10;

// A missing member, a member of another type and a null string all read as empty, so callers need
// no checks of their own. The view points into the parsed document and must not outlive it.
std::string_view text_member(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "";
}

void read_entry(const cJSON* element, wireguard_entry* e) {
    memset(e, 0, sizeof *e);
    const cJSON* port = cJSON_GetObjectItemCaseSensitive(element, "port");
    // The range is tested on the double because converting an out-of-range one to uint32_t is
    // undefined. A rejected value leaves the port at the 0 set by the memset, which
    // read_wireguard_list takes as no tunnel; -1 and "51820" as a string both end that way.
    if (cJSON_IsNumber(port) && port->valuedouble >= 0 && port->valuedouble <= 0xffffffff)
        e->port = static_cast<uint32_t>(port->valuedouble);
    copy_field(e->ip, text_member(element, "ip"));
    copy_field(e->pub_key, text_member(element, "pub_key"));
    std::string_view name = text_member(element, "wg_name");
    if (!name.empty()) {
        char decoded[kNameRoom] = {0};
        std::string raw(name);
        // What decoded before a bad escape is kept.
        URLDecode(raw.c_str(), static_cast<int>(raw.size()), decoded, sizeof decoded);
        copy_field(e->name, field_text(decoded));
    }
    copy_field(e->description, text_member(element, "wg_desc").substr(0, kDescriptionChars));
}

// The session id the list request names: up to and with its first '_', then
// the time text.
std::string request_session_id(const char* session_id) {
    // "ab_cd_ef" becomes "ab_" plus the time text; an id without '_' is kept whole, and a null id
    // leaves the time text alone.
    std::string_view id = session_id != nullptr ? session_id : "";
    size_t underscore = id.find('_');
    if (underscore != std::string_view::npos) id = id.substr(0, underscore + 1);
    char time_text[32] = {0};
    get_time_str(time_text);
    std::string out(id);
    out += time_text;
    // At most 255 characters remain, one less than the room, for a terminator. The cut is at the
    // end, so an overlong id loses time text first.
    if (out.size() > kSessionIdRoom - 1) out.resize(kSessionIdRoom - 1);
    return out;
}

// The old file goes first, so rules from an earlier list do not stay behind when the new list is
// empty: with count 0 nothing is fetched. The pause blocks the calling thread in either case, and
// the fetch's result does not change what the list request returns.
void refresh_acl_file(const char* session, uint32_t count) {
    std::string path = tervox_state_file("acl_rule");
    unlink(path.c_str());
    std::this_thread::sleep_for(
        std::chrono::milliseconds(product_timing_settings().acl_refetch_pause_ms));
    if (count != 0) Session_GetAclList(session);
}

}  // namespace

extern "C" {

// Appends at list->count, so the caller must have zeroed the record first. Null text parses as an
// empty string and fails like malformed JSON. Failure returns leave the record as it was.
int read_wireguard_list(const char* text, wireguard_list* list) {
    json_ptr doc(cJSON_Parse(text != nullptr ? text : ""));
    if (!doc) {
        VPN_LOG_ERROR_("dovev_get_wireguard_list: failed to parse json msg\n");
        return kListFailed;
    }
    const cJSON* error = cJSON_GetObjectItemCaseSensitive(doc.get(), "error");
    if (error == nullptr) {
        VPN_LOG_ERROR_("dovev_get_wireguard_list: failed to parse json msg: error\n");
        return kListFailed;
    }
    // The gateway's own code is passed through unchanged, so a caller can receive values other
    // than kListFailed.
    if (error->valueint != 0) {
        VPN_LOG_ERROR_("dovev_get_wireguard_list: the wg error code(%d) is not WG_ERROR_SUCCESS, "
                       "exit\n",
                       error->valueint);
        return error->valueint;
    }
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(doc.get(), "data");
    const cJSON* wireguards =
        cJSON_IsObject(data) ? cJSON_GetObjectItemCaseSensitive(data, "wireguards") : nullptr;
    // A missing "data" or "wireguards" leaves a null pointer here, which the array test rejects
    // too. An empty array passes and gives VPN_OK with no tunnels.
    if (!cJSON_IsArray(wireguards)) {
        VPN_LOG_ERROR_("dovev_get_wireguard_list: failed to parse json msg: wireguards\n");
        return kListFailed;
    }
    VPN_LOG_INFO_("dovev_get_wireguard_list: wireguards json size:%d\n",
                  cJSON_GetArraySize(wireguards));
    const cJSON* element = nullptr;
    cJSON_ArrayForEach(element, wireguards) {
        // Must come before the slot is taken: at WIREGUARD_LIST_MAX, entries[count] would lie past
        // the array.
        if (list->count == WIREGUARD_LIST_MAX) {
            VPN_LOG_WARNING_("dovev_get_wireguard_list: the record holds %d tunnels, the rest "
                             "are left out\n",
                             WIREGUARD_LIST_MAX);
            break;
        }
        // A tunnel without a port is not counted: the next one takes its place.
        wireguard_entry* e = &list->entries[list->count];
        // Ports 51820, 0, 51821 give two entries: the second tunnel is read into slot 1 but not
        // counted, and the third clears and refills that slot.
        read_entry(element, e);
        if (e->port != 0) ++list->count;
    }
    // If the last tunnel read had no port, its name and key still sit in the slot after the
    // counted ones, so that slot is cleared. A full list has no such slot.
    if (list->count < WIREGUARD_LIST_MAX)
        memset(&list->entries[list->count], 0, sizeof(wireguard_entry));
    return VPN_OK;
}

// Only a parse failure is an error; absent members leave their fields as the caller set them, so
// the record must be zeroed beforehand.
int read_ipsec_list(const char* text, ipsec_list* list) {
    std::string body = text != nullptr ? text : "";
    // The member lookups below need an object, so an enclosing array is opened up: [{"port":500}]
    // becomes {"port":500}. With several objects inside, cJSON_Parse stops after the first value,
    // so the first one is used.
    if (!body.empty() && body.front() == '[') {
        body.erase(0, 1);
        if (!body.empty() && body.back() == ']') {
            body.pop_back();
            VPN_LOG_INFO_("dovev_get_ipsec_list: IPsec config:\n%s\n", body.c_str());
        }
    }
    json_ptr doc(cJSON_Parse(body.c_str()));
    if (!doc) {
        VPN_LOG_ERROR_("dovev_get_ipsec_list: error parse JSON string\n");
        return VPN_ERR_GENERIC;
    }
    struct {
        const char* name;
        char* field;
    } texts[] = {
        {"name", list->name},
        {"description", list->description},
        {"status", list->status},
        {"address", list->address},
    };
    for (const auto& t : texts) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(doc.get(), t.name);
        if (!cJSON_IsString(item) || item->valuestring == nullptr) continue;
        // The size includes the terminator, so each field in the table must have room for 256
        // bytes.
        copy_cut(t.field, kIpsecTextChars + 1, item->valuestring);
        VPN_LOG_INFO_("dovev_get_ipsec_list: IPsec list %s=[%s]\n", t.name, t.field);
    }
    const cJSON* port = cJSON_GetObjectItemCaseSensitive(doc.get(), "port");
    if (cJSON_IsNumber(port)) {
        list->port = static_cast<uint32_t>(port->valueint);
        VPN_LOG_INFO_("dovev_get_ipsec_list: IPsec list port=[%d]\n", port->valueint);
    }
    std::string_view whole = text != nullptr ? text : "";
    // Judged on the raw text rather than the parsed members, so a word counts wherever it appears,
    // even inside a value. {"port":500} is long enough at 12 characters but has none of the words:
    // valid is 0 and the result is still VPN_OK.
    list->valid = whole.size() >= kMinIpsecText && whole.find("address") != std::string_view::npos &&
                          whole.find("description") != std::string_view::npos &&
                          whole.find("ike") != std::string_view::npos
                      ? 1
                      : 0;
    return VPN_OK;
}

int dovev_get_wireguard_list(const char* session, const char* vsite, const char* session_id,
                             wireguard_list* list) {
    return c_boundary(__func__, kListFailed, [&]() -> int {
        if (session == nullptr || list == nullptr) {
            VPN_LOG_ERROR_("dovev_get_wireguard_list: the parameters are invalid\n");
            return kListFailed;
        }
        VPN_LOG_INFO_("dovev_get_wireguard_list: session len:%d\n",
                      static_cast<int>(strlen(session)));
        SaveAclInfo(0, "");
        memset(list, 0, sizeof *list);
        std::string id = request_session_id(session_id);
        VPN_LOG_INFO_("dovev_get_wireguard_list: sessionid length:[%d]\n",
                      static_cast<int>(id.size()));
        std::unique_ptr<char[]> text(new (std::nothrow) char[kListRoom]());
        if (!text) return kListFailed;
        int rc = Session_GetWireGuardList(vsite != nullptr ? vsite : "", id.c_str(), session,
                                          text.get(), kListRoom);
        // Together with the zeroed allocation this keeps the text terminated, whether the fetch
        // wrote nothing or filled the buffer.
        text[kListRoom - 1] = '\0';
        VPN_LOG_INFO_("SDK_GetWireGuardList: %s\n", text.get());
        // An empty answer after a successful fetch returns VPN_OK with count 0, so callers must
        // look at the count as well as the result. The ACL refresh is not reached on this path.
        if (rc != VPN_OK || text[0] == '\0') {
            VPN_LOG_INFO_("dovev_get_wireguard_list: there is no available wg list\n");
            return rc;
        }
        rc = read_wireguard_list(text.get(), list);
        if (rc != VPN_OK) return rc;
        VPN_LOG_INFO_("dovev_get_wireguard_list: size: %d\n", static_cast<int>(list->count));
        for (uint32_t i = 0; i < list->count; ++i) {
            const wireguard_entry& e = list->entries[i];
            VPN_LOG_INFO_("dovev_get_wireguard_list: %s:%d, pub_key:%s, name:%s, desc:%s\n", e.ip,
                          static_cast<int>(e.port), e.pub_key, e.name, e.description);
        }
        refresh_acl_file(session, list->count);
        return VPN_OK;
    });
}

int dovev_get_ipsec_list(const char* session, int word, const char* session_id, ipsec_list* list) {
    return c_boundary(__func__, kListFailed, [&]() -> int {
        if (session == nullptr || list == nullptr || session_id == nullptr || word == 0) {
            VPN_LOG_ERROR_("dovev_get_ipsec_list: the parameters are invalid\n");
            return kListFailed;
        }
        VPN_LOG_INFO_("dovev_get_ipsec_list: session len:%d\n", static_cast<int>(strlen(session)));
        VPN_LOG_INFO_("dovev_get_ipsec_list: sessionid length:[%d]\n",
                      static_cast<int>(strlen(session_id)));
        memset(list, 0, sizeof *list);
        std::unique_ptr<char[]> text(new (std::nothrow) char[kListRoom]());
        if (!text) return kListFailed;
        // An empty or failed fetch fails at the parse.
        Session_GetIPSecList(session, text.get(), kListRoom);
        text[kListRoom - 1] = '\0';
        VPN_LOG_INFO_("dovev_get_ipsec_list: %s\n", text.get());
        // With nothing fetched the buffer is still empty, so the result is the parser's
        // VPN_ERR_GENERIC; kListFailed is returned for bad arguments or a failed allocation.
        return read_ipsec_list(text.get(), list);
    });
}

}  // extern "C"
