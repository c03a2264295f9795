// The portal's application-resource document: which parts a caller asked
// for go to the sign-on list, the web ACL and the instance name, or back to
// the caller (the VDI switch, the layer-4 keepalive).
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <limits.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include "osal.h"
#include "vpn_app_res_xml.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_text_copy.h"

namespace {

// Built against 2.9.2 or later.
constexpr int kLibxmlVersion = 20902;
constexpr int kNoKeepalive = -1;
constexpr size_t kInstanceMax = 255;

// A value of the libxml2 getters, freed with xmlFree.
class xml_text {
  public:
    explicit xml_text(xmlChar* p) : p_(p) {}
    ~xml_text() {
        if (p_ != nullptr)
            xmlFree(p_);
    }
    xml_text(const xml_text&) = delete;
    xml_text& operator=(const xml_text&) = delete;
    const char* get() const { return reinterpret_cast<const char*>(p_); }
    bool has_text() const { return p_ != nullptr && p_[0] != '\0'; }

  private:
    xmlChar* p_;
};

bool named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The decimal number at the start of a text (blanks and a sign first);
// anything else reads as 0, a run past the int range as its limit.
int leading_number(const char* text) {
    if (text == nullptr)
        return 0;
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    return static_cast<int>(v);
}

// The text of an element's first child node, or null.
xmlChar* first_child_text(const xmlNode* node) {
    return node->children != nullptr ? xmlNodeGetContent(node->children) : nullptr;
}

// The application id: attribute "ID", else the first attribute named "id"
// in any case that holds a value.
xmlChar* webapp_id(xmlNode* node) {
    xmlChar* id = xmlGetProp(node, BAD_CAST "ID");
    if (id != nullptr)
        return id;
    for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
        if (strcasecmp(reinterpret_cast<const char*>(a->name), "id") != 0 || a->children == nullptr)
            continue;
        xmlChar* value = xmlNodeGetContent(a->children);
        if (value != nullptr && value[0] != '\0')
            return value;
        if (value != nullptr)
            xmlFree(value);
    }
    return nullptr;
}

void get_webapp(xmlNode* apps) {
    for (xmlNode* n = apps->children; n != nullptr; n = n->next) {
        if (!named(n, "WebApp"))
            continue;
        xml_text sso(xmlGetProp(n, BAD_CAST "SSO"));
        if (sso.get() == nullptr)
            continue;
        xml_text id(webapp_id(n));
        if (id.get() == nullptr)
            continue;
        if (g_app_res_xml_sinks.web_sso_add != nullptr)
            g_app_res_xml_sinks.web_sso_add(id.get(), sso.get());
        // A sign-on text may carry custom cookies: only its length is logged.
        VPN_LOG_DEBUG_("%s, sso: [%s]\n\n", id.get(), mask_secret(sso.get()).text);
    }
}

void get_webacl(xmlNode* acls) {
    for (xmlNode* n = acls->children; n != nullptr; n = n->next) {
        if (!named(n, "WebAcl"))
            continue;
        xmlChar* value = xmlGetProp(n, BAD_CAST "ID");
        if (value == nullptr)
            value = xmlNodeGetContent(n);
        xml_text pattern(value);
        if (!pattern.has_text())
            continue;
        VPN_LOG_DEBUG_("web acl: [%s]\n", pattern.get());
        if (g_app_res_xml_sinks.web_acl_add != nullptr)
            g_app_res_xml_sinks.web_acl_add(pattern.get());
    }
}

int get_keepalive(const xmlNode* settings) {
    for (const xmlNode* n = settings->children; n != nullptr; n = n->next) {
        if (!named(n, "keepalive") || n->children == nullptr)
            continue;
        xml_text value(first_child_text(n));
        return value.get() != nullptr ? leading_number(value.get()) : kNoKeepalive;
    }
    return kNoKeepalive;
}

void read_root(xmlNode* root, int mask, int* out) {
    for (xmlNode* n = root->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (named(n, "WebApps") && (mask & XML_PARSE_APP)) {
            get_webapp(n);
        } else if (named(n, "WebAcls") && (mask & XML_PARSE_ACL)) {
            get_webacl(n);
        } else if (named(n, "Instance") && (mask & XML_PARSE_INSTANCE)) {
            xml_text name(first_child_text(n));
            if (name.has_text()) {
                VPN_LOG_INFO_("vyn instance: %s", name.get());
                set_vyn_instance(name.get());
            }
        } else if (named(n, "vdiauth") && (mask & XML_PARSE_VDIAUTH)) {
            xml_text value(first_child_text(n));
            *out = leading_number(value.get());
        } else if (named(n, "Settings") && (mask & XML_PARSE_KEEPALIVE)) {
            *out = get_keepalive(n);
        }
    }
}

}  // namespace

extern "C" {

app_res_xml_sinks g_app_res_xml_sinks = {nullptr, nullptr};

void set_vyn_instance(const char* text) {
    if (text == nullptr)
        return;
    vpn_session& sess = g_l3vpn_data.sess;
    memset(sess.vyn_instance, 0, sizeof sess.vyn_instance);
    copy_cut(sess.vyn_instance, sizeof sess.vyn_instance,
             std::string_view(text).substr(0, kInstanceMax));
}

}  // extern "C"

extern "C" int parse_app_res_xml(const char* text, int mask, int* out) {
    if (text == nullptr)
        return VPN_ERR_PARAMETER;
    if ((mask & (XML_PARSE_VDIAUTH | XML_PARSE_KEEPALIVE)) && out == nullptr)
        return VPN_ERR_PARAMETER;
    // The parser's global state is cleaned up after every document, so two
    // documents are never read at once.
    static static_mtx parse_lock;
    mtx_guard hold(parse_lock.get());
    xmlCheckVersion(kLibxmlVersion);
    size_t len = strlen(text);
    // No network, and the parser's own messages stay off standard error.
    xmlDocPtr doc = len > INT_MAX
                        ? nullptr
                        : xmlReadMemory(text, static_cast<int>(len), "dummy.xml", nullptr,
                                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    int rc = VPN_OK;
    if (doc == nullptr) {
        // The document may carry sign-on texts: its length only.
        VPN_LOG_ERROR_("could not parse xml file\n[%s]\n", mask_secret(text).text);
        rc = 1;
    } else {
        xmlNode* root = xmlDocGetRootElement(doc);
        if (root == nullptr) {
            VPN_LOG_ERROR_("could not get root elem of xml file\n[%s]\n", mask_secret(text).text);
            rc = 1;
        } else {
            read_root(root, mask, out);
        }
        xmlFreeDoc(doc);
    }
    xmlCleanupParser();
    return rc;
}
