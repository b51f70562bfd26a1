// The bytes of a view in the view's logical element order (axis 0 outermost,
// the last axis innermost), each maximal run of touching bytes as one span.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/storage/byte_span.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-codegen/storage/storage_error.hpp"

namespace zur_codegen::storage {

// Errors are those of the semantic byte traversal of the view.
std::expected<std::vector<ByteSpan>, StorageError> logical_byte_spans(const ShardStorage& shard,
                                                                      std::span<const mid::layout::ShardExtent> view);

}  // namespace zur_codegen::storage
