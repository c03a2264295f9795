// SM3 as the library fetches it once.
#pragma once

#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>

#include "gm/sm3.h"

namespace gm {

// OpenSSL's SM3, fetched once for the process; null if the provider lacks it.
const EVP_MD* sm3_md();

// Our SM3 compression for any processor, and the same built with BMI2 (only
// for processors that have it); sm3_compress takes the one that fits.
void sm3_compress_generic(sm3_state* s, const uint8_t* data, size_t blocks);
void sm3_compress_bmi2(sm3_state* s, const uint8_t* data, size_t blocks);

}  // namespace gm
