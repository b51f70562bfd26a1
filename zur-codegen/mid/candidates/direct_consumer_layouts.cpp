/*
 * Works out how many parts each attention head can spread over its share of the tiles, then
 * collects the layout for every input position in which an attention reads the value. Query, key
 * and value positions each get their own element order, and equal layouts are listed once.
 */
#include "zur-codegen/mid/candidates/direct_consumer_layouts.hpp"

#include <algorithm>
#include <variant>

#include "zur-common/checked.hpp"

namespace zur_codegen::mid::candidates {

std::vector<layout::Layout> direct_consumer_layouts(std::span<const graph::Operation> operations, graph::ValueId value,
                                                    const graph::TensorShape& shape, std::uint16_t tile_count) {
  using layout::ElementOrder;
  std::vector<layout::Layout> layouts;
  if (shape.rank() < 2 || shape.dims[0] < 1 || shape.dims[0] > 65535) return layouts;
  const auto heads = static_cast<std::uint16_t>(shape.dims[0]);
  const std::uint32_t rows = shape.dims[1];
  // With 1472 tiles, 12 heads and 128 rows, each head has 122 tiles, giving 2 key partitions of 64
  // rows and 122 row partitions. More heads than tiles give 0, and then no layout is added.
  const std::uint32_t per_head = tile_count / heads;
  const auto key_partitions =
      static_cast<std::uint16_t>(std::min<std::uint32_t>({per_head, zur_common::div_ceil(rows, 64u), 65535u}));
  const auto row_partitions = static_cast<std::uint16_t>(std::min<std::uint32_t>({per_head, rows, 65535u}));

  const auto add = [&](layout::Layout l) {
    if (std::find(layouts.begin(), layouts.end(), l) == layouts.end()) layouts.push_back(std::move(l));
  };
  for (const auto& operation : operations) {
    if (!std::holds_alternative<graph::AttentionOptions>(operation.kind.value)) continue;
    for (std::size_t position = 0; position < operation.inputs.size(); ++position) {
      // The search goes on after a hit, because one value may be read in several positions.
      if (operation.inputs[position] != value) continue;
      if (position == 0 && row_partitions > 0) {
        auto query = layout::Layout::attention_output(heads, row_partitions);
        query.order = ElementOrder{ElementOrder::Amp{layout::AmpOrder::Left}};
        add(std::move(query));
      } else if (position == 1 && key_partitions > 0) {
        add(layout::Layout::attention_key(heads, key_partitions));
      } else if (position == 2 && key_partitions > 0) {
        // Values share the key's tiling and differ only in their 64 by 16 block order.
        auto values = layout::Layout::attention_key(heads, key_partitions);
        values.order = ElementOrder{ElementOrder::BlockMajor{
            layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{.row_block = 64, .column_block = 16}}}};
        add(std::move(values));
      }
    }
  }
  return layouts;
}

}  // namespace zur_codegen::mid::candidates
