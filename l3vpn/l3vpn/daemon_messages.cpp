// The VPN daemon's requests for a layer-3 session it runs on the product's
// behalf (start, stop, status query) and the environment-change report.
// The requests are printed with cJSON's formatted printer: tabs and line
// breaks, members in the order they are added.
#include <cjson/cJSON.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_json.h"
#include "vpn_log.h"
#include "vpn_product.h"
#include "vpn_text_copy.h"

namespace {

// Builds the start, stop and status requests as cJSON trees and prints them into fixed buffers.
// start_message and action_message make the inner data object, message_of wraps it with the error
// and message members, and print_into writes the text. The tervox_ functions for start, stop and
// status call the get_ functions with buffers of their own and log the outcome.
// tervox_start_env_action takes another path and hands its text to dovev_vpn_send_client_env_diff.
// Copies of the session cookie are wiped on the way.
constexpr int kActionStart = 6;
constexpr int kActionStop = 7;
constexpr int kActionStatus = 8;
constexpr int kKeepGatewaySession = 16384;
constexpr int kReconnectTimeS = 300;
constexpr int kServerTypeXq = 2;
// A text longer than its room is cut and is then no longer valid JSON, so new members must still
// fit.
constexpr int kStartRoom = 16384;
constexpr int kStopRoom = 1024;
constexpr int kStatusRoom = 512;

// The printed text, cut to out_len - 1 and terminated. A text that holds the
// session cookie is cleared before it is freed.
void print_into(const cJSON* message, char* out, int out_len) {
    // With no usable buffer nothing is written; otherwise out is emptied first, so that a failed
    // print leaves an empty string.
    if (out == nullptr || out_len <= 0) return;
    out[0] = '\0';
    char* text = cJSON_Print(message);
    if (text == nullptr) {
        VPN_LOG_ERROR_("vpnd message: failed to print json\n");
        return;
    }
    copy_cut(out, static_cast<size_t>(out_len), text);
    OPENSSL_cleanse(text, strlen(text));
    // The text comes from cJSON's allocator, which a program can replace, so it goes back through
    // cJSON_free and not free.
    cJSON_free(text);
}

// {"data": data, "error": 0, "message": message}
json_ptr message_of(cJSON* data, const char* text) {
    json_ptr message(cJSON_CreateObject());
    if (!message) {
        cJSON_Delete(data);
        return nullptr;
    }
    cJSON_AddItemToObject(message.get(), "data", data);
    cJSON_AddNumberToObject(message.get(), "error", 0);
    cJSON_AddStringToObject(message.get(), "message", text);
    return message;
}

// A string_view need not end in a zero byte, so a std::string supplies one. cJSON copies the
// value, and the temporary may go away after the call.
void add_text(cJSON* object, const char* name, std::string_view value) {
    cJSON_AddStringToObject(object, name, std::string(value).c_str());
}

// Host, port, session, SSL protocol, tunnel type and adapter type come from p; the other members
// have fixed values and are present even when empty. The order of the calls is the order in the
// printed text. The returned object has no owner until the caller adds it to a tree.
cJSON* site_of(const l4vpn_para& p) {
    cJSON* site = cJSON_CreateObject();
    if (site == nullptr) return nullptr;
    add_text(site, "alias", "");
    cJSON_AddNumberToObject(site, "awg", 0);
    add_text(site, "capath", "");
    add_text(site, "certpassword", "");
    add_text(site, "certpath", "");
    add_text(site, "clientid", "");
    add_text(site, "domain", "");
    cJSON_AddNumberToObject(site, "enablednsproxy", 0);
    add_text(site, "host", field_text(p.host));
    add_text(site, "method", "");
    add_text(site, "name", "");
    add_text(site, "password", "");
    cJSON_AddNumberToObject(site, "port", p.port);
    add_text(site, "proxydomain", "");
    add_text(site, "proxyhost", "");
    add_text(site, "proxypassword", "");
    cJSON_AddNumberToObject(site, "proxyport", 0);
    add_text(site, "proxyusername", "");
    cJSON_AddNumberToObject(site, "reconncount", 0);
    cJSON_AddNumberToObject(site, "reconninterval", 0);
    cJSON_AddNumberToObject(site, "reconntime", kReconnectTimeS);
    cJSON_AddNumberToObject(site, "server_type", kServerTypeXq);
    add_text(site, "session", field_text(p.session));
    cJSON_AddNumberToObject(site, "sslproto", p.ssl_protocol);
    cJSON_AddNumberToObject(site, "tunneltype", p.tunneltype);
    cJSON_AddNumberToObject(site, "adaptertype", p.adaptertype);
    add_text(site, "username", "");
    add_text(site, "validcode", "");
    return site;
}

// Null when the data object or its wrapper cannot be created. If site, skf or wg cannot be
// created, the message is still built without that member.
json_ptr start_message(const l4vpn_para& p) {
    cJSON* data = cJSON_CreateObject();
    if (data == nullptr) return nullptr;
    cJSON_AddNumberToObject(data, "action", kActionStart);
    cJSON* site = site_of(p);
    // From here on data owns site, and both are freed with the message.
    if (site != nullptr) cJSON_AddItemToObject(data, "site", site);
    cJSON* skf = cJSON_AddObjectToObject(data, "skf");
    if (skf != nullptr) {
        add_text(skf, "dev", "");
        add_text(skf, "driver", "");
    }
    cJSON* wg = cJSON_AddObjectToObject(data, "wg");
    if (wg != nullptr) {
        add_text(wg, "ip", "");
        cJSON_AddNumberToObject(wg, "port", 0);
        for (const char* name : {"pub_key", "session_id", "site_name", "wg_desc", "wg_name"})
            add_text(wg, name, "");
    }
    return message_of(data, "start vpn");
}

// Without keep_session the flags member is left out altogether and not sent as 0.
json_ptr action_message(int action, const char* text, bool keep_session) {
    cJSON* data = cJSON_CreateObject();
    if (data == nullptr) return nullptr;
    cJSON_AddNumberToObject(data, "action", action);
    if (keep_session) cJSON_AddNumberToObject(data, "flags", kKeepGatewaySession);
    return message_of(data, text);
}

}  // namespace

extern "C" {

// Returns 0 even when no message could be built; out is then untouched, so the caller should pass
// it in already emptied.
int get_startVPN_message(char* out, int out_len, l4vpn_para p) {
    return c_boundary(__func__, 0, [&] {
        json_ptr message = start_message(p);
        if (message) print_into(message.get(), out, out_len);
        // p is this function's own copy of the parameters; wiping it does not reach the caller's
        // copy.
        OPENSSL_cleanse(p.session, sizeof p.session);
        return 0;
    });
}

// The flag works in reverse: logout 0 asks to keep the gateway session and gives action 7 with
// flags 16384, any other value gives action 7 alone.
int get_stopVPN_message(int logout, char* out, int out_len) {
    return c_boundary(__func__, 0, [&] {
        json_ptr message = action_message(kActionStop, "stop vpn", logout == 0);
        if (message) print_into(message.get(), out, out_len);
        return 0;
    });
}

int get_statusVPN_message(char* out, int out_len) {
    return c_boundary(__func__, 0, [&] {
        json_ptr message = action_message(kActionStatus, "get vpn status", false);
        if (message) print_into(message.get(), out, out_len);
        return 0;
    });
}

int tervox_start_l3vpn(l4vpn_para p) {
    return c_boundary(__func__, 0, [&] {
        VPN_LOG_INFO_("tervox_start_l3vpn: host:%s, port:%d, ssl protocol:%d.\n",
                      std::string(field_text(p.host)).c_str(), static_cast<int>(p.port),
                      static_cast<int>(p.ssl_protocol));
        // Zeroed, so that it reads as an empty text if no message comes back; this room is taken
        // from the heap, unlike the smaller ones below.
        std::unique_ptr<char[]> text(new char[kStartRoom]());
        get_startVPN_message(text.get(), kStartRoom, p);
        VPN_LOG_INFO_("tervox_start_l3vpn: start vpn message len:%d\n",
                      static_cast<int>(strlen(text.get())));
        // The text holds the session cookie, so the whole room is wiped, and the log above gets
        // just its length.
        OPENSSL_cleanse(text.get(), kStartRoom);
        // get_startVPN_message received p by value and wiped its own copy; this one needs its own
        // wipe.
        OPENSSL_cleanse(p.session, sizeof p.session);
        return 0;
    });
}

int tervox_stop_l3vpn(int logout) {
    return c_boundary(__func__, 0, [&] {
        VPN_LOG_INFO_("tervox_stop_l3vpn: logout flag=%d.\n", logout);
        char text[kStopRoom] = {0};
        get_stopVPN_message(logout, text, sizeof text);
        VPN_LOG_INFO_("tervox_stop_l3vpn: stop vpn message len:%d\n",
                      static_cast<int>(strlen(text)));
        return 0;
    });
}

// The argument is ignored. The message holds an action and fixed texts but no session data, so it
// can be logged in full.
int tervox_get_l3vpn_status(int) {
    return c_boundary(__func__, 0, [] {
        char text[kStatusRoom] = {0};
        get_statusVPN_message(text, sizeof text);
        VPN_LOG_INFO_("tervox_get_l3vpn_status: get vpn status message [%s]\n", text);
        return 0;
    });
}

// Type 1 makes the report a GET with text as its query, and the path "envchanged" makes the callee
// put the gateway's message into answer.
int tervox_start_env_action(const char* text, char* answer, int answer_len) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&] {
        return dovev_vpn_send_client_env_diff(1, "envchanged", text, answer, answer_len);
    });
}

}  // extern "C"
