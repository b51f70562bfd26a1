// Builds the byte traversal of a view of a shard in semantic order (the
// view's elements in logical row-major order, axis 0 outermost, so two
// semantic traversals walked in lockstep pair equal coordinates) or in
// physical order (ascending storage addresses, one root per box of whole
// digit ranges). The view's padding up to its physical end is included.
#pragma once

#include <expected>
#include <span>

#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-codegen/storage/storage_error.hpp"
#include "zur-codegen/storage/traversal/byte_traversal.hpp"

namespace zur_codegen::storage::traversal {

// Errors: InvalidView when the view is not inside its shard, Overflow when
// the shard's byte size reaches 2^32, and the digit errors of the shard's
// element order (MatrixRank, BlockMajorBlock, AmpBlock, InvalidView).
std::expected<ByteTraversal, StorageError> byte_traversal(const ShardStorage& shard,
                                                          std::span<const mid::layout::ShardExtent> view,
                                                          bool physical);

}  // namespace zur_codegen::storage::traversal
