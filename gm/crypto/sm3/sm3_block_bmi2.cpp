// The SM3 compression function built with BMI2 (see sm3_rounds.h); called only
// where the processor has it.
#include "sm3/sm3_local.h"
#include "sm3/sm3_rounds.h"

namespace gm {

void sm3_compress_bmi2(sm3_state* s, const uint8_t* data, size_t blocks) {
    sm3_blocks(s, data, blocks);
}

}  // namespace gm
