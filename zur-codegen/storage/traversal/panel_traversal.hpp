// Builds the byte traversal of a matrix view read panel by panel: row panels
// outermost, column panels next, each panel's bytes in storage order. The
// panel shape follows the precision and element order (16 x 16, or 16 x g /
// g x 16 along the order's long side), and the view must cover whole panels
// of a single matrix.
#pragma once

#include <expected>
#include <span>

#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-codegen/storage/storage_error.hpp"
#include "zur-codegen/storage/traversal/byte_traversal.hpp"

namespace zur_codegen::storage::traversal {

// Panel rows and columns for a shard's precision and element order.
struct PanelShape {
  std::uint32_t rows = 16;
  std::uint32_t columns = 16;
};
PanelShape panel_shape(const mid::layout::Precision& precision, const mid::layout::ElementOrder& order);

// Errors: InvalidView when the view is not inside its shard, has fewer than
// two extents or an empty one, is more than one index wide on a leading axis,
// does not start and end on panel boundaries, or splits a digit unevenly
// across panels; then Overflow and the digit errors as for byte_traversal.
std::expected<ByteTraversal, StorageError> panel_byte_traversal(const ShardStorage& shard,
                                                                std::span<const mid::layout::ShardExtent> view);

}  // namespace zur_codegen::storage::traversal
