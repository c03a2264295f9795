// The authentication object of libquil: the device's registration and its
// certificate, kept in the store file.
#include <errno.h>
#include <fcntl.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "gm/ossl_ptr.h"
#include "gm/pkcs12.h"
#include "platform/clock.h"
#include "platform/file_swap.h"
#include "quil_internal.h"

namespace {

// Loads the store file into a quil_mauth, answers status questions from that copy in memory and
// writes changes back to disk. quil_mauth_new needs an earlier quil_global_init and takes an
// absent store file as an empty store. Register and download both build a changed copy of the
// store and hand it to write_store. The download takes its PKCS#12 bundle from a file beside the
// store, and open_bundle later opens the stored bytes again with the PIN.
constexpr mode_t kStoreMode = 0600;
constexpr size_t kStoreMax = 2u << 20;
constexpr size_t kBundleMax = 1u << 20;
constexpr char kStoreSuffix[] = ".store";

// The whole file, or false when it cannot be read (`missing` says whether it
// is simply not there). A link is not followed.
bool read_whole(const std::string& path, size_t max, std::string* out, bool* missing) {
    *missing = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A refused link gives another errno than ENOENT, so it counts as unreadable and not as
    // missing.
    if (fd < 0) {
        *missing = errno == ENOENT;
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= max;
    if (ok) {
        out->resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (ok && got < out->size()) {
            ssize_t n = read(fd, &(*out)[got], out->size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            // A read of 0 before the expected size means that the file shrank meanwhile. That is a
            // failure, so a half-filled buffer is not reported as good.
            ok = n > 0;
            if (ok)
                got += static_cast<size_t>(n);
        }
    }
    close(fd);
    return ok;
}

// The bundle beside the store: the store's name with ".p12" for ".store".
std::string bundle_path(const std::string& store_file) {
    std::string base = store_file;
    size_t n = strlen(kStoreSuffix);
    // "a.store" becomes "a.p12" and "a.db" becomes "a.db.p12". A path of just ".store" is not
    // longer than the suffix, so it keeps its text and becomes ".store.p12".
    if (base.size() > n && base.compare(base.size() - n, n, kStoreSuffix) == 0)
        base.resize(base.size() - n);
    return base + ".p12";
}

// Disk first, then memory: when the replacement fails, m->st keeps its earlier content and does
// not claim something that was not saved.
int write_store(quil_mauth* m, const quil::store& next) {
    std::string text = quil::store_text(next);
    bool ok = replace_file_whole(m->store_file, text, kStoreMode);
    // The text carries the bundle in Base64, so it is wiped after success and failure alike.
    quil::wipe(text);
    if (!ok)
        return QUIL_ERR_STORE;
    m->st = next;
    return QUIL_OK;
}

// Expects *cert and *key to be null on entry. After success the caller owns a reference to each;
// after failure both are null again.
bool parse_bundle(const std::string& der, const char* pin, X509** cert, EVP_PKEY** key) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs12Ptr p12(gm::d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    if (!p12)
        return false;
    STACK_OF(X509)* chain = nullptr;
    // PKCS12_parse can succeed on a bundle that lacks a certificate or a key, so both pointers are
    // tested too.
    bool ok = PKCS12_parse(p12.get(), pin != nullptr ? pin : "", key, cert, &chain) == 1 &&
              *cert != nullptr && *key != nullptr;
    sk_X509_pop_free(chain, X509_free);
    if (!ok) {
        X509_free(*cert);
        EVP_PKEY_free(*key);
        *cert = nullptr;
        *key = nullptr;
    }
    return ok;
}

int64_t not_after_of(X509* cert) {
    struct tm end;
    // A date that cannot be converted gives 0, which quil_mauth_cert_check_status then reports as
    // expired.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &end) != 1)
        return 0;
    // The broken-down time is in UTC; mktime would shift it by the local zone.
    return static_cast<int64_t>(timegm(&end));
}

}  // namespace

namespace quil {

bool open_bundle(const quil_mauth* mauth, const char* pin, X509** cert, EVP_PKEY** key) {
    *cert = nullptr;
    *key = nullptr;
    return mauth != nullptr && !mauth->st.bundle.empty() &&
           parse_bundle(mauth->st.bundle, pin, cert, key);
}

}  // namespace quil

extern "C" {

int quil_mauth_new(const quil_mauth_config* config, quil_mauth** out) {
    if (config == nullptr || out == nullptr || config->store_file == nullptr ||
        config->store_file[0] == '\0')
        return QUIL_ERR_ARGUMENT;
    if (!quil::initialised())
        return QUIL_ERR_NOT_INITIALISED;
    *out = nullptr;
    auto* m = new (std::nothrow) quil_mauth;
    if (m == nullptr)
        return QUIL_ERR_NO_MEMORY;
    m->username = config->username != nullptr ? config->username : "";
    m->store_file = config->store_file;
    m->imei = config->imei != nullptr ? config->imei : "";
    std::string text;
    bool missing = false;
    // When the read fails, `missing` separates a first start, which goes on with an empty store,
    // from a file that is there but unreadable.
    if (read_whole(m->store_file, kStoreMax, &text, &missing)) {
        bool ok = quil::store_parse(text, &m->st);
        quil::wipe(text);
        if (!ok) {
            quil::log_line("store file %s is damaged", m->store_file.c_str());
            delete m;
            return QUIL_ERR_STORE_FORMAT;
        }
    } else if (!missing) {
        delete m;
        return QUIL_ERR_STORE;
    }
    quil::log_line("mauth object for %s over %s", m->username.c_str(), m->store_file.c_str());
    *out = m;
    return QUIL_OK;
}

int quil_mauth_device_check_status(quil_mauth* m) {
    if (m == nullptr)
        return QUIL_ERR_ARGUMENT;
    // The digest is computed again from this object's imei, so a store registered under another
    // imei reads as not registered.
    return !m->st.device.empty() && m->st.device == quil::device_digest(m->imei)
               ? QUIL_OK
               : QUIL_ERR_NOT_REGISTERED;
}

int quil_mauth_device_register(quil_mauth* m, const char* code) {
    if (m == nullptr)
        return QUIL_ERR_ARGUMENT;
    if (code == nullptr || code[0] == '\0')
        return QUIL_ERR_REGISTER_REFUSED;
    // Starting from the present store keeps a bundle that is already there; the download keeps the
    // registration in the same way.
    quil::store next = m->st;
    next.device = quil::device_digest(m->imei);
    int rc = write_store(m, next);
    if (rc == QUIL_OK)
        quil::log_line("device registered for %s", m->username.c_str());
    return rc;
}

int quil_mauth_cert_check_status(quil_mauth* m) {
    if (m == nullptr)
        return QUIL_ERR_ARGUMENT;
    if (m->st.bundle.empty())
        return QUIL_ERR_CERT_MISSING;
    // The end second itself counts as expired: with not_after at 1000, a clock of 999 passes and
    // 1000 does not.
    if (m->st.not_after <= static_cast<int64_t>(platform_wall_s()))
        return QUIL_ERR_CERT_EXPIRED;
    return QUIL_OK;
}

int quil_mauth_cert_download(quil_mauth* m, const char* pin) {
    if (m == nullptr || pin == nullptr)
        return QUIL_ERR_ARGUMENT;
    std::string der;
    bool missing = false;
    if (!read_whole(bundle_path(m->store_file), kBundleMax, &der, &missing) || der.empty())
        return QUIL_ERR_CERT_BUNDLE;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    // The bundle is opened here to prove that the PIN fits and to read the end date. What goes
    // into the store is the sealed bytes, not the opened key.
    if (!parse_bundle(der, pin, &cert, &key)) {
        quil::log_line("certificate bundle of %s not opened", m->username.c_str());
        return QUIL_ERR_CERT_PIN;
    }
    quil::store next = m->st;
    next.bundle = der;
    next.not_after = not_after_of(cert);
    X509_free(cert);
    EVP_PKEY_free(key);
    int rc = write_store(m, next);
    if (rc == QUIL_OK)
        quil::log_line("certificate of %s stored", m->username.c_str());
    return rc;
}

void quil_mauth_free(quil_mauth* m) {
    if (m == nullptr)
        return;
    // The bundle contains the sealed private key, and delete alone would leave its bytes in freed
    // memory.
    quil::wipe(m->st.bundle);
    delete m;
}

}  // extern "C"
