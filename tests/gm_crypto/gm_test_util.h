// Helpers of the GM cryptography tests: hex, keys, certificates made at run time,
// the openssl command, and a fixed random source for the published examples.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <stdint.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "gm/ossl_ptr.h"

namespace gm_test {

using bytes = std::vector<uint8_t>;

bytes hex(std::string_view text);  // spaces ignored
std::string to_hex(const uint8_t* data, size_t len);
inline std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }

bytes random_bytes(size_t n);

// One EVP pass, update and final, padding off.
bytes evp_crypt(const EVP_CIPHER* cipher, const bytes& key, const bytes& iv, const bytes& in,
                int enc);

// The DER of an object through its i2d function.
template <class T>
bytes der(int (*i2d)(const T*, unsigned char**), const T* object) {
    unsigned char* out = nullptr;
    int len = i2d(object, &out);
    bytes result(out, out + (len > 0 ? len : 0));
    OPENSSL_free(out);
    return result;
}

// The DER of an object identifier: 06, length, content.
bytes oid_der(int number);

// The inputs shared by RFC 8998's SM4-GCM and SM4-CCM examples.
namespace rfc8998 {
inline const bytes kKey = hex("0123456789ABCDEFFEDCBA9876543210");
inline const bytes kIv = hex("00001234567800000000ABCD");
inline const bytes kAad = hex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
inline const bytes kPlain = hex(
    "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDD"
    "EEEEEEEEEEEEEEEEFFFFFFFFFFFFFFFFEEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");
}  // namespace rfc8998

// A TLS record header (sequence number, type 23, version 0303) with this length.
bytes tls_header(uint64_t sequence, unsigned length);

// Decodes all of `der` through a d2i function; null unless every byte was used.
template <class T>
T* decode_all(T* (*d2i)(T**, const unsigned char**, long), const bytes& der) {
    const unsigned char* p = der.data();
    T* object = d2i(nullptr, &p, long(der.size()));
    if (object != nullptr && p != der.data() + der.size()) {
        ADD_FAILURE() << "decoding left bytes over";
    }
    return object;
}

EvpPkeyPtr new_sm2_key();
EvpPkeyPtr new_p256_key();
// A key's public point as OpenSSL encodes it (uncompressed).
bytes public_bytes(EVP_PKEY* key);
// An SM2 key with this private number.
EvpPkeyPtr sm2_key_from_private(const bytes& priv);

struct cert_options {
    bool ca = false;
    // keyUsage bits (KU_*); 0 leaves the extension out.
    unsigned key_usage = 0;
    long serial = 1;
};

// A certificate for `subject_key`, signed by `issuer_key` (self-signed when
// issuer is null): SM3 with the default SM2 user id for SM2 issuers, SHA-256
// otherwise.
X509Ptr make_cert(EVP_PKEY* subject_key, const char* common_name, X509* issuer,
                  EVP_PKEY* issuer_key, const cert_options& options = {});

// Files under the test's temporary root.
std::string temp_path(const std::string& name);
void write_pem(const std::string& path, X509* cert);
void write_pem(const std::string& path, EVP_PKEY* key);
void write_bytes(const std::string& path, const bytes& data);
bytes read_bytes(const std::string& path);

// Runs a shell command; its exit status.
int run(const std::string& command);

// A certificate read back from DER, as a verifier gets it.
X509Ptr cert_from_der(const bytes& der);
inline bytes der_of(X509* cert) { return der(i2d_X509, cert); }

// While alive, the library's random bytes are `value` over and over: the
// published SM2 examples fix the random number k.
class fixed_random {
public:
    explicit fixed_random(bytes value);
    ~fixed_random();
    fixed_random(const fixed_random&) = delete;
    fixed_random& operator=(const fixed_random&) = delete;
};

}  // namespace gm_test
