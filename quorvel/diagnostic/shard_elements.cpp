#include "quorvel/diagnostic/shard_elements.hpp"

#include <algorithm>

#include "zur-codegen/low/expand/copies/logical_view_byte_spans.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"

namespace quorvel::diagnostic {
namespace {

// Orders elements by offset. Element offsets are distinct multiples of the
// element width below the storage end, so each has its own slot and one pass
// places them; anything else is sorted.
std::vector<ShardElement> by_offset(std::vector<ShardElement> elements, std::uint32_t width, std::uint64_t end) {
  const std::uint64_t slots = end / width + 1;
  if (slots > 4 * elements.size() + 64) {
    std::ranges::sort(elements, {}, &ShardElement::offset);
    return elements;
  }
  constexpr std::uint64_t kEmpty = UINT64_MAX;
  std::vector<std::uint64_t> index_at(slots, kEmpty);
  for (const ShardElement& e : elements) {
    if (e.offset % width != 0 || index_at[e.offset / width] != kEmpty) {
      std::ranges::sort(elements, {}, &ShardElement::offset);
      return elements;
    }
    index_at[e.offset / width] = e.index;
  }
  std::vector<ShardElement> ordered;
  ordered.reserve(elements.size());
  for (std::uint64_t slot = 0; slot < slots; ++slot) {
    if (index_at[slot] != kEmpty) ordered.push_back({index_at[slot], static_cast<std::uint32_t>(slot * width)});
  }
  return ordered;
}

}  // namespace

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
  std::uint64_t end = 0;
  for (const auto& span : *spans) {
    total += span.length / width;
    end = std::max(end, std::uint64_t{span.offset} + span.length);
  }
  std::vector<ShardElement> elements;
  elements.reserve(total);
  // The k-th element's coordinates, counted like an odometer over the extent
  // sizes (last axis fastest), and its row-major index.
  std::vector<std::uint32_t> counter(axes, 0);
  std::uint64_t index = 0;
  for (std::size_t a = 0; a < axes; ++a) index += std::uint64_t{shard.extents[a].start} * strides[a];
  for (const auto& span : *spans) {
    for (std::uint64_t offset = span.offset; offset < std::uint64_t{span.offset} + span.length; offset += width) {
      elements.push_back({index, static_cast<std::uint32_t>(offset)});
      for (std::size_t a = axes; a-- > 0;) {
        index += strides[a];
        if (++counter[a] < sizes[a]) break;
        index -= std::uint64_t{sizes[a]} * strides[a];
        counter[a] = 0;
      }
    }
  }
  return by_offset(std::move(elements), width, end);
}

}  // namespace quorvel::diagnostic
