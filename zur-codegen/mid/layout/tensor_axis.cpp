/*
 * Builds, prints and hashes the axis that a tiling cuts; printing and hashing both depend on which
 * variant alternative is held.
 */
#include "zur-codegen/mid/layout/tensor_axis.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {

// Counts from 1: in a tensor of rank 4, from_end(1) is dimension 3 and from_end(2) is dimension 2.
TensorAxis from_end(std::uint16_t k) { return TensorAxis{TensorAxis::FromEnd{k}}; }

void write_debug(zur_common::DebugWriter& w, const TensorAxis::FromStart& axis) {
  w.tuple("FromStart").item(axis.index).finish();
}
void write_debug(zur_common::DebugWriter& w, const TensorAxis::FromEnd& axis) {
  w.tuple("FromEnd").item(axis.index).finish();
}
void write_debug(zur_common::DebugWriter& w, const TensorAxis::Linear&) { w.unit("Linear"); }
void write_debug(zur_common::DebugWriter& w, const TensorAxis& axis) { w.value(axis.value); }

void hash_append(Hasher& h, const TensorAxis& axis) {
  // Without the variant index, FromStart(1) and FromEnd(1) would feed the same words; Linear adds
  // nothing beyond its index.
  h.word(axis.value.index());
  if (const auto* from_start = std::get_if<TensorAxis::FromStart>(&axis.value)) h.word(from_start->index);
  if (const auto* from_end = std::get_if<TensorAxis::FromEnd>(&axis.value)) h.word(from_end->index);
}

}  // namespace zur_codegen::mid::layout

std::size_t std::hash<zur_codegen::mid::layout::TensorAxis>::operator()(
    const zur_codegen::mid::layout::TensorAxis& axis) const noexcept {
  return zur_codegen::mid::layout::hash_of(axis);
}
