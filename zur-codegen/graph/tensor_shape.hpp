// The dimensions of a value, outermost first; rank 0 is allowed. Shapes
// compare and hash by their dimension lists (they are parts of memo keys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::graph {

struct TensorShape {
  std::vector<std::uint32_t> dims;

  TensorShape() = default;
  explicit TensorShape(std::vector<std::uint32_t> dimensions) : dims(std::move(dimensions)) {}
  TensorShape(std::initializer_list<std::uint32_t> dimensions) : dims(dimensions) {}

  std::size_t rank() const { return dims.size(); }
  // The product of all dimensions; 1 for rank 0.
  std::uint64_t elements() const;

  friend bool operator==(const TensorShape&, const TensorShape&) = default;
};

// Prints as the bracketed dimension list, `[1, 64]`.
void write_debug(zur_common::DebugWriter& w, const TensorShape& shape);

}  // namespace zur_codegen::graph

template <>
struct std::hash<zur_codegen::graph::TensorShape> {
  std::size_t operator()(const zur_codegen::graph::TensorShape& shape) const noexcept;
};
