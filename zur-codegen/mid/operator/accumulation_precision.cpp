/*
 * Prints an accumulation precision by name and feeds it to a hasher as its enumerator value, 0 for
 * F16 and 1 for F32.
 */
#include "zur-codegen/mid/operator/accumulation_precision.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::op {

void write_debug(zur_common::DebugWriter& w, AccumulationPrecision precision) {
  w.unit(precision == AccumulationPrecision::F16 ? "F16" : "F32");
}

void hash_append(layout::Hasher& h, AccumulationPrecision precision) { h.word(static_cast<std::uint8_t>(precision)); }

}  // namespace zur_codegen::mid::op
