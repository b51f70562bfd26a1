// The element type of a tensor. An F8F143 element holds the F143 code of the
// stored value times 2^-scale_exponent; two F8F143 precisions are equal only
// with equal scale exponents. Precisions order by variant (F8F143 < F16 <
// F32), two F8F143 precisions by their signed scale exponent.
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

struct Precision {
  struct F8F143 {
    std::int8_t scale_exponent;
    friend bool operator==(const F8F143&, const F8F143&) = default;
    friend auto operator<=>(const F8F143&, const F8F143&) = default;
  };
  struct F16 {
    friend bool operator==(const F16&, const F16&) = default;
    friend auto operator<=>(const F16&, const F16&) = default;
  };
  struct F32 {
    friend bool operator==(const F32&, const F32&) = default;
    friend auto operator<=>(const F32&, const F32&) = default;
  };

  std::variant<F8F143, F16, F32> value;

  // 1, 2 or 4 bytes: the size used wherever bytes are computed from element counts.
  std::uint32_t element_size() const;

  friend bool operator==(const Precision&, const Precision&) = default;
  friend auto operator<=>(const Precision&, const Precision&) = default;
};

// `F8F143 { scale_exponent: -2 }`, `F16`, `F32`.
void write_debug(zur_common::DebugWriter& w, const Precision::F8F143& precision);
void write_debug(zur_common::DebugWriter& w, const Precision::F16& precision);
void write_debug(zur_common::DebugWriter& w, const Precision::F32& precision);
void write_debug(zur_common::DebugWriter& w, const Precision& precision);
void hash_append(Hasher& h, const Precision& precision);

}  // namespace zur_codegen::mid::layout

template <>
struct std::hash<zur_codegen::mid::layout::Precision> {
  std::size_t operator()(const zur_codegen::mid::layout::Precision& precision) const noexcept;
};
