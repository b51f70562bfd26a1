#include "zur-codegen/low/expand/conversion/prepare_mapped_views.hpp"

#include <algorithm>
#include <numeric>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/low/copy/copy_mapping.hpp"
#include "zur-codegen/low/copy/copy_plan.hpp"
#include "zur-codegen/low/copy/uncovered_copy_bytes.hpp"
#include "zur-codegen/low/expand/buffers/shard_at.hpp"
#include "zur-codegen/low/expand/buffers/shard_views.hpp"
#include "zur-codegen/low/expand/buffers/zero_fills.hpp"
#include "zur-codegen/low/expand/copies/append_span_copies.hpp"
#include "zur-codegen/low/expand/materialize/micro_panel_mappings.hpp"
#include "zur-codegen/low/expand/primitive/kernel_run.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::low::expand::conversion {
namespace {

using copy::CopyOrder;
using mapping::ViewPair;

// The pairs of one destination shard and the orders they are walked and
// exchanged in.
struct Group {
  std::vector<ViewPair> pairs;
  CopyOrder source_order = CopyOrder::Semantic;
  CopyOrder exchange_order = CopyOrder::Semantic;
};

// A semantic group whose formats allow it is walked in panels, or cut at
// panel boundaries and walked in storage order; both orders follow.
std::expected<Group, ExpansionError> choose_orders(const TileGraphBuilder& builder, std::vector<ViewPair> pairs,
                                                   CopyOrder source_order, CopyOrder exchange_order) {
  if (source_order != CopyOrder::Semantic) return Group{std::move(pairs), source_order, exchange_order};
  auto panels = materialize::micro_panel_mappings(builder.values, pairs);
  if (!panels) return std::unexpected(panels.error());
  if (!*panels) return Group{std::move(pairs), CopyOrder::Semantic, exchange_order};
  return Group{std::move((*panels)->pairs), (*panels)->order, (*panels)->order};
}

void drop_padding(graph::ShardView& view) {
  for (auto& extent : view.extents) extent.physical_end = extent.logical_end;
}

// The staging shard of destination `destination`, with the bytes the group
// leaves unwritten zeroed.
std::expected<graph::BlockValueId, ExpansionError> push_staging(TileGraphBuilder& builder,
                                                                const copy::CopyStaging& staging,
                                                                graph::BlockValueId destination,
                                                                const std::vector<ViewPair>& pairs,
                                                                const graph::WorkProvenance& provenance,
                                                                std::vector<graph::BlockOperation>& operations) {
  const std::uint16_t tile = buffers::shard_at(builder, destination).tile;
  auto id = builder.push_shard(
      graph::BlockValue{staging.tensor_type, staging.extents, {graph::ShardDefinition::Staging{}}, {}, tile});
  if (!id) return std::unexpected(id.error());
  const graph::BlockValue& shard = buffers::shard_at(builder, *id);
  std::vector<copy::CopyMapping> mappings;
  mappings.reserve(pairs.size());
  for (const ViewPair& pair : pairs) {
    const graph::BlockValue& source = buffers::shard_at(builder, pair.source.shard);
    mappings.push_back(copy::CopyMapping{source.tensor_type.format, source.extents, pair.source.extents,
                                         pair.destination.extents});
  }
  const auto clears = copy::uncovered_copy_bytes(shard.tensor_type.format, shard.extents, mappings, false);
  if (!clears) return std::unexpected(ExpansionError{ExpansionError::Storage{clears.error()}});
  if (auto cleared = buffers::append_copy_clears(builder, operations, *id, *clears, provenance); !cleared) {
    return std::unexpected(cleared.error());
  }
  return *id;
}

// Sorts every pair of the group into the batch: a deferred or immediate
// on-tile copy, or one more destination of a transfer.
std::expected<void, ExpansionError> route_pairs(TileGraphBuilder& builder, Group& group,
                                                std::optional<graph::BlockValueId> staging,
                                                MaterializationBatch& batch) {
  const bool forced = staging.has_value() || group.source_order != group.exchange_order;
  emit::SourceMap& transfers = batch.exchanges[group.exchange_order];
  for (ViewPair& pair : group.pairs) {
    if (staging) {
      pair.destination.shard = *staging;
      drop_padding(pair.source);
      drop_padding(pair.destination);
    }
    const graph::BlockValue& source = buffers::shard_at(builder, pair.source.shard);
    if (source.tile != buffers::shard_at(builder, pair.destination.shard).tile) {
      transfers[std::move(pair.source)].push_back(std::move(pair.destination));
      continue;
    }
    if (!forced && source.tensor_type.format.layout.memory_class == mid::layout::MemoryClass::Zur21Standard) {
      batch.local_copies.push_back(DeferredCopy{std::move(pair.source), std::move(pair.destination),
                                                group.source_order});
      continue;
    }
    auto& out = staging ? batch.leading_copies : batch.trailing_copies;
    if (auto appended = copies::append_span_copies(*builder.cache, builder.values, pair.source, pair.destination,
                                                   source.tile, out, group.source_order);
        !appended) {
      return std::unexpected(appended.error());
    }
  }
  return {};
}

// After the phase, the staged elements move into the destination's logical
// elements: through the staging's rearrange kernel, or by semantic copies.
// The kernel writes the whole destination shard, padding included: it takes
// the physical sizes of the order it writes from its output view, and a
// padded shard's logical part is no single byte run in that order.
std::expected<void, ExpansionError> unstage(TileGraphBuilder& builder, const copy::CopyStaging& staging,
                                            graph::BlockValueId staged, graph::BlockValueId destination,
                                            const graph::WorkProvenance& provenance, MaterializationBatch& batch) {
  graph::ShardView from = buffers::full_view(builder, staged);
  graph::ShardView to = buffers::full_view(builder, destination);
  const std::uint16_t tile = buffers::shard_at(builder, destination).tile;
  if (staging.kernel) {
    auto run =
        primitive::kernel_run(builder, provenance, *staging.kernel, {graph::KernelOperand{{std::move(from)}}}, to);
    if (!run) return std::unexpected(run.error());
    batch.kernel_runs.emplace_back(tile, *std::move(run));
    return {};
  }
  drop_padding(to);
  return copies::append_span_copies(*builder.cache, builder.values, from, to, tile, batch.trailing_copies,
                                    CopyOrder::Semantic);
}

// A group's orders and conversion plan: they read only the shards the
// group's pairs name, never a staging shard an earlier group adds, so every
// group's may be worked out before any group is emitted.
struct PlannedGroup {
  std::expected<Group, ExpansionError> group;
  // None when the orders failed.
  std::optional<std::expected<cache::SharedPlan, ExpansionError>> plan;
};

PlannedGroup plan_group(const TileGraphBuilder& builder, graph::BlockValueId destination, std::vector<ViewPair> pairs,
                        CopyOrder source_order, CopyOrder exchange_order) {
  PlannedGroup planned{choose_orders(builder, std::move(pairs), source_order, exchange_order), std::nullopt};
  if (!planned.group) return planned;
  planned.plan = builder.cache->plan(builder.values, planned.group->pairs, destination,
                                     planned.group->source_order != CopyOrder::Semantic);
  return planned;
}

std::expected<void, ExpansionError> prepare_group(TileGraphBuilder& builder, graph::BlockValueId destination,
                                                  Group group, const cache::SharedPlan& plan,
                                                  const graph::WorkProvenance& provenance, MaterializationBatch& batch,
                                                  std::vector<graph::BlockOperation>& operations) {
  // Created first: an entry stands for the group's order even without transfers.
  batch.exchanges.try_emplace(group.exchange_order);
  // Unwritten bytes are zeroed ahead of any data arriving.
  if (auto cleared = buffers::append_copy_clears(builder, operations, destination, plan->clears, provenance);
      !cleared) {
    return std::unexpected(cleared.error());
  }
  const std::optional<copy::CopyStaging>& staging = plan->staging;
  std::optional<graph::BlockValueId> staged;
  if (staging) {
    auto id = push_staging(builder, *staging, destination, group.pairs, provenance, operations);
    if (!id) return std::unexpected(id.error());
    staged = *id;
  }
  if (auto routed = route_pairs(builder, group, staged, batch); !routed) return std::unexpected(routed.error());
  if (!staging) return {};
  return unstage(builder, *staging, *staged, destination, provenance, batch);
}

}  // namespace

std::expected<void, ExpansionError> prepare_mapped_views(TileGraphBuilder& builder,
                                                         std::vector<mapping::ViewPair> pairs,
                                                         copy::CopyOrder source_order, copy::CopyOrder exchange_order,
                                                         const graph::WorkProvenance& provenance,
                                                         MaterializationBatch& batch,
                                                         std::vector<graph::BlockOperation>& operations) {
  // Groups in ascending destination, each keeping its pairs' given order;
  // every group is sized before it is filled.
  std::vector<std::size_t> by_destination(pairs.size());
  std::iota(by_destination.begin(), by_destination.end(), std::size_t{0});
  std::ranges::stable_sort(by_destination, {}, [&](std::size_t i) { return pairs[i].destination.shard; });
  std::vector<std::pair<graph::BlockValueId, std::vector<ViewPair>>> ordered;
  for (std::size_t first = 0; first < by_destination.size();) {
    const graph::BlockValueId destination = pairs[by_destination[first]].destination.shard;
    std::size_t end = first + 1;
    while (end < by_destination.size() && pairs[by_destination[end]].destination.shard == destination) ++end;
    std::vector<ViewPair> group_pairs;
    group_pairs.reserve(end - first);
    for (std::size_t k = first; k < end; ++k) group_pairs.push_back(std::move(pairs[by_destination[k]]));
    ordered.emplace_back(destination, std::move(group_pairs));
    first = end;
  }

  // Planned side by side, emitted in destination order: the first group that
  // fails, in that order, reports its error after the groups before it have
  // added their work, as one loop over the groups would.
  std::vector<PlannedGroup> planned = zur_common::parallel_map(ordered.size(), [&](std::size_t i) {
    return plan_group(builder, ordered[i].first, std::move(ordered[i].second), source_order, exchange_order);
  });
  for (std::size_t i = 0; i < planned.size(); ++i) {
    PlannedGroup& entry = planned[i];
    if (!entry.group) return std::unexpected(std::move(entry.group).error());
    if (!*entry.plan) {
      // Created first: an entry stands for the group's order even without transfers.
      batch.exchanges.try_emplace(entry.group->exchange_order);
      return std::unexpected(std::move(*entry.plan).error());
    }
    if (auto prepared = prepare_group(builder, ordered[i].first, *std::move(entry.group), **entry.plan, provenance,
                                      batch, operations);
        !prepared) {
      return std::unexpected(prepared.error());
    }
  }
  return {};
}

}  // namespace zur_codegen::low::expand::conversion
