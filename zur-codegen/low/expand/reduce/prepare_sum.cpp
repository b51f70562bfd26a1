/*
 * Plans a distributed sum as exchanges, copies and kernel runs, adding buffers to the builder and
 * entries to the batch. The partials are first grouped by the region they cover, then each region
 * is matched against the result shards, and each overlap becomes either a direct copy or a chain
 * of summing stages. The stage lists of the batch are shared between regions and must be long
 * enough before a chain writes into them by index. Buffers are pushed before the transfers that
 * name them, and the first error ends the planning.
 */
#include "zur-codegen/low/expand/reduce/prepare_sum.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/expand/buffers/push_packed_buffer.hpp"
#include "zur-codegen/low/expand/buffers/shard_views.hpp"
#include "zur-codegen/low/expand/mapping/intersect_extents.hpp"
#include "zur-codegen/low/expand/primitive/kernel_run.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::low::expand::reduce {
namespace {

namespace layout = mid::layout;
using Extents = std::vector<layout::ShardExtent>;
// The partials of every reduction region, keyed by the region's extents.
using Groups = std::map<Extents, std::vector<graph::ShardView>>;

// One stage gathers at most this many partials, so that a `ReductionSum`
// over them and the accumulator still counts its operands in 16 bits.
constexpr std::uint64_t kMaxStagePartials = 65534;

std::unexpected<ExpansionError> invalid_plan() {
  return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
}
std::unexpected<ExpansionError> overflow() { return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}}); }

bool is_f16(const layout::TensorFormat& format) {
  return std::holds_alternative<layout::Precision::F16>(format.precision.value);
}

// The product of the physical lengths, none when it overflows.
template <class T>
std::optional<T> physical_elements(const Extents& extents) {
  T elements = 1;
  for (const layout::ShardExtent& extent : extents) {
    // Lengths run to the physical end, so padding counts: extents 0..3 and 16..32 give 3 * 16 =
    // 48. An empty extent list gives 1, the starting product.
    const auto product = zur_common::checked_mul<T>(elements, extent.physical_end - extent.start);
    if (!product) return std::nullopt;
    elements = *product;
  }
  return elements;
}

// Each partial seen without the summed axis: an alias shard of one tile and
// no tiling, its remaining axes renumbered, grouped by reduction region.
std::expected<Groups, ExpansionError> squeeze_partials(TileGraphBuilder& builder,
                                                       const std::vector<graph::BlockValueId>& partials,
                                                       std::uint16_t axis) {
  Groups groups;
  for (const graph::BlockValueId partial : partials) {
    // Edited as a copy, so the partial itself keeps its summed axis and tiling; only the alias
    // pushed below lacks them.
    graph::BlockValue squeezed = builder.values.at(partial.index);
    // At least two axes must follow the summed one, so that rows and columns remain after it is
    // erased: axis 0 needs three extents or more.
    if (squeezed.extents.size() <= std::size_t{axis} + 2) return invalid_plan();
    if (squeezed.extents[axis].physical_end - squeezed.extents[axis].start != 1) return invalid_plan();
    squeezed.extents.erase(squeezed.extents.begin() + axis);
    // The remaining extents still carry their old axis numbers: erasing axis 0 of 0, 1, 2 leaves
    // 1, 2, which become 0, 1.
    for (std::size_t i = 0; i < squeezed.extents.size(); ++i) squeezed.extents[i].axis = static_cast<std::uint16_t>(i);
    auto& dims = squeezed.tensor_type.shape.dims;
    // The shape may list fewer dimensions than the shard has extents, and erasing past its end
    // would be undefined.
    if (axis < dims.size()) dims.erase(dims.begin() + axis);
    squeezed.tensor_type.format.layout.tiling = layout::TensorTiling{1, 1, {}};
    squeezed.definition = graph::ShardDefinition{graph::ShardDefinition::Alias{partial}};
    auto alias = builder.push_shard(std::move(squeezed));
    if (!alias) return std::unexpected(alias.error());
    graph::ShardView view = buffers::full_view(builder, *alias);
    // The key is read back from the builder because `squeezed` has been moved from. Views keep the
    // order of `partials` within a group, and the map orders the regions by extents, so the plan
    // does not depend on any hash order.
    groups[builder.values[alias->index].extents].push_back(std::move(view));
  }
  return groups;
}

// How many partials one stage gathers, given n partials of a region.
std::uint64_t fan_in(const mid::op::ReductionStaging& staging, std::uint64_t n) {
  // One partial seeds the accumulator and is not gathered. With n = 9, eight are left: `Complete`
  // returns 8, `Streamed` 1, a batch of 3 returns 3 and a batch of 20 is capped at 8. The floor of
  // 1 covers n = 1.
  const std::uint64_t all_but_one = std::max<std::uint64_t>(n - 1, 1);
  if (std::holds_alternative<mid::op::ReductionStaging::Complete>(staging.value)) return all_but_one;
  if (std::holds_alternative<mid::op::ReductionStaging::Streamed>(staging.value)) return 1;
  return std::min<std::uint64_t>(all_but_one, std::get<mid::op::ReductionStaging::Batched>(staging.value).count());
}

// The reduction of one region's partials into the piece of one result shard
// that holds part of it: a chain of two accumulators and a staging buffer on
// the result shard's tile, or a plain copy or transfer for a single partial.
struct Chain {
  // Refers to the caller's list, which must outlive the chain.
  const std::vector<graph::ShardView>& partials;
  std::uint64_t fan_in = 1;
  // Zero for a single partial, which needs no summing.
  std::size_t stages = 0;
  graph::WorkProvenance provenance;
};

std::expected<void, ExpansionError> copy_single_partial(TileGraphBuilder& builder, const Chain& chain,
                                                        const Extents& piece, graph::BlockValueId result,
                                                        SumBatch& batch) {
  const graph::ShardView source{chain.partials.front().shard, piece};
  const graph::ShardView destination{result, piece};
  const std::uint16_t tile = builder.values[result.index].tile;
  // A partial already on the result's tile needs no exchange, so it joins the copies that run
  // after the last stage.
  if (builder.values[source.shard.index].tile == tile) {
    return copies::append_span_copies(*builder.cache, builder.values, source, destination, tile, batch.result_copies,
                                      copy::CopyOrder::Physical);
  }
  // A single partial asks for no stages, so the batch may still have none when its transfer needs
  // a phase. Both lists grow together to keep their lengths equal.
  if (batch.exchange_stages.empty()) {
    batch.exchange_stages.emplace_back();
    batch.stage_kernels.emplace_back();
  }
  // The transfer writes straight into the result shard, without an accumulator or a result copy.
  // Appending lets one source piece serve several destinations.
  batch.exchange_stages[0][source].push_back(destination);
  return {};
}

std::expected<void, ExpansionError> build_chain(TileGraphBuilder& builder, const Chain& chain, const Extents& piece,
                                                std::uint32_t elements, graph::BlockValueId result, SumBatch& batch) {
  const std::uint16_t tile = builder.values[result.index].tile;
  const auto first = buffers::push_packed_buffer(builder, tile, elements, {graph::ShardDefinition::Staging{}});
  if (!first) return std::unexpected(first.error());
  // The buffer is sized for a full stage and reused by each one: 64 elements with a fan-in of 3
  // take 192, even if the last stage gathers fewer.
  const auto staged_elements = zur_common::checked_mul<std::uint64_t>(elements, chain.fan_in);
  if (chain.fan_in > std::numeric_limits<std::uint32_t>::max() || !staged_elements ||
      *staged_elements > std::numeric_limits<std::uint32_t>::max()) {
    return overflow();
  }
  const auto staging = buffers::push_packed_buffer(builder, tile, static_cast<std::uint32_t>(*staged_elements),
                                                   {graph::ShardDefinition::ExchangeStaging{}});
  if (!staging) return std::unexpected(staging.error());
  // The second accumulator lets a summing run read one and write the other, so its input and
  // output never share a buffer.
  const auto second = buffers::push_packed_buffer(builder, tile, elements, {graph::ShardDefinition::Staging{}});
  if (!second) return std::unexpected(second.error());
  const graph::BlockValueId accumulators[2] = {*first, *second};

  // Seed the first accumulator with the partial already on the tile, if any.
  const auto local_at = std::find_if(chain.partials.begin(), chain.partials.end(), [&](const graph::ShardView& view) {
    return builder.values[view.shard.index].tile == tile;
  });
  // Without a partial on this tile, partial 0 becomes the seed and has to be sent here.
  const std::size_t local = local_at == chain.partials.end() ? 0 : std::size_t(local_at - chain.partials.begin());
  const graph::ShardView seed{chain.partials[local].shard, piece};
  if (builder.values[seed.shard.index].tile == tile) {
    auto seeded =
        copies::append_span_copies(*builder.cache, builder.values, seed, buffers::full_view(builder, accumulators[0]),
                                   tile, batch.staging_copies, copy::CopyOrder::Physical);
    if (!seeded) return seeded;
  } else {
    // A remote seed travels in stage 0's phase, while a local one is copied right after it, so
    // both arrive before stage 0's summing run. Index 0 exists because chains are built only for
    // two or more partials, which gives at least one stage.
    batch.exchange_stages[0][seed].push_back(buffers::full_view(builder, accumulators[0]));
  }

  // Stage r gathers the next `fan_in` other partials into the staging buffer
  // and sums them onto the accumulator the previous stage wrote.
  std::vector<graph::ShardView> others;
  for (std::size_t i = 0; i < chain.partials.size(); ++i) {
    if (i != local) others.push_back(chain.partials[i]);
  }
  for (std::size_t stage = 0; stage < chain.stages; ++stage) {
    // Eight partials leave seven others; with a fan-in of 3 the three stages begin at 0, 3 and 6
    // and gather 3, 3 and 1.
    const std::uint64_t begin = stage * chain.fan_in;
    const std::uint64_t count = std::min<std::uint64_t>(chain.fan_in, others.size() - begin);
    if (count > kMaxStagePartials) return overflow();
    for (std::uint64_t slot = 0; slot < count; ++slot) {
      // Slots lie back to back in the staging buffer: with 64 elements, slot 2 covers 128..192.
      const std::uint64_t start = slot * elements, end = (slot + 1) * elements;
      if (end > std::numeric_limits<std::uint32_t>::max()) return overflow();
      const graph::ShardView destination{
          *staging,
          {layout::ShardExtent{0, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end),
                               static_cast<std::uint32_t>(end)}}};
      batch.exchange_stages[stage][graph::ShardView{others[begin + slot].shard, piece}].push_back(destination);
    }
    // The accumulators swap roles every stage: stage 0 reads the first and writes the second,
    // stage 1 reads the second and writes the first.
    const graph::BlockValueId input = accumulators[stage % 2], output = accumulators[1 - stage % 2];
    // The operand count includes the accumulator, so three gathered partials are summed as 4
    // operands.
    auto run = primitive::kernel_run(
        builder, chain.provenance,
        mid::op::TileKernelSpec{mid::op::TileKernelSpec::ReductionSum{static_cast<std::uint16_t>(count + 1)}},
        {graph::KernelOperand{{buffers::full_view(builder, input)}},
         graph::KernelOperand{{buffers::full_view(builder, *staging)}}},
        buffers::full_view(builder, output));
    if (!run) return std::unexpected(run.error());
    batch.stage_kernels[stage].emplace_back(tile, std::move(*run));
  }

  // Parity tells which accumulator was written last: after three stages it is the second, after
  // two the first.
  const graph::BlockValueId last = accumulators[chain.stages % 2];
  return copies::append_span_copies(*builder.cache, builder.values, buffers::full_view(builder, last),
                                    graph::ShardView{result, piece}, tile, batch.result_copies,
                                    copy::CopyOrder::Physical);
}

// Reduces one region's partials into every result shard that holds part of
// it; returns the number of accumulator chains built.
std::expected<std::size_t, ExpansionError> reduce_region(TileGraphBuilder& builder, const Extents& region,
                                                         const std::vector<graph::ShardView>& partials,
                                                         const std::vector<graph::BlockValueId>& results,
                                                         const mid::op::ReductionStaging& staging,
                                                         const graph::WorkProvenance& provenance, SumBatch& batch) {
  if (partials.empty()) return invalid_plan();
  const std::uint64_t n = partials.size();
  Chain chain{partials, fan_in(staging, n), 0, provenance};
  // With n = 8 and a fan-in of 3, the seven others need ceil(7 / 3) = 3 stages.
  chain.stages = n == 1 ? 0 : static_cast<std::size_t>(zur_common::div_ceil<std::uint64_t>(n - 1, chain.fan_in));
  // The lists only grow, since an earlier region or sum may have planned more stages than this one
  // needs.
  if (batch.exchange_stages.size() < chain.stages) {
    batch.exchange_stages.resize(chain.stages);
    batch.stage_kernels.resize(chain.stages);
  }

  // Held by value because building chains pushes shards into the table it is read from, while
  // later results are still compared with it.
  const layout::TensorFormat format = builder.values[partials.front().shard.index].tensor_type.format;
  for (const graph::ShardView& view : partials) {
    const layout::TensorFormat& other = builder.values[view.shard.index].tensor_type.format;
    if (view.extents != partials.front().extents || !is_f16(other) || other.layout.order != format.layout.order) {
      return invalid_plan();
    }
  }
  const auto region_elements = physical_elements<std::uint64_t>(region);
  if (!region_elements) return overflow();

  std::uint64_t covered = 0;
  std::size_t roots = 0;
  for (const graph::BlockValueId result : results) {
    // The reference is used only before this iteration pushes any shard, and is taken afresh for
    // the next result.
    const graph::BlockValue& block = builder.values.at(result.index);
    // Checked before the overlap, so a result shard of another precision or element order fails
    // the plan even if it holds nothing of this region.
    if (!is_f16(block.tensor_type.format) || block.tensor_type.format.layout.order != format.layout.order) {
      return invalid_plan();
    }
    if (block.extents.size() != region.size()) continue;
    const auto piece = mapping::intersect_extents_with_shared_padding(block.extents, region);
    if (!piece) continue;
    const auto elements = physical_elements<std::uint32_t>(*piece);
    if (!elements) return overflow();
    // A piece of 24 elements passes, while 20 is refused because it is not a multiple of 8.
    if (*elements == 0 || *elements % 8 != 0) return invalid_plan();
    const auto grown = zur_common::checked_add<std::uint64_t>(covered, *elements);
    if (!grown) return overflow();
    covered = *grown;

    if (n == 1) {
      auto copied = copy_single_partial(builder, chain, *piece, result, batch);
      if (!copied) return std::unexpected(copied.error());
      continue;
    }
    auto built = build_chain(builder, chain, *piece, *elements, result, batch);
    if (!built) return std::unexpected(built.error());
    ++roots;
  }
  // The pieces must add up to the region: for 1024 elements, two pieces of 512 pass, while one
  // alone is an invalid plan.
  if (covered != *region_elements) return invalid_plan();
  return roots;
}

}  // namespace

std::expected<void, ExpansionError> prepare_sum(TileGraphBuilder& builder, const mid::MidOperation& operation,
                                                std::uint16_t axis, const mid::op::ReductionStaging& staging,
                                                SumBatch& batch) {
  if (operation.inputs.size() != 1 || operation.results.size() != 1) {
    return std::unexpected(ExpansionError{ExpansionError::ResultArity{}});
  }
  // The index is checked before the lookup, so an id outside the block table is reported as
  // unknown like a value with an empty shard list.
  for (const mid::MidValueId value : {operation.inputs[0], operation.results[0]}) {
    if (value.index >= builder.blocks.size() || builder.blocks[value.index].empty()) {
      return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
    }
  }
  // Copied: pushing shards below never touches the value table, but the
  // lists are read while the builder grows.
  const std::vector<graph::BlockValueId> partials = builder.blocks[operation.inputs[0].index];
  const std::vector<graph::BlockValueId> results = builder.blocks[operation.results[0].index];

  auto groups = squeeze_partials(builder, partials, axis);
  if (!groups) return std::unexpected(groups.error());
  const graph::WorkProvenance provenance{operation.source, operation.results[0], graph::WorkReason::OperatorKernel};
  std::size_t roots = 0;
  // Regions are planned independently but fill the same batch, so their stages of equal number
  // share a phase.
  for (const auto& [region, views] : *groups) {
    auto chains = reduce_region(builder, region, views, results, staging, provenance, batch);
    if (!chains) return std::unexpected(chains.error());
    roots += *chains;
  }
  ZUR_LOG(Debug, "zur_codegen::low::expand::reduce", "materialized packed parallel reduction",
          zur_common::log::field("reduction_roots", roots));
  return {};
}

}  // namespace zur_codegen::low::expand::reduce
