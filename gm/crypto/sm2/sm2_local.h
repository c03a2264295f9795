// Helpers the SM2 files share: the curve, and a key's raw numbers.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

namespace gm {

// sm2p256v1, made once and shared read-only.
const EC_GROUP* sm2_group();


}  // namespace gm
