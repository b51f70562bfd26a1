// The one error of the kernels' pure numeric functions: the sizes a kernel
// was handed do not fit the storage order or the spans it was given. The
// kernel dispatch turns it into a tile fault; it has no underlying cause.
#pragma once

#include <optional>
#include <string>

#include "zur-common/error.hpp"

namespace zur_sim::device::natives::kernels {

struct ShapeError {
  enum class Kind {
    // The matrix sizes are not whole blocks of the storage order.
    BlockShape,
    // A size or position of the matrix does not fit 32 bits.
    Overflow,
    // A matrix with no rows or no columns.
    EmptyMatrix,
    // A span is shorter than the shape it is read or written as.
    SpanSize,
    // A scalar parameter the kernel cannot work with (a zero count, a width
    // that is not a whole group).
    Parameter,
  };

  Kind kind = Kind::BlockShape;

  static ShapeError block_shape() { return {Kind::BlockShape}; }
  static ShapeError overflow() { return {Kind::Overflow}; }
  static ShapeError empty_matrix() { return {Kind::EmptyMatrix}; }
  static ShapeError span_size() { return {Kind::SpanSize}; }
  static ShapeError parameter() { return {Kind::Parameter}; }

  // The fixed lower-case text of the kind.
  std::string message() const;
  std::optional<zur_common::Error> source() const { return std::nullopt; }

  friend bool operator==(const ShapeError&, const ShapeError&) = default;
};

}  // namespace zur_sim::device::natives::kernels
