// What the parts of libquil share: the library's state, the authentication
// object and its store, the log.
#pragma once

#include <openssl/types.h>

#include <string>

#include "platform/quil.h"
#include "quil_store.h"

struct quil_mauth {
    std::string username;
    std::string store_file;
    std::string imei;
    quil::store st;  // as last read or written
};

namespace quil {

// quil_global_init has run in this process.
bool initialised();
// The transport the caller gave, or one of null slots.
quil_transport transport();
// A line of the library's log (no secrets go in).
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The certificate and key of the object's bundle, opened with the PIN: new
// references for the caller, or false.
bool open_bundle(const quil_mauth* mauth, const char* pin, X509** cert, EVP_PKEY** key);

// Clears and frees a text that held a secret.
void wipe(std::string& s);

}  // namespace quil
