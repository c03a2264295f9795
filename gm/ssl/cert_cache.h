// Peer certificates parsed once. A gateway sends the same chain on every
// connection, and parsing one certificate and reading its extensions takes
// OpenSSL 3 a good part of an SM2 signature check (a whole one when its key
// goes through the provider decoders, which d2i_X509_peer spares SM2 keys); so
// certificates are kept by their exact DER, a few dozen of them, and shared
// by counted reference. A certificate is finished (its default SM2 id set, its
// extensions read) before it goes in and never changed after.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "gm/ossl_ptr.h"

namespace gmtls {

// d2i_X509 of the bytes, from the cache when they were seen before. `consumed`
// gets the bytes the decoder took; only certificates that took all of them are
// kept. Null when the bytes are no certificate.
X509Ptr cert_cache_parse(const uint8_t* der, size_t len, size_t* consumed);

// Forgets every certificate (the benchmark's cold runs).
void cert_cache_clear();

}  // namespace gmtls
