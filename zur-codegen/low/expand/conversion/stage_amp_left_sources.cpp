/*
 * Runs three passes. The first walks the pairs, pushes a staging shard when a left-order source is
 * first seen going to another tile, and collects the copies that fill it. The second moves those
 * copies into the builder's table and lists them in `operations`, and the third points the pairs
 * at the staging shards. The map from source index to staging shard links the first pass to the
 * last, and because pairs are rewritten last, an error return leaves them reading their original
 * shards.
 */
#include "zur-codegen/low/expand/conversion/stage_amp_left_sources.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <variant>

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/expand/buffers/shard_at.hpp"
#include "zur-codegen/low/expand/buffers/shard_views.hpp"
#include "zur-codegen/low/expand/copies/append_span_copies.hpp"

namespace zur_codegen::low::expand::conversion {
namespace {

namespace layout = mid::layout;

bool left_order(const graph::BlockValue& shard) {
  const auto* amp = std::get_if<layout::ElementOrder::Amp>(&shard.tensor_type.format.layout.order.value);
  return amp != nullptr && amp->order == layout::AmpOrder::Left;
}

graph::BlockValue row_major_staging_of(const graph::BlockValue& shard) {
  layout::TensorType type = shard.tensor_type;
  type.format.layout = layout::Layout{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                                      layout::TensorTiling{1, 1, {}}, layout::MemoryClass::Zur21Standard};
  return graph::BlockValue{std::move(type), shard.extents, {graph::ShardDefinition::Staging{}}, {}, shard.tile};
}

}  // namespace

std::expected<void, ExpansionError> stage_amp_left_sources(TileGraphBuilder& builder,
                                                           std::vector<mapping::ViewPair>& pairs,
                                                           std::vector<graph::BlockOperation>& operations) {
  // Staging copies are made in the order the pairs first send from a shard.
  std::map<std::uint32_t, graph::BlockValueId> staged;
  std::vector<copies::TileCopy> tile_copies;
  for (const mapping::ViewPair& pair : pairs) {
    const graph::BlockValueId source = pair.source.shard;
    if (staged.contains(source.index)) continue;
    // Copied: pushing a shard may move the table.
    const graph::BlockValue shard = buffers::shard_at(builder, source);
    // A skipped pair leaves no mark in `staged`, so a later pair can still trigger the staging.
    // With a left-order shard on tile 3 and pairs to tiles 3, 5 and 9, the first is skipped, the
    // second stages the shard and the third finds it in the map.
    if (!left_order(shard) || shard.tile == buffers::shard_at(builder, pair.destination.shard).tile) continue;
    auto target = builder.push_shard(row_major_staging_of(shard));
    if (!target) return std::unexpected(target.error());
    // The whole shard is copied, not just the part this pair reads, because other pairs may read
    // other extents of it.
    if (auto appended = copies::append_span_copies(*builder.cache, builder.values, buffers::full_view(builder, source),
                                                   buffers::full_view(builder, *target), shard.tile, tile_copies,
                                                   copy::CopyOrder::Semantic);
        !appended) {
      return appended;
    }
    staged.emplace(source.index, *target);
  }

  for (auto& [tile, copy] : tile_copies) {
    const std::size_t id = builder.copies.size();
    // Checked before the narrowing cast below, which would otherwise wrap a large index onto an
    // earlier copy.
    if (id > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
    }
    builder.copies.push_back(std::move(copy));
    operations.push_back(
        graph::BlockOperation{graph::BlockOperation::Copy{tile, graph::LocalCopyId{static_cast<std::uint32_t>(id)}}});
  }
  for (mapping::ViewPair& pair : pairs) {
    // Only the shard id changes; the view's extents stay valid because the staging shard has the
    // same ones. Same-tile pairs of a staged source are redirected too.
    if (const auto at = staged.find(pair.source.shard.index); at != staged.end()) pair.source.shard = at->second;
  }
  return {};
}

}  // namespace zur_codegen::low::expand::conversion
