// SM3 (GB/T 32905) of our own: the block function with its raw state, and a
// streaming digest on top. The record MAC needs the state between blocks, and
// the SM2 operations hash short inputs where a digest object would cost more
// than the hashing.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace gm {

inline constexpr size_t SM3_BLOCK_LEN = 64;
inline constexpr size_t SM3_DIGEST_LEN = 32;

struct sm3_state {
    uint32_t h[8];
};

// The standard initial value.
void sm3_state_init(sm3_state* s);
// Compresses `blocks` whole blocks of `data` into the state.
void sm3_compress(sm3_state* s, const uint8_t* data, size_t blocks);
// The state as 32 bytes big-endian (the digest, once the padding went in).
void sm3_state_bytes(const sm3_state& s, uint8_t out[SM3_DIGEST_LEN]);

struct sm3_ctx {
    sm3_state st;
    uint8_t buf[SM3_BLOCK_LEN];
    size_t buf_len;
    uint64_t total;  // bytes fed, those already compressed into `st` included
};
void sm3_init(sm3_ctx* c);
void sm3_update(sm3_ctx* c, const void* data, size_t len);
// Writes the digest and clears the buffered input.
void sm3_final(sm3_ctx* c, uint8_t out[SM3_DIGEST_LEN]);

// One-shot.
void sm3_digest(const void* data, size_t len, uint8_t out[SM3_DIGEST_LEN]);

}  // namespace gm
