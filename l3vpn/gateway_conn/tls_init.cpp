// One-time start-up of the TLS library, and the request-logging switch.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "conn_internal.h"
#include "platform/paths.h"
#include "tls_backends.h"
#include "vpn_conn.h"
#include "vpn_log.h"

#ifndef TERVOX_PRINT_REQUEST_CODE
#define TERVOX_PRINT_REQUEST_CODE "3461"
#endif

namespace {

int openssl_inited = 0;
int openssl_inited_for_com = 0;

constexpr size_t kSwitchLineMax = 37;

// The library's exit clean-up unloads provider modules while their
// allocations are still counted as reachable through the module's data; a
// module kept mapped keeps that true, so leak checkers stay quiet.
bool keep_module_mapped(const char* name) {
    std::string path = std::string(OPENSSL_info(OPENSSL_INFO_MODULES_DIR)) + "/" + name + ".so";
    return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

}  // namespace

void tls_library_init() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    // NTLM needs MD4 and DES, old PKCS#12 files RC2: the legacy provider beside
    // the default one (loading any provider by hand stops the automatic default).
    static OSSL_PROVIDER* const default_provider = OSSL_PROVIDER_load(nullptr, "default");
    static OSSL_PROVIDER* const legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    (void)default_provider;
    static const bool legacy_kept = legacy_provider != nullptr && keep_module_mapped("legacy");
    (void)legacy_kept;
    tls_gm_backend_register();
}

extern "C" int GetEnabledPrintRequestFlag(void) {
    std::string path = tervox_state_file("EnablePrintRequest");
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    VPN_LOG_INFO_("open EnablePrintRequest file success");
    char line[kSwitchLineMax] = {0};
    if (fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
    fclose(f);
    if (line[0] == '\0') return 0;
    VPN_LOG_INFO_("get EnablePrintRequest from local file success:%s. len:%d", line,
                  static_cast<int>(strlen(line)));
    if (strcmp(line, TERVOX_PRINT_REQUEST_CODE) != 0) return 0;
    VPN_LOG_INFO_("client get EnablePrintRequest finish");
    return 1;
}

extern "C" void openssl_init(void) {
    VPN_LOG_INFO_("openssl_init start: openssl_inited:%d, g_printlogtraffic is %d", openssl_inited,
                  g_printlogtraffic);
    if (openssl_inited) return;
    tls_library_init();
    g_printlogtraffic = GetEnabledPrintRequestFlag() == 1 ? 1 : 0;
    VPN_LOG_INFO_("openssl init, g_printlogtraffic is %d", g_printlogtraffic);
    openssl_inited = 1;
}

extern "C" void openssl_init_for_com(void) {
    VPN_LOG_INFO_("openssl_init start: openssl_inited:%d", openssl_inited_for_com);
    if (openssl_inited_for_com) return;
    tls_library_init();
    openssl_inited_for_com = 1;
}
