/*
 * Prints and hashes a shard extent field by field, and the std::hash specialization lets extents
 * serve as keys in unordered containers.
 */
#include "zur-codegen/mid/layout/shard_extent.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {

void write_debug(zur_common::DebugWriter& w, const ShardExtent& extent) {
  w.record("ShardExtent")
      .field("axis", extent.axis)
      .field("start", extent.start)
      .field("logical_end", extent.logical_end)
      .field("physical_end", extent.physical_end)
      .finish();
}

// Covers the same four fields that the comparison uses, so equal extents hash equally.
void hash_append(Hasher& h, const ShardExtent& extent) {
  h.word(extent.axis);
  h.word(extent.start);
  h.word(extent.logical_end);
  h.word(extent.physical_end);
}

}  // namespace zur_codegen::mid::layout

std::size_t std::hash<zur_codegen::mid::layout::ShardExtent>::operator()(
    const zur_codegen::mid::layout::ShardExtent& extent) const noexcept {
  return zur_codegen::mid::layout::hash_of(extent);
}
