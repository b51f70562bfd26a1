// The extent of one tile's shard (or of a view) along one dimension, in the
// tensor's logical coordinates: [start, logical_end) are the elements held,
// [logical_end, physical_end) is padding. `physical_end` is a length measure
// (start + physical length) and may pass the next shard's start.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::layout {

class Hasher;

struct ShardExtent {
  std::uint16_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t logical_end = 0;
  std::uint32_t physical_end = 0;

  std::uint32_t physical_length() const { return physical_end - start; }

  // Orders by axis, start, logical end, physical end.
  friend auto operator<=>(const ShardExtent&, const ShardExtent&) = default;
};

void write_debug(zur_common::DebugWriter& w, const ShardExtent& extent);
void hash_append(Hasher& h, const ShardExtent& extent);

}  // namespace zur_codegen::mid::layout

template <>
struct std::hash<zur_codegen::mid::layout::ShardExtent> {
  std::size_t operator()(const zur_codegen::mid::layout::ShardExtent& extent) const noexcept;
};
