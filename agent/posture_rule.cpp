// The posture rule: the rule file's first line parsed into g_client_sec_info.
//
// Every value from the rule is taken by its JSON type: a value of another
// type, or a number beyond 32 bits, counts as missing (with the key's
// warning); a text that does not fit its field stays empty with a warning;
// list elements beyond a table are dropped with one line.
#include "posture_rule.h"

#include <json/json.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "agent_log.h"
#include "agent_text.h"
#include "identity.h"
#include "platform/paths.h"
#include "state_files.h"

// Turns the stored rule line into the fixed tables of g_client_sec_info. Init_ZertTrust_Rule runs
// HWID_Init, reads the line and hands it to parse_rule, which clears the structure and lets
// fill_rule walk the keys. Each list goes through read_list, which bounds it to its table, and
// most elements through an element_reader, which fetches keys with member and converts them with
// the as_ functions. Those report a missing or unusable value by returning false, and the callers
// choose whether to warn. Fields that are not written keep the zero from the clearing, which means
// switched off, empty or no elements.
_CLIENT_SEC_INFO g_client_sec_info;
// Stays -1 until HWID_Init has run; from then on it is 0 or 1.
int g_running_virtual = -1;
bool g_bfull_detect = false;

namespace {

constexpr int kDefaultCertPort = 443;

// Returns null alike for an absent key, a JSON null and a container that is not an object, so
// callers need a single test. The type test must come first, because find is only meant for
// objects and null values. The pointer refers into `object` and is valid only as long as that is.
const Json::Value* member(const Json::Value& object, const char* key) {
    if (!object.isObject()) return nullptr;
    const Json::Value* v = object.find(key, key + strlen(key));
    return v == nullptr || v->isNull() ? nullptr : v;
}

void warn_null(const std::string& name) {
    AGENT_LOG_WARNING("parse_rule: %s is null\n", name.c_str());
}

// A switch: true or false, or a number within 32 bits (non-zero is true).
bool as_switch(const Json::Value* v, uint8_t* out) {
    // On false `*out` is left untouched, so callers set their default first. A string such as "1"
    // is not a switch and counts as missing.
    if (v == nullptr) return false;
    if (v->isBool()) {
        *out = v->asBool() ? 1 : 0;
        return true;
    }
    if (v->isInt() || v->type() == Json::realValue) {
        // The value is not cut to an integer here: 0.5 is non-zero and switches on, while as_int
        // would make it 0.
        double d = v->asDouble();
        if (!std::isfinite(d) || d < INT32_MIN || d > INT32_MAX) return false;
        *out = d != 0 ? 1 : 0;
        return true;
    }
    return false;
}

// A number member: an integer, a decimal cut toward zero, or a boolean; within 32 bits.
bool as_int(const Json::Value* v, int32_t* out) {
    // As in as_switch, false leaves `*out` alone. In the element tables that means the field keeps
    // its 0.
    if (v == nullptr) return false;
    if (v->isBool()) {
        *out = v->asBool() ? 1 : 0;
        return true;
    }
    if (v->isInt()) {
        *out = v->asInt();
        return true;
    }
    if (v->type() == Json::realValue) {
        // Cutting before the range test lets 2147483647.5 pass as 2147483647, while 2147483648.0
        // is refused. The test must precede the cast, since casting a double outside the range is
        // undefined behaviour.
        double d = std::trunc(v->asDouble());
        if (!std::isfinite(d) || d < INT32_MIN || d > INT32_MAX) return false;
        *out = static_cast<int32_t>(d);
        return true;
    }
    return false;
}

// A text member: a string as it is, a number as its decimal text, a boolean
// as "true" or "false".
bool as_text(const Json::Value* v, std::string* out) {
    // The type test keeps arrays and objects away from asString, which throws for them. One badly
    // typed value would otherwise end in the handler of parse_rule and cost the whole rule.
    if (v == nullptr) return false;
    if (v->isString() || v->isBool() || v->isNumeric()) {
        *out = v->asString();
        return true;
    }
    return false;
}

// One rule key as a switch member: missing keys warn.
uint8_t read_switch(const Json::Value& root, const char* key) {
    // A missing or badly typed key reads as off, so a check runs only when the rule asks for it.
    uint8_t on = 0;
    if (!as_switch(member(root, key), &on)) warn_null(key);
    return on;
}

// `field` must have room for kRuleTextSize bytes; the pointer carries no size, so nothing here can
// verify it.
void put_text(char* field, const std::string& name, const std::string& text) {
    if (!copy_field(field, kRuleTextSize, text))
        AGENT_LOG_WARNING("parse_rule: %s len(%d) does not fit in %d bytes, left empty\n",
                          name.c_str(), static_cast<int>(text.size()),
                          static_cast<int>(kRuleTextSize));
}

// The keys of one list element, named "<list> <key>" in warnings.
class element_reader {
public:
    // Keeps a reference to the element, so the reader must not outlive it. The list name is
    // copied.
    element_reader(const Json::Value& element, const char* list) : element_(element), list_(list) {}

    void number(const char* key, int32_t* out, bool warn = true) {
        if (!as_int(member(element_, key), out) && warn) warn_null(list_ + " " + key);
    }
    void text(const char* key, char* out, bool warn = true) {
        std::string value;
        if (!as_text(member(element_, key), &value)) {
            if (warn) warn_null(list_ + " " + key);
            return;
        }
        put_text(out, list_ + " " + key, value);
    }

private:
    const Json::Value& element_;
    std::string list_;
};

// The array of a list key: missing (with its warning unless `quiet`) when
// absent, null or an object; a scalar is an empty list. Elements beyond
// `capacity` are dropped with one line. Calls read(element, index) for each.
template <typename Read>
int read_list(const Json::Value& root, const char* key, int capacity, bool quiet, Read&& read) {
    // Returns how many slots of the caller's table were handed to `read`. The capacity must not
    // exceed the size of that table, because the callbacks index it without a check of their own.
    // With a capacity of 3 and 5 elements, indexes 0 to 2 are read and 3 is returned.
    const Json::Value* list = member(root, key);
    if (list == nullptr || list->isObject()) {
        if (!quiet) warn_null(key);
        return 0;
    }
    if (!list->isArray()) return 0;
    int total = static_cast<int>(list->size());
    if (total > capacity)
        AGENT_LOG_WARNING("parse_rule: %s holds %d elements, only the first %d are read\n", key,
                          total, capacity);
    int count = 0;
    for (Json::ArrayIndex i = 0; i < list->size() && count < capacity; ++i) {
        // An element counts before it is looked at, so a malformed one still takes its slot and
        // the table index equals the position in the rule's array.
        ++count;
        read((*list)[i], count - 1);
    }
    return count;
}

// Elements of the object lists; anything but an object reads as an empty one.
const Json::Value& object_or_empty(const Json::Value& v) {
    // The empty object is static because callers keep a reference to the returned value. Looking
    // up keys in it finds nothing, so a malformed element gives the usual warnings for missing
    // keys and a zeroed slot.
    static const Json::Value kEmpty(Json::objectValue);
    return v.isObject() ? v : kEmpty;
}

void read_soft_policy(const Json::Value& root, _CLIENT_SEC_INFO& r) {
    // The list is read quietly, so a missing one just gives a count of 0. The relation text below
    // is read whether or not the list had elements.
    r.nSoftPolicyCount =
        read_list(root, "softpolicydetail", kRuleSoftMax, true, [&](const Json::Value& v, int i) {
            _SOFT_POLICY_INFO& e = r.SoftPolicy[i];
            element_reader el(object_or_empty(v), "softpolicydetail");
            el.number("id", &e.id);
            el.text("softwareName", e.softwareName);
            el.text("serviceName", e.serviceName);
            el.text("operateTime", e.operateTime);
            AGENT_LOG_INFO("parse_rule: soft policy id=[%d], enable=[%d], software name=[%s], "
                           "service name=[%s], Operate Time=[%s]\n",
                           e.id, e.enable, e.softwareName, e.serviceName, e.operateTime);
        });
    std::string rela;
    if (!as_text(member(root, "softpolicyrela"), &rela)) {
        warn_null("softpolicyrela");
        return;
    }
    put_text(r.softpolicyrela, "softpolicyrela", rela);
    AGENT_LOG_INFO("parse_rule: softpolicyrela=[%s].\n", r.softpolicyrela);
}

void read_patches(const Json::Value& root, _CLIENT_SEC_INFO& r) {
    r.nPatchCount = read_list(root, "pathchpolicydetail", kRuleLongListMax, false,
                              [&](const Json::Value& v, int i) {
                                  std::string text;
                                  // A null, array or object element leaves its slot as an empty
                                  // text, but is still counted.
                                  if (as_text(&v, &text))
                                      put_text(r.PatchPolicy[i], "pathchpolicydetail", text);
                                  AGENT_LOG_INFO("parse_rule: patch policy=[%s]\n", r.PatchPolicy[i]);
                              });
}

void read_danger_ports(const Json::Value& root, _CLIENT_SEC_INFO& r) {
    r.nDangerPortCount = read_list(root, "dangerportdetail", kRuleLongListMax, false,
                                   [&](const Json::Value& v, int i) {
                                       // Ports may come as text or as numbers. Text goes through
                                       // leading_int; 445.9 becomes 445 through as_int, and an
                                       // element that is neither text, number nor boolean becomes
                                       // port 0 and keeps its slot.
                                       int32_t port = 0;
                                       if (v.isString())
                                           port = leading_int(v.asString());
                                       else if (!as_int(&v, &port))
                                           port = 0;
                                       r.DangerPort[i] = port;
                                       AGENT_LOG_INFO("parse_rule: danger port=[%d]\n", port);
                                   });
}

void read_domain_info(const Json::Value& root, _CLIENT_SEC_INFO& r) {
    const Json::Value* info = member(root, "domaininfo");
    if (info == nullptr || !info->isObject()) {
        warn_null("domaininfo");
        return;
    }
    struct {
        const char* key;
        char* field;
    } texts[] = {{"sid", r.DomainInfo.sid}, {"domainname", r.DomainInfo.domainname}};
    // Each text is handled on its own, so a missing sid does not keep the domain name from being
    // read. copy_field is called directly because the warning here has its own wording.
    for (const auto& t : texts) {
        std::string value;
        if (!as_text(member(*info, t.key), &value)) {
            warn_null(std::string("domaininfo ") + t.key);
            continue;
        }
        if (!copy_field(t.field, kRuleTextSize, value))
            AGENT_LOG_WARNING("parse_rule: domaininfo %s len(%d) < g_client_sec_info.DomainInfo.%s "
                              "len(%d)\n",
                              t.key, static_cast<int>(value.size()), t.key,
                              static_cast<int>(kRuleTextSize));
    }
    AGENT_LOG_INFO("parse_rule: domaininfo sid=[%s], domainname=[%s].\n", r.DomainInfo.sid,
                   r.DomainInfo.domainname);
}

void read_equipment_cert(const Json::Value& root, _CLIENT_SEC_INFO& r) {
    _EQUIPMENT_CERT_INFO& c = r.EquipmentCertInfo;
    const Json::Value* info = member(root, "equipmentcertinfo");
    if (info == nullptr || !info->isObject()) {
        warn_null("equipmentcertinfo");
        return;
    }
    std::string cert_type;
    // Taken as text first, so the type may be written as a number or as a string. A missing or
    // empty one leaves certType at 0.
    if (!as_text(member(*info, "certType"), &cert_type))
        warn_null("equipmentcertinfo certType");
    else if (!cert_type.empty())
        c.certType = leading_int(cert_type);
    std::string server;
    if (!as_text(member(*info, "server"), &server)) {
        // The length is tested on the whole text before it is split, so an overlong server is
        // refused even if its host part alone would fit. In that case, as with a missing or empty
        // server, the port stays 0 and the default is not applied.
        warn_null("equipmentcertinfo server");
    } else if (server.size() >= kRuleTextSize) {
        put_text(c.host, "equipmentcertinfo server", server);
    } else if (!server.empty()) {
        // The first colon separates host and port. Without one, find returns npos and substr takes
        // the whole text as the host.
        size_t colon = server.find(':');
        copy_field(c.host, sizeof c.host, std::string_view(server).substr(0, colon));
        std::string_view port =
            colon == std::string::npos ? std::string_view() : std::string_view(server).substr(colon + 1);
        // "gw:8443" gives host "gw" and the port from "8443"; both "gw" and "gw:" give the default
        // 443.
        c.port = port.empty() ? kDefaultCertPort : leading_int(port);
    }
    AGENT_LOG_INFO("parse_rule: equipmentcertinfo certType=[%d], server=[%s:%d].\n", c.certType,
                   c.host, c.port);
}

void read_screen_recording(const Json::Value& root, _CLIENT_SEC_INFO& r) {
    r.nScreenRecordingCount = read_list(
        root, "screenrecordingsoftdetail", kRuleSoftMax, false, [&](const Json::Value& v, int i) {
            _SOFT_POLICY_INFO& e = r.ScreenRecordingSoft[i];
            element_reader el(object_or_empty(v), "screenrecordingsoftdetail");
            el.number("id", &e.id);
            el.number("enable", &e.enable);
            el.text("softwareName", e.softwareName);
            el.text("serviceName", e.serviceName);
            AGENT_LOG_INFO("parse_rule: screen recording software id=[%d], enable=[%d], software "
                           "name=[%s], service name=[%s]\n",
                           e.id, e.enable, e.softwareName, e.serviceName);
        });
}

// `table` must hold kRuleLongListMax entries. `key` names both the JSON list and the warnings,
// `label` only the log line. The caller stores the returned count, which is what switches the
// check on.
int read_registry_list(const Json::Value& root, const char* key, const char* label,
                       _REG_POLICY_INFO* table) {
    return read_list(root, key, kRuleLongListMax, false, [&](const Json::Value& v, int i) {
        _REG_POLICY_INFO& e = table[i];
        element_reader el(object_or_empty(v), key);
        el.number("id", &e.id);
        el.number("enable", &e.enable);
        el.number("valuetype", &e.valuetype);
        el.text("path", e.path);
        el.text("key", e.key);
        el.text("value", e.value);
        AGENT_LOG_INFO("parse_rule: %s id=[%d], enable=[%d], valuetype=[%d], path=[%s], key=[%s], "
                       "value=[%s]\n",
                       label, e.id, e.enable, e.valuetype, e.path, e.key, e.value);
    });
}

// `table` must hold kRuleSoftMax entries. `black` affects only the log line; both lists are read
// the same way.
int read_soft_list(const Json::Value& root, const char* key, bool black, _SOFT_LIST_INFO* table) {
    return read_list(root, key, kRuleSoftMax, false, [&](const Json::Value& v, int i) {
        _SOFT_LIST_INFO& e = table[i];
        element_reader el(object_or_empty(v), key);
        el.number("id", &e.id);
        el.number("enable", &e.enable);
        el.number("mode", &e.mode);
        el.number("checktype", &e.checktype);
        el.text("softwareName", e.softwareName);
        el.text("serviceName", e.serviceName);
        el.text("installationpath", e.installationpath);
        // The black list's line has "checkType:", the red list's "checkType=".
        AGENT_LOG_INFO("parse_rule: soft %s id=[%d], enable=[%d], mode=[%d], checkType%s[%d], "
                       "software name=[%s], service name=[%s], path=[%s]\n",
                       black ? "black" : "red", e.id, e.enable, e.mode, black ? ":" : "=",
                       e.checktype, e.softwareName, e.serviceName, e.installationpath);
    });
}

void read_remote_soft(const Json::Value& root, _CLIENT_SEC_INFO& r) {
    r.nRemoteSoftCount =
        read_list(root, "remotesoftdetail", kRuleSoftMax, false, [&](const Json::Value& v, int i) {
            _REMOTE_SOFT_INFO& e = r.RemoteSoft[i];
            element_reader el(object_or_empty(v), "remotesoftdetail");
            el.text("softwareName", e.softwareName);
            el.text("serviceName", e.serviceName);
            AGENT_LOG_INFO("parse_rule: remote soft software name=[%s], service name=[%s].\n",
                           e.softwareName, e.serviceName);
        });
}

void read_internet_connection(const Json::Value& root, _CLIENT_SEC_INFO& r) {
    const Json::Value* ic = member(root, "internetconnection");
    // An absent section is skipped silently. One that is not an object reads as empty and so warns
    // about "enable".
    if (ic == nullptr) return;
    const Json::Value& section = object_or_empty(*ic);
    uint8_t enable = 0;
    if (!as_switch(member(section, "enable"), &enable)) {
        warn_null("internetconnection enable");
        return;
    }
    if (enable == 0) return;
    // The elements' warnings name the section, not "details".
    r.nInternetCount = read_list(section, "details", kRuleSoftMax, true,
                                 [&](const Json::Value& v, int i) {
                                     _INTERNET_CHECK_INFO& e = r.InternetConnection[i];
                                     element_reader el(object_or_empty(v), "internetconnection");
                                     el.number("protocol", &e.protocol);
                                     el.number("port", &e.port);
                                     // The tunnel and the host are optional: when missing they
                                     // stay 0 and empty without a warning.
                                     el.number("tunnel", &e.tunnel, false);
                                     el.text("host", e.host, false);
                                     AGENT_LOG_INFO("parse_rule: internet connection check list "
                                                    "host=[%s], protocol=[%d], port=[%d], "
                                                    "tunnel=[%d].\n",
                                                    e.host, e.protocol, e.port, e.tunnel);
                                 });
    // read_list was told to be quiet because it would warn about a bare "details". The same
    // condition is tested again here to give the warning its section name.
    const Json::Value* details = member(section, "details");
    if (details == nullptr || details->isObject()) warn_null("internetconnection details");
}

// Expects `r` to be zeroed, since it writes only what the rule provides. The list readers run only
// when their switch is on, so a list that is switched off keeps count 0, and detect_environment
// skips its check.
void fill_rule(const Json::Value& root, _CLIENT_SEC_INFO& r) {
    std::string code;
    if (as_text(member(root, "code"), &code)) put_text(r.code, "code", code);
    AGENT_LOG_INFO("parse_rule: rule code=%s.\n", r.code);
    r.bCheckMac = read_switch(root, "checkmac");
    r.bCheckOSVersion = read_switch(root, "checkOSversion");
    r.bCheckHostName = read_switch(root, "checkhostname");
    r.bCheckIP = read_switch(root, "checkip");

    // as_switch is used directly so that the value is logged only when the key was usable.
    uint8_t soft_security = 0;
    if (!as_switch(member(root, "checksoftsecurity"), &soft_security))
        warn_null("checksoftsecurity");
    else
        AGENT_LOG_INFO("parse_rule: checksoftsecurity=[%d]\n", soft_security);
    if (soft_security != 0) read_soft_policy(root, r);

    if (read_switch(root, "checkospatched") != 0) read_patches(root, r);
    if (read_switch(root, "checkdangerport") != 0) read_danger_ports(root, r);
    r.bCheckFirewallStatus = read_switch(root, "checkfirewallstatus");
    r.bCheckDomainLogined = read_switch(root, "checkdomainlogined");
    // Read whatever checkdomainlogined says, so a rule without this section warns even when that
    // check is off.
    read_domain_info(root, r);
    r.bCheckNetMode = read_switch(root, "checknetmode");
    r.bCheckDeviceCert = read_switch(root, "equipmentcertificate");
    if (r.bCheckDeviceCert != 0) read_equipment_cert(root, r);
    if (read_switch(root, "screenrecordingsoft") != 0) read_screen_recording(root, r);
    r.bCheckPeripheral = read_switch(root, "peripheral");
    if (read_switch(root, "registryblacklist") != 0)
        r.nRegBlackCount = read_registry_list(root, "registryblacklistdetail", "reg black",
                                              r.RegBlackList);
    if (read_switch(root, "registryredlist") != 0)
        r.nRegRedCount = read_registry_list(root, "registryredlistdetail", "reg red", r.RegRedList);
    if (read_switch(root, "softblacklist") != 0)
        r.nSoftBlackCount = read_soft_list(root, "softblacklistdetail", true, r.SoftBlackList);
    if (read_switch(root, "softredlist") != 0)
        r.nSoftRedCount = read_soft_list(root, "softredlistdetail", false, r.SoftRedList);
    r.bCheckBlueTooth = read_switch(root, "bluetooth");
    if (read_switch(root, "remotesoft") != 0) read_remote_soft(root, r);
    r.bCheckVirtualMachine = read_switch(root, "virtualmachine");
    read_internet_connection(root, r);
    r.bCheckCamera = read_switch(root, "checkcamera");
}

}  // namespace

void parse_rule(const char* rule) {
    // Clearing first means that any early return below leaves a rule with every check off, rather
    // than remains of the previous one. The structure must stay plain data for this; a std::string
    // member would be corrupted.
    memset(&g_client_sec_info, 0, sizeof g_client_sec_info);
    if (rule == nullptr) rule = "";
    Json::CharReaderBuilder builder;  // lenient: comments, text after the value ignored
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    // The reader reports syntax errors by returning false, but throws when the nesting passes its
    // stack limit. Both end in the same failure path.
    try {
        parsed = reader->parse(rule, rule + strlen(rule), &root, &errors);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) {
        AGENT_LOG_INFO("parse_rule: failed to parse json msg\n");
        return;
    }
    if (!root.isObject() && !root.isNull())
        AGENT_LOG_WARNING("parse_rule: the rule is not an object, every key is missing\n");
    // An object, a null or another value alike: member() answers missing for
    // what is not an object.
    try {
        fill_rule(root, g_client_sec_info);
    } catch (const std::exception& e) {
        // jsoncpp throws only on misuse; a rule must never stop the agent.
        AGENT_LOG_ERROR("parse_rule: %s\n", e.what());
        // Drops what was filled in before the exception, so that a half-read rule is never
        // applied.
        memset(&g_client_sec_info, 0, sizeof g_client_sec_info);
    }
}

// Only the first line of the file is used, so the rule must be written on one line. An unopened
// file and an empty line both return an empty text; just the log tells them apart.
std::string get_zero_trust_rule() {
    std::string path = tervox_state_file("csrule");
    bool opened = false;
    std::string rule = read_first_line(path, kRuleLineMax, &opened);
    if (!opened) {
        AGENT_LOG_INFO("get_zero_trust_rule: Can not open /var/log/Tervox/csrule.\n");
        return {};
    }
    if (rule.empty()) {
        AGENT_LOG_INFO("get_zero_trust_rule: get csrule failed.\n");
        return {};
    }
    return rule;
}

int get_virtual_machine_status() {
    static constexpr const char* kWords[] = {"VirtualBox", "Oracle", "VMware", "Parallels"};
    int status = 0;
    // There is no early exit: each word found logs its own line, and a single match is enough for
    // status 1.
    for (const char* word : kWords) {
        if (!first_identity_line_with(word).empty()) {
            status = 1;
            AGENT_LOG_INFO("get_virtual_machine_status: software install in virtual machine.\n");
        }
    }
    return status;
}

// Also discards the address in g_strIP and the full detection flag, so a caller that wants either
// must set it after the initialisation. The virtual machine test runs here once, and the passes
// reuse its result.
void HWID_Init() {
    g_bfull_detect = false;
    g_strIP.clear();
    g_running_virtual = get_virtual_machine_status();
}

void Init_ZertTrust_Rule() {
    HWID_Init();
    std::string rule = get_zero_trust_rule();
    AGENT_LOG_INFO("TervoxInit: zero trust rule[%s].\n", rule.c_str());
    // Returning here skips parse_rule, so g_client_sec_info keeps what it held: zeros at the
    // start, or the previous rule on a later call. A line that is read but cannot be parsed clears
    // it instead.
    if (rule.empty()) {
        AGENT_LOG_INFO("TervoxInit: get check rule failed.\n");
        return;
    }
    parse_rule(rule.c_str());
}
