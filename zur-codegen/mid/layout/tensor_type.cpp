/*
 * Prints and hashes a tensor type, shape before format, and supplies the hash for shapes as well.
 */
#include "zur-codegen/mid/layout/tensor_type.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {

void write_debug(zur_common::DebugWriter& w, const TensorType& type) {
  w.record("TensorType").field("shape", type.shape).field("format", type.format).finish();
}

void hash_append(Hasher& h, const graph::TensorShape& shape) {
  // Hashing the rank first marks where the dimensions end, so they cannot run into the format
  // words that follow.
  h.word(shape.dims.size());
  for (std::uint32_t d : shape.dims) h.word(d);
}

void hash_append(Hasher& h, const TensorType& type) {
  hash_append(h, type.shape);
  hash_append(h, type.format);
}

}  // namespace zur_codegen::mid::layout

std::size_t std::hash<zur_codegen::mid::layout::TensorType>::operator()(
    const zur_codegen::mid::layout::TensorType& type) const noexcept {
  return zur_codegen::mid::layout::hash_of(type);
}
