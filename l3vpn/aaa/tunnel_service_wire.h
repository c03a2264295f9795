// The tunnel service's messages: a 16-byte header (the layer-4 frame's
// layout with the port fields zero) and an optional payload.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kTcsHeaderLen = 16;
// Longest single-sign-on text the gateway may send.
constexpr uint32_t kTcsMaxSsoText = 255;

enum tcs_msg_type : uint8_t {
    TCS_MSG_START = 15,
    TCS_MSG_SSO_USER = 18,
    TCS_MSG_SSO_PASSWORD = 19,
    TCS_MSG_RESOLVE = 20,
};

// A header as read: the type, the value bytes (a resolved address in network
// order) and the payload length. Bytes 1-3 and 8-11 are ignored.
struct tcs_msg_header {
    uint8_t type;
    uint8_t reserved1[3];
    uint8_t value[4];
    uint8_t reserved2[4];
    uint32_t length;
};
static_assert(sizeof(tcs_msg_header) == 16, "tcs_msg_header");

// The reply header in `bytes`: false unless 16 bytes are there and byte 0 is
// `expected` (the only byte a receiver checks).
bool tcs_read_reply(const uint8_t* bytes, size_t len, uint8_t expected, tcs_msg_header* out);
// A request of `type` with `payload_len` payload bytes into `out`; the
// bytes written, 0 when they do not fit `cap`.
size_t tcs_build_request(uint8_t type, const void* payload, size_t payload_len, uint8_t* out,
                         size_t cap);
