// Which dimension of a tensor an axis tiling cuts: dimension k from the start,
// dimension rank - k from the end (k = 1 is the last), or no single dimension
// (`Linear`, legal only as the one axis tiling of a tiling: the elements in
// row-major order are dealt out to the tiles in blocks). Ordered by variant,
// then by the number.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <variant>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::layout {

class Hasher;

struct TensorAxis {
  struct FromStart {
    std::uint16_t index;
    friend auto operator<=>(const FromStart&, const FromStart&) = default;
  };
  struct FromEnd {
    std::uint16_t index;
    friend auto operator<=>(const FromEnd&, const FromEnd&) = default;
  };
  struct Linear {
    friend auto operator<=>(const Linear&, const Linear&) = default;
  };

  std::variant<FromStart, FromEnd, Linear> value;

  friend auto operator<=>(const TensorAxis&, const TensorAxis&) = default;
};

// Dimension rank - k (k = 1 is the last): the axis most layouts are written in.
TensorAxis from_end(std::uint16_t k);

// `FromStart(3)`, `FromEnd(1)`, `Linear`: users see it inside layout errors.
void write_debug(zur_common::DebugWriter& w, const TensorAxis::FromStart& axis);
void write_debug(zur_common::DebugWriter& w, const TensorAxis::FromEnd& axis);
void write_debug(zur_common::DebugWriter& w, const TensorAxis::Linear& axis);
void write_debug(zur_common::DebugWriter& w, const TensorAxis& axis);
void hash_append(Hasher& h, const TensorAxis& axis);

}  // namespace zur_codegen::mid::layout

template <>
struct std::hash<zur_codegen::mid::layout::TensorAxis> {
  std::size_t operator()(const zur_codegen::mid::layout::TensorAxis& axis) const noexcept;
};
