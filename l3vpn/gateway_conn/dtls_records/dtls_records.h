// DTLS 1.0 data records sealed and opened here, beside libssl, once its
// handshake is done: AES-CBC with HMAC-SHA1 in one stitched pass of OpenSSL's
// combined cipher (MAC, then encrypt), or in two passes of our own where the
// peers agreed to encrypt-then-MAC. The records are the ones libssl would
// write: header, explicit IV, the same keys, sequence numbers going on from
// libssl's. Only where the CPU runs the combined cipher (AES-NI); elsewhere
// libssl keeps every record.
//
// Not thread-safe: one connection's records are sealed and opened under its
// lock.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

class wire_reader;

// What libssl does not tell after a handshake, seen through its message
// callback: whether the ServerHello agreed to encrypt-then-MAC, and the last
// record header it wrote.
struct dtls_handshake_watch {
    bool saw_server_hello = false;
    bool encrypt_then_mac = false;
    bool wrote = false;
    uint16_t write_epoch = 0;
    uint64_t write_seq = 0;  // of the last record written in write_epoch
};

// Watches `ssl` from now on (before its handshake); `watch` outlives it.
void dtls_handshake_watch_install(SSL* ssl, dtls_handshake_watch* watch);

// Record content types and the version of DTLS 1.0 on the wire.
inline constexpr uint8_t kDtlsAlert = 21;
inline constexpr uint8_t kDtlsHandshake = 22;
inline constexpr uint8_t kDtlsApplicationData = 23;
inline constexpr uint16_t kDtls10Version = 0xFEFF;
inline constexpr size_t kDtlsHeaderLen = 13;
// The most a record adds to its data: header, explicit IV, MAC, padding.
inline constexpr size_t kDtlsRecordOverhead = kDtlsHeaderLen + 16 + 20 + 16;
inline constexpr size_t kDtlsMaxPlain = 16384;

struct dtls_records;

// The record state of a DTLS 1.0 connection whose handshake is done, with
// an AES-CBC-SHA1 suite and no compression; null where libssl keeps the
// records (another suite, no combined cipher, a failed set-up).
dtls_records* dtls_records_new(SSL* ssl, const dtls_handshake_watch& watch);
void dtls_records_free(dtls_records* records);
// Whether the records go through the stitched cipher (else encrypt-then-MAC).
bool dtls_records_stitched(const dtls_records* records);

// Tests: as if the CPU had no combined cipher (every record stays libssl's).
void dtls_records_allow(bool allowed);

// One record of `type` over `len` bytes into `out` (`cap` bytes), with the
// next write sequence number (after every record libssl wrote meanwhile):
// its length, 0 when it does not fit or sealing failed.
size_t dtls_records_seal(dtls_records* records, uint8_t type, const void* data, size_t len,
                         uint8_t* out, size_t cap);

// The next record of a datagram, opened. A record of another epoch or
// version, replayed, too old for the window, or whose MAC or padding is bad
// is dropped, as DTLS drops it; the rest of a datagram that is cut ends it.
enum class dtls_record_verdict { opened, dropped, end };
struct dtls_opened_record {
    uint8_t type = 0;
    const uint8_t* data = nullptr;  // in the records' own work area, until the next call
    size_t len = 0;
};
dtls_record_verdict dtls_records_open_next(dtls_records* records, wire_reader* datagram,
                                           dtls_opened_record* out);
