// A tensor's shape and format: the full type of a value in the compiler.
#pragma once

#include <functional>
#include <optional>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::layout {

class Hasher;

struct TensorType {
  graph::TensorShape shape;
  TensorFormat format;

  // The layout the FP8 (F8F143) copy of this tensor takes: this tensor's own
  // layout when its shards already consist of whole FP8 panels, a copy whose
  // last-dimension shard padding grows to 32 when only that is missing, or
  // none. The precision is not examined.
  std::optional<Layout> fp8_cast_layout() const;

  // The layout in which a producer should write this tensor so that its FP8
  // copy suits a consumer taking it in `target`: a row-major layout becomes
  // AMP left for a non-row-major target; otherwise the cast layout is kept
  // when its order matches the target's or shares its panel orientation.
  std::optional<Layout> fp8_producer_layout(const TensorFormat& target) const;

  friend bool operator==(const TensorType&, const TensorType&) = default;
};

void write_debug(zur_common::DebugWriter& w, const TensorType& type);
void hash_append(Hasher& h, const graph::TensorShape& shape);
void hash_append(Hasher& h, const TensorType& type);

}  // namespace zur_codegen::mid::layout

template <>
struct std::hash<zur_codegen::mid::layout::TensorType> {
  std::size_t operator()(const zur_codegen::mid::layout::TensorType& type) const noexcept;
};
