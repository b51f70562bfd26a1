// A tensor's shape and format: the full type of a value in the compiler.
#pragma once

#include <functional>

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
