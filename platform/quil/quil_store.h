// The store file of libquil: this device's registration and its certificate
// bundle, in a text format of our own:
//
//     quil-store 1
//     device <SHA-256 of the device id, 64 lower-case hex digits>
//     bundle <the PKCS#12 bundle in base64, sealed with the PIN>
//     not-after <the certificate's end, seconds since 1970>
//
// Each line but the first is optional ("bundle" and "not-after" go
// together); every line ends with LF. The file is replaced whole, mode 0600.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quil {

struct store {
    std::string device;  // hex digest; empty when not registered
    std::string bundle;  // DER bytes; empty when there is no certificate
    int64_t not_after = 0;
};

// Reads a store text: false when it is not one of ours or is damaged.
bool store_parse(std::string_view text, store* out);
std::string store_text(const store& s);

// The digest under which a device id is registered.
std::string device_digest(std::string_view imei);

}  // namespace quil
