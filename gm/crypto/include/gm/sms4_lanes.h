// SM4-CBC encryption of several independent chains at once: each CBC chain is
// serial, but separate records' chains are not, so one block of each lane goes
// through the rounds together. The S-box runs on AES-NI (SM4's field mapped
// onto AES's by affine transforms) with AVX2 for the rest: no table is indexed
// by key or data. Only for processors with both (sms4_lanes_available).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gm/sms4.h"

namespace gm {

// Most lanes one call takes: two groups of eight, whose rounds interleave.
constexpr size_t SMS4_MAX_LANES = 16;

// Whether this processor has AES-NI and AVX2.
bool sms4_lanes_available();

// The encryption schedule (rk0..rk31, as sms4_set_encrypt_key gives) computed
// with the same S-box: the key never indexes a table. Needs the lanes' CPU.
void sms4_lanes_set_key(uint32_t rk[SMS4_NUM_ROUNDS], const unsigned char key[SMS4_KEY_LENGTH]);

// Encrypts `blocks` blocks of each of `lanes` (1..SMS4_MAX_LANES) buffers in
// place in CBC mode; iv[i] is lane i's chaining value, updated to its last
// ciphertext block so a chain can continue in a later call.
void sms4_cbc_encrypt_lanes(const uint32_t rk[SMS4_NUM_ROUNDS], unsigned char* const data[],
                            unsigned char (*iv)[SMS4_BLOCK_SIZE], size_t lanes, size_t blocks);

}  // namespace gm
