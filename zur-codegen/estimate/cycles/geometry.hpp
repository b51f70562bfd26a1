// The operand shape a kernel, cast or packing formula reads: a whole tensor
// (its shape's dimensions) or one tile's shard or view (the physical widths of
// its extents, padding included), with the format either way. A geometry
// borrows what it describes; it must not outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"

namespace zur_codegen::estimate::cycles {

struct Geometry {
  struct Tensor {
    const zur_codegen::mid::layout::TensorType* tensor;
  };
  struct Shard {
    const zur_codegen::mid::layout::TensorFormat* format;
    std::span<const zur_codegen::mid::layout::ShardExtent> extents;
  };

  std::variant<Tensor, Shard> value;

  static Geometry of_tensor(const zur_codegen::mid::layout::TensorType& tensor) { return Geometry{Tensor{&tensor}}; }
  static Geometry of_shard(const zur_codegen::mid::layout::TensorFormat& format,
                           std::span<const zur_codegen::mid::layout::ShardExtent> extents) {
    return Geometry{Shard{&format, extents}};
  }

  const zur_codegen::mid::layout::TensorFormat& format() const;
  const zur_codegen::mid::layout::Precision& precision() const { return format().precision; }
  const zur_codegen::mid::layout::Layout& layout() const { return format().layout; }

  std::size_t rank() const;
  // Dimension i; i must be below the rank.
  std::uint64_t dimension(std::size_t i) const;
  // The k-th dimension from the last (k = 0 is the last); none below rank k + 1.
  std::optional<std::uint64_t> trailing_dimension(std::size_t k) const;
  // The saturating product of all dimensions; 1 without dimensions.
  std::uint64_t elements() const;
  // The saturating product of at most `count` dimensions from `first`; 1 for an empty range.
  std::uint64_t widths(std::size_t first, std::size_t count) const;
};

}  // namespace zur_codegen::estimate::cycles
