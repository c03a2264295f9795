// Peer certificates parsed once (see cert_cache.h).
#include "cert_cache.h"

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gm/sm2.h"
#include "gm_crypto_ops.h"

namespace gmtls {
namespace {

// Enough for the chains of a few gateways and their clients.
constexpr size_t kCapacity = 64;

struct cache {
    CRYPTO_RWLOCK* lock = CRYPTO_THREAD_lock_new();
    // Most recently used first; the map points into it.
    std::list<std::pair<std::string, X509*>> entries;
    std::unordered_map<std::string_view, std::list<std::pair<std::string, X509*>>::iterator> index;

    void drop_last() {
        auto& [der, cert] = entries.back();
        index.erase(der);
        X509_free(cert);
        entries.pop_back();
    }
};

cache& the_cache() {
    static cache* const c = new cache;  // lives as long as the process
    return *c;
}

}  // namespace

X509Ptr cert_cache_parse(const uint8_t* der, size_t len, size_t* consumed) {
    cache& c = the_cache();
    const std::string_view key(reinterpret_cast<const char*>(der), len);
    if (c.lock != nullptr && CRYPTO_THREAD_write_lock(c.lock)) {
        auto it = c.index.find(key);
        X509* hit = nullptr;
        if (it != c.index.end()) {
            c.entries.splice(c.entries.begin(), c.entries, it->second);
            hit = it->second->second;
            X509_up_ref(hit);
        }
        CRYPTO_THREAD_unlock(c.lock);
        if (hit != nullptr) {
            *consumed = len;
            return X509Ptr(hit);
        }
    }
    const unsigned char* p = der;
    X509Ptr parsed(gm::d2i_X509_peer(&p, static_cast<long>(len)));
    *consumed = static_cast<size_t>(p - der);
    if (!parsed || *consumed != len || c.lock == nullptr)
        return parsed;
    // Finished here, while only this thread holds it.
    if (!gmc::set_default_sm2_id(parsed.get()) || X509_check_purpose(parsed.get(), -1, 0) != 1)
        return parsed;
    if (CRYPTO_THREAD_write_lock(c.lock)) {
        if (c.index.find(key) == c.index.end()) {
            X509_up_ref(parsed.get());
            c.entries.emplace_front(std::string(key), parsed.get());
            c.index.emplace(c.entries.front().first, c.entries.begin());
            if (c.entries.size() > kCapacity)
                c.drop_last();
        }
        CRYPTO_THREAD_unlock(c.lock);
    }
    return parsed;
}

void cert_cache_clear() {
    cache& c = the_cache();
    if (c.lock == nullptr || !CRYPTO_THREAD_write_lock(c.lock))
        return;
    while (!c.entries.empty())
        c.drop_last();
    CRYPTO_THREAD_unlock(c.lock);
}

}  // namespace gmtls
