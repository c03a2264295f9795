// The fixed-base comb for [k]G: rows[i][j] = (j + 1) * 2^(6i) * G, affine, in
// Montgomery coordinates. Constant data, written by gen_comb_table.py, so that
// no process spends its first signature building it.
#pragma once

#include "sm2/sm2_point.h"

namespace gm::sm2 {

inline constexpr int kCombBits = 6;
inline constexpr int kCombWindows = 43;  // 6 * 43 = 258 bits: room for the last Booth carry
inline constexpr int kCombEntries = 1 << (kCombBits - 1);

struct comb_table {
    affine_point rows[kCombWindows][kCombEntries];
};

extern const comb_table kBaseComb;

}  // namespace gm::sm2
