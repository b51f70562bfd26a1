// The precision a matrix product or an attention accumulates in, independent
// of the precision of its operands.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::layout {
class Hasher;
}

namespace zur_codegen::mid::op {

enum class AccumulationPrecision : std::uint8_t { F16, F32 };

// `F16`, `F32`.
void write_debug(zur_common::DebugWriter& w, AccumulationPrecision precision);
void hash_append(layout::Hasher& h, AccumulationPrecision precision);

}  // namespace zur_codegen::mid::op
