// Deletes the padding clears of shards that only GELU kernels and F16-to-FP8
// casts read: those kernels never read the padding of such operands (whole
// F16 row-major shards with rows of a multiple of four elements), so zeroing
// it is wasted work. Any other use of a shard, including an exchange or copy
// that sends it and a repeat that binds it, keeps its clears.
#pragma once

#include "zur-codegen/low/low_program.hpp"

namespace zur_codegen::low::initialization {

// Changes only the tiles' work lists and the repeat runs' bodies; logs the
// number of deleted clears ("removed") at info level.
void omit_unread_fp8_input_padding(LowProgram& program);

}  // namespace zur_codegen::low::initialization
