// SM3 compression of eight independent messages at once, one 32-bit word of
// each lane in every AVX2 register: for MACs of several records together.
// Only for processors with AVX2 (sm3_lanes_available).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gm/sm3.h"

namespace gm {

inline constexpr size_t SM3_LANES = 8;

bool sm3_lanes_available();

// Eight states side by side: word j of lane l at word[j][l].
struct sm3_lanes_state {
    alignas(32) uint32_t word[8][SM3_LANES];
};
void sm3_lanes_set(sm3_lanes_state* s, size_t lane, const sm3_state& from);
sm3_state sm3_lanes_get(const sm3_lanes_state& s, size_t lane);

// One block into each lane's state; block[l] points at lane l's 64 bytes.
void sm3_lanes_compress(sm3_lanes_state* s, const uint8_t* const block[SM3_LANES]);

}  // namespace gm
