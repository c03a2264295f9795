// What the libquil suites share: PKCS#12 bundles made from PEM files (also
// an expired one), and the mobile-authentication settings of a test user.
#pragma once

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "dovev_vpn.h"
#include "test_gateway/client_helpers.h"
#include "test_util.h"

namespace quil_test {

// Both the bundles and user_param use this PIN, so a test that wants a wrong one has to pass its
// own, such as "1111".
inline const char kPin[] = "2468";
inline const char kSite[] = "site";
inline const char kUser[] = "mob";

// Must match the name the library side builds from sitename and username, here
// site.net_mauth_mob.store.
inline std::string store_path() {
    return tervox_test::state_dir() + "/" + kSite + ".net_mauth_" + kUser + ".store";
}
// Differs from the store only in its ending: QuilObject configures just the store file, and the
// download finds the bundle beside it.
inline std::string bundle_path() {
    return tervox_test::state_dir() + "/" + kSite + ".net_mauth_" + kUser + ".p12";
}

// A PKCS#12 bundle of the certificate and key, sealed with `pin`.
inline bool write_bundle(X509* cert, EVP_PKEY* key, const char* pin, const std::string& path) {
    if (cert == nullptr || key == nullptr)
        return false;
    // The zeros select OpenSSL's default algorithms and iteration counts. The call returns null if
    // the key does not belong to the certificate, and it takes no ownership of either.
    PKCS12* p12 = PKCS12_create(pin, "mauth", key, cert, nullptr, 0, 0, 0, 0, 0);
    // Opened only once the bundle exists, so a failed PKCS12_create leaves an earlier file
    // untouched.
    FILE* f = p12 != nullptr ? fopen(path.c_str(), "wb") : nullptr;
    bool ok = f != nullptr && i2d_PKCS12_fp(f, p12) == 1;
    if (f != nullptr)
        fclose(f);
    PKCS12_free(p12);
    return ok;
}

inline bool write_bundle_from(const std::string& cert_pem, const std::string& key_pem,
                              const char* pin, const std::string& path) {
    X509* cert = test_gateway::read_cert(cert_pem);
    EVP_PKEY* key = test_gateway::read_key(key_pem);
    bool ok = write_bundle(cert, key, pin, path);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// A certificate for `key` that ended yesterday, signed by the CA.
inline X509* expired_cert(EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key) {
    X509* c = X509_new();
    // The field counts from zero, so 2 means X.509 v3.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 77);
    // Offsets from the present time: valid from 172800 s ago until 86400 s ago, hence expired on
    // whatever day the test runs.
    X509_gmtime_adj(X509_getm_notBefore(c), -2 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(c), -86400);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("expired"), -1, -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(ca));
    // Comes last because the signature covers all the fields set above. The caller owns the
    // returned certificate.
    X509_sign(c, ca_key, EVP_sha256());
    return c;
}

inline mauth_param user_param(const char* host, unsigned port, const char* protocol) {
    mauth_param p;
    // Fields not filled below stay zero.
    memset(&p, 0, sizeof p);
    snprintf(p.username, sizeof p.username, "%s", kUser);
    snprintf(p.register_code, sizeof p.register_code, "RC-7");
    snprintf(p.host, sizeof p.host, "%s", host);
    p.port = port;
    snprintf(p.protocol, sizeof p.protocol, "%s", protocol);
    snprintf(p.pin, sizeof p.pin, "%s", kPin);
    snprintf(p.imei, sizeof p.imei, "DEVICE-9");
    snprintf(p.sitename, sizeof p.sitename, "%s", kSite);
    return p;
}

}  // namespace quil_test
