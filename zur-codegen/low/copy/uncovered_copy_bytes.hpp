// The bytes of a destination shard that a set of copy mappings leaves
// unwritten, as the ranges a conversion must zero. Ranges are widened to
// 8-byte boundaries (clipped at the shard's end), so they may also cover
// bytes a mapping writes; clears therefore run before the copies.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/low/copy/copy_mapping.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/storage/storage_error.hpp"

namespace zur_codegen::low::copy {

// (byte offset, byte length) ranges, ascending and non-overlapping. With
// `covers_padding` false a mapping writes only its view's logical elements,
// so padding stays unwritten. Fails with Overflow when the destination holds
// 2^32 bytes or more, or a gap ends too close to 2^32 to be widened, with
// InvalidView when a mapping writes outside the destination, and with the
// traversal errors of the destination's element order.
std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, storage::StorageError> uncovered_copy_bytes(
    const mid::layout::TensorFormat& format, std::span<const mid::layout::ShardExtent> extents,
    std::span<const CopyMapping> mappings, bool covers_padding);

}  // namespace zur_codegen::low::copy
