/*
 * The application-resource XML of the portal: the web applications with
 * their sign-on texts, the web ACL patterns, the application instance, the
 * VDI switch and the layer-4 keepalive.
 */
#ifndef TERVOX_VPN_APP_RES_XML_H
#define TERVOX_VPN_APP_RES_XML_H

#ifdef __cplusplus
extern "C" {
#endif

/* What parse_app_res_xml reads. */
enum xml_parse_mask {
    XML_PARSE_APP = 1,       /* WebApps/WebApp: web_sso_add */
    XML_PARSE_ACL = 2,       /* WebAcls/WebAcl: web_acl_add */
    XML_PARSE_INSTANCE = 4,  /* Instance: set_vyn_instance */
    XML_PARSE_VDIAUTH = 8,   /* vdiauth: *out */
    XML_PARSE_KEEPALIVE = 16 /* Settings/keepalive: *out */
};

/* Where the applications and the ACL patterns go: the sign-on list and the
 * web ACL belong to the components that use them, and each fills its slot at
 * start. An empty slot drops what it would have taken, as no list is there to
 * take it. */
typedef struct app_res_xml_sinks {
    void (*web_sso_add)(const char* id, const char* sso_text);
    void (*web_acl_add)(const char* pattern);
} app_res_xml_sinks;
extern app_res_xml_sinks g_app_res_xml_sinks;

/* At most 255 characters of `text` into the running session's vyn_instance;
 * null does nothing. */
void set_vyn_instance(const char* text);

/* 0 parsed (whatever the document held), 1 not well-formed or no root
 * element, 42 a null text (or a null `out` for the VDI or keepalive bits).
 * `out` is written only for the VDI and keepalive bits; with both, the
 * element that comes last decides. */
int parse_app_res_xml(const char* text, int mask, int* out);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_APP_RES_XML_H */
