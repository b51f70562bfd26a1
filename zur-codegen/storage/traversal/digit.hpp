// The storage order of a shard as a mixed-radix number: a list of digits,
// outermost first, each indexing one tensor axis in steps of `step` index
// units and advancing `stride` bytes per increment. The element with digit
// values v_k lies at byte Σ v_k·stride_k and has, on axis a, the index
// Σ over the digits of axis a of v_k·step_k (relative to the shard's start,
// padding included). This is the one place each element order's byte
// placement is spelled out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-codegen/storage/storage_error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::storage::traversal {

struct Digit {
  // Position, in the shard's extent list, of the axis this digit indexes.
  std::size_t axis = 0;
  std::uint32_t step = 0;
  std::uint32_t count = 0;
  std::uint32_t stride = 0;

  friend bool operator==(const Digit&, const Digit&) = default;
};

// A digit with its position in the shard's full digit list.
struct PlacedDigit {
  std::size_t position = 0;
  Digit digit;
};

// The shard's digits, outermost first. Errors: MatrixRank for a matrix order
// on fewer than two axes, BlockMajorBlock / AmpBlock / InvalidView when the
// matrix extents do not fit the order's blocks, Overflow when the byte size
// reaches 2^32.
std::expected<std::vector<Digit>, StorageError> digits(const ShardStorage& shard);

// For each of `axes` axes, its digits in list order, stably sorted by step
// descending (the order in which an axis index is split).
std::vector<std::vector<PlacedDigit>> axis_digits(std::span<const Digit> digits, std::size_t axes);

// `Digit { axis: 1, step: 16, count: 2, stride: 1024 }`.
void write_debug(zur_common::DebugWriter& w, const Digit& digit);

}  // namespace zur_codegen::storage::traversal
