// One-shot SM3 (ours, the state on the stack) and the fetched SM3 object the
// library's EVP hashing shares.
#include <openssl/evp.h>

#include "gm/sm2_asn1.h"
#include "gm/sm3.h"
#include "sm3/sm3_local.h"

namespace gm {

const EVP_MD* sm3_md() {
    // Fetched once: an implicit fetch on every digest start costs a lookup each time.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    return md;
}

unsigned char* sm3(const unsigned char* data, size_t len, unsigned char out[32]) {
    sm3_digest(data, len, out);
    return out;
}

}  // namespace gm
