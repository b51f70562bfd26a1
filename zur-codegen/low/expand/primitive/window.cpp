/*
 * Translates the ranges of an operand window one for one into view ranges, keeping axis, start and
 * end, and hands them to buffers::narrow_view, whose result or error is returned unchanged.
 */
#include "zur-codegen/low/expand/primitive/window.hpp"

#include <vector>

#include "zur-codegen/low/expand/buffers/shard_views.hpp"

namespace zur_codegen::low::expand::primitive {

std::expected<graph::ShardView, ExpansionError> window(const TileGraphBuilder& builder, graph::BlockValueId shard,
                                                       const mid::primitive::OperandWindow& window) {
  std::vector<buffers::ViewRange> ranges;
  ranges.reserve(window.ranges.size());
  for (const mid::primitive::WindowRange& range : window.ranges) {
    ranges.push_back(buffers::ViewRange{range.axis, range.start, range.end});
  }
  return buffers::narrow_view(builder, shard, ranges);
}

}  // namespace zur_codegen::low::expand::primitive
