#include "quorvel/diagnostic/shard_elements.hpp"

#include <algorithm>

#include "zur-codegen/low/expand/copies/logical_view_byte_spans.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"

namespace quorvel::diagnostic {

std::expected<std::vector<ShardElement>, zur_common::Error> shard_elements(const DiagnosticTensor& tensor,
                                                                           const DiagnosticShard& shard) {
  namespace low = zur_codegen::low;
  const low::graph::BlockValue value{shard.tensor_type, shard.extents, shard.definition, shard.id, shard.tile};
  // The whole shard without its padding: the spans then hold exactly the
  // logical elements, in the view's logical order (last axis fastest). That
  // order is what lets the k-th element offset stand for the k-th element;
  // the byte order of AMP and block-major shards is a different one.
  low::graph::ShardView whole{shard.id, shard.extents};
  for (auto& extent : whole.extents) extent.physical_end = extent.logical_end;
  auto spans = low::expand::copies::logical_view_byte_spans(value, whole);
  if (!spans) return std::unexpected(zur_common::chain_of(spans.error()));

  const std::size_t axes = std::min(tensor.shape.size(), shard.extents.size());
  std::vector<std::uint32_t> sizes(axes);
  std::vector<std::uint64_t> strides(axes, 1);
  for (std::size_t a = 0; a < axes; ++a) sizes[a] = shard.extents[a].logical_end - shard.extents[a].start;
  for (std::size_t a = axes; a-- > 1;) strides[a - 1] = strides[a] * tensor.shape[a];

  const std::uint32_t width = tensor.precision.element_size();
  std::uint64_t total = 0;
  for (const auto& span : *spans) total += span.length / width;
  std::vector<ShardElement> elements;
  elements.reserve(total);
  std::uint64_t k = 0;
  for (const auto& span : *spans) {
    for (std::uint64_t offset = span.offset; offset < std::uint64_t{span.offset} + span.length; offset += width, ++k) {
      std::uint64_t rest = k;
      std::uint64_t index = 0;
      for (std::size_t a = axes; a-- > 0;) {
        const std::uint64_t coordinate = shard.extents[a].start + rest % sizes[a];
        rest /= sizes[a];
        index += coordinate * strides[a];
      }
      elements.push_back({index, static_cast<std::uint32_t>(offset)});
    }
  }
  std::sort(elements.begin(), elements.end(),
            [](const ShardElement& a, const ShardElement& b) { return a.offset < b.offset; });
  return elements;
}

}  // namespace quorvel::diagnostic
