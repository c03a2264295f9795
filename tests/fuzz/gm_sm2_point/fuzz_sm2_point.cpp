// The SM2 point decoder every operation reads public points with (certificate
// keys, a peer's ephemeral point, C1 of a ciphertext), against OpenSSL's point
// decoder as the oracle: what we read, OpenSSL reads as the same point; what
// OpenSSL reads in a form we take (02, 03, 04) we read too.
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "gm/sm2_core.h"

namespace {

const EC_GROUP* group() {
    static EC_GROUP* const g = EC_GROUP_new_by_curve_name(NID_sm2);
    return g;
}

// OpenSSL's reading of the bytes as a point other than infinity, uncompressed.
bool oracle(const uint8_t* data, size_t size, uint8_t out[65]) {
    EC_POINT* p = EC_POINT_new(group());
    bool ok = p != nullptr && size > 0 &&
              EC_POINT_oct2point(group(), p, data, size, nullptr) == 1 &&
              EC_POINT_is_at_infinity(group(), p) == 0 &&
              EC_POINT_point2oct(group(), p, POINT_CONVERSION_UNCOMPRESSED, out, 65, nullptr) == 65;
    EC_POINT_free(p);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t ours[65], theirs[65];
    const bool read = gm::sm2::point_from_bytes(data, size, ours);
    const bool their_read = oracle(data, size, theirs);
    if (read && (!their_read || memcmp(ours, theirs, 65) != 0))
        abort();
    const bool our_form = size > 0 && (data[0] == 0x02 || data[0] == 0x03 || data[0] == 0x04);
    if (their_read && our_form && !read)
        abort();
    if (read) {
        // Compressing and reading back gives the same point.
        uint8_t compressed[33], again[65];
        if (!gm::sm2::point_compress(ours, compressed) ||
            !gm::sm2::point_from_bytes(compressed, sizeof compressed, again) ||
            memcmp(again, ours, 65) != 0)
            abort();
    }
    return 0;
}
