// The scalar shape of a flash-attention call: batch (the product of the
// leading dimensions), query and key rows, head and value widths, and the
// factor scaling the scores. Shapes are kept in ordered sets, so they have a
// total order: the five counts, then the scale's bit pattern (equality
// compares the same bits, so -0.0 and 0.0 differ and a NaN equals itself).
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <tuple>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::call {

struct AttentionKernelShape {
  std::uint32_t batch = 0;
  std::uint32_t query_rows = 0;
  std::uint32_t key_rows = 0;
  std::uint32_t head_dimension = 0;
  std::uint32_t value_dimension = 0;
  float scale = 0.0f;

  friend std::strong_ordering operator<=>(const AttentionKernelShape& a, const AttentionKernelShape& b);
  friend bool operator==(const AttentionKernelShape& a, const AttentionKernelShape& b);
};

namespace detail {
inline auto attention_shape_key(const AttentionKernelShape& s) {
  return std::tuple(s.batch, s.query_rows, s.key_rows, s.head_dimension, s.value_dimension,
                    std::bit_cast<std::uint32_t>(s.scale));
}
}  // namespace detail

inline std::strong_ordering operator<=>(const AttentionKernelShape& a, const AttentionKernelShape& b) {
  return detail::attention_shape_key(a) <=> detail::attention_shape_key(b);
}
inline bool operator==(const AttentionKernelShape& a, const AttentionKernelShape& b) {
  return detail::attention_shape_key(a) == detail::attention_shape_key(b);
}

// `AttentionKernelShape { batch: 2, query_rows: 128, key_rows: 256,
// head_dimension: 64, value_dimension: 80, scale: 0.125 }`.
void write_debug(zur_common::DebugWriter& w, const AttentionKernelShape& shape);

}  // namespace zur_codegen::low::call
