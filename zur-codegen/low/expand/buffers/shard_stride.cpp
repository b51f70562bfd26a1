/*
 * Works out a shard's size in 64 bits: element size times the physical length of each axis, plus
 * the extra bytes, rounded up. Overflow at one of these steps ends in an empty optional, which the
 * public function turns into its single error after the final narrowing to 32 bits.
 */
#include "zur-codegen/low/expand/buffers/shard_stride.hpp"

#include <optional>

#include "zur-codegen/low/expand/buffers/shard_at.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::low::expand::buffers {
namespace {

std::optional<std::uint64_t> stride_of(const graph::BlockValue& value, std::uint32_t alignment,
                                       std::uint32_t extra_bytes) {
  using zur_common::checked_add;
  using zur_common::checked_mul;
  std::optional<std::uint64_t> bytes = value.tensor_type.format.precision.element_size();
  for (const mid::layout::ShardExtent& extent : value.extents) {
    // A view never ends before it starts; guard the subtraction all the same.
    if (!bytes || extent.physical_end < extent.start) return std::nullopt;
    bytes = checked_mul(*bytes, std::uint64_t{extent.physical_length()});
  }
  // The loop tests the product only at the start of the next round, so the last multiplication is
  // tested here.
  if (!bytes) return std::nullopt;
  const std::optional<std::uint64_t> total = checked_add(*bytes, std::uint64_t{extra_bytes});
  if (!total) return std::nullopt;
  const std::uint64_t unit = alignment == 0 ? 1 : alignment;
  const std::uint64_t remainder = *total % unit;
  // With alignment 8, a total of 100 leaves remainder 4 and becomes 104, while 96 is returned
  // unchanged. Rounding up can itself overflow, hence the checked add.
  return remainder == 0 ? total : checked_add(*total, unit - remainder);
}

}  // namespace

std::expected<std::uint32_t, ExpansionError> shard_stride(const TileGraphBuilder& builder, graph::BlockValueId shard,
                                                          std::uint32_t alignment, std::uint32_t extra_bytes) {
  const std::optional<std::uint64_t> stride = stride_of(shard_at(builder, shard), alignment, extra_bytes);
  const std::optional<std::uint32_t> narrow = stride ? zur_common::checked_cast<std::uint32_t>(*stride) : std::nullopt;
  if (!narrow) return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  return *narrow;
}

}  // namespace zur_codegen::low::expand::buffers
