// Shared pieces of the storage and traversal tests: formats built from a
// precision and an element order, extent lists, span collection, and the
// element placement of every element order written out as closed formulas,
// independent of the digit machinery they check.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/storage/byte_span.hpp"
#include "zur-codegen/storage/storage_error.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::storage {
inline void PrintTo(const ByteSpan& span, std::ostream* os) { *os << zur_common::debug_string(span); }
inline void PrintTo(const StorageError& error, std::ostream* os) { *os << zur_common::debug_string(error); }
}  // namespace zur_codegen::storage

namespace storage_test {

using namespace zur_codegen::mid::layout;
using zur_codegen::storage::ByteSpan;
using Extents = std::vector<ShardExtent>;

Precision f8(std::int8_t scale = 0);
Precision f16();
Precision f32();

ElementOrder row_major();
ElementOrder amp(AmpOrder role);
ElementOrder block_major(std::uint16_t row_block, std::uint16_t column_block);
ElementOrder transposed_block_major(std::uint16_t row_block, std::uint16_t column_block);

// A format whose tiling plays no part in storage geometry.
TensorFormat format(Precision precision, ElementOrder order);

// Extents [start, end) per axis, no padding.
Extents box(std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges);

// Drains anything with `std::optional<ByteSpan> next()`.
template <class It>
std::vector<ByteSpan> collect(It it) {
  std::vector<ByteSpan> out;
  while (auto span = it.next()) out.push_back(*span);
  return out;
}

// Byte offsets, in order, as spans with touching neighbours joined.
std::vector<ByteSpan> merge_bytes(const std::vector<std::uint32_t>& bytes);

bool is_transposed(const ElementOrder& order);

// Position inside a group of 16 output columns stored as 0, 1, 8, 9, 2, 3, ...
std::uint64_t output_slot(std::uint64_t column);

// The element index in storage of the element at `x` (relative to the shard
// start) of a shard with physical sizes `d`.
std::uint64_t element_position(const ElementOrder& order, std::uint32_t g, const std::vector<std::uint32_t>& d,
                               const std::vector<std::uint32_t>& x);

}  // namespace storage_test
