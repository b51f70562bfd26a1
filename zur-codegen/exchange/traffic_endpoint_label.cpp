/*
 * Joins the debug forms of the value's shape and format with two lists of lengths, one from the
 * value's own extents and one from the extents passed in as the view.
 */
#include "zur-codegen/exchange/traffic_endpoint_label.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "zur-codegen/exchange/tensor_shape_label.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::exchange {
namespace {

// Drops the positions and keeps the lengths, so views covering 0 to 16 and 16 to 32 both read 16.
std::vector<std::uint32_t> physical_extent_lengths(std::span<const mid::layout::ShardExtent> extents) {
  std::vector<std::uint32_t> lengths;
  lengths.reserve(extents.size());
  for (const mid::layout::ShardExtent& extent : extents) lengths.push_back(extent.physical_length());
  return lengths;
}

}  // namespace

std::string traffic_endpoint_label(const low::graph::BlockValue& value,
                                   std::span<const mid::layout::ShardExtent> extents) {
  using zur_common::dbg;
  return fmt::format("{} {}; shard={}; view={}", dbg(TensorShapeLabel{value.tensor_type.shape}),
                     dbg(value.tensor_type.format), dbg(physical_extent_lengths(value.extents)),
                     dbg(physical_extent_lengths(extents)));
}

}  // namespace zur_codegen::exchange
