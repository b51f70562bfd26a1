// One tile's shard as the storage functions see it: its format and one extent
// per tensor axis. A shard stores, per axis, the elements from `start` up to
// `physical_end` (those past `logical_end` are padding); views are sub-boxes of
// it given as extents in the same tensor coordinates.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/storage/storage_error.hpp"

namespace zur_codegen::storage {

// Borrowed for the length of a call; never stored. Only the precision, the
// element order and (for the log event of a bad view) the layout are read.
struct ShardStorage {
  const mid::layout::TensorFormat& format;
  // In axis order; the last two are the matrix rows and columns where the
  // element order needs a matrix.
  std::span<const mid::layout::ShardExtent> extents;
};

// Elements per 32 bytes, the group length of the tile's matrix unit: 32 for
// F8F143, 16 for F16, 8 for F32.
std::uint32_t amp_group_length(const mid::layout::Precision& precision);

// The shard's storage size in bytes, padding included: the product of the
// physical lengths times the element size (the element size for no extents).
// Overflow when it reaches 2^32 or when an extent ends before it starts.
std::expected<std::uint32_t, StorageError> storage_bytes(const ShardStorage& shard);

// Whether `view` lies inside the shard: as many extents, the same axes, and
// per axis shard start <= start <= logical_end <= physical_end <= shard
// physical_end (the view may pass the shard's logical end). A failure is
// logged at error level and returned as InvalidView.
std::expected<void, StorageError> validate_view(const ShardStorage& shard,
                                                std::span<const mid::layout::ShardExtent> view);

}  // namespace zur_codegen::storage
