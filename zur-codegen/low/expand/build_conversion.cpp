/*
 * Expands a conversion along one of two paths. The local path emits one kernel run per result
 * shard and reads only the input shard on the same tile. The copy path picks its source shards,
 * cuts each result shard into the pieces those sources own, and pairs source and destination
 * views. The pairs are then planned into a batch, and the batch is emitted. Operations are
 * appended as the steps go, so those added before an error stay in the list.
 */
#include "zur-codegen/low/expand/build_conversion.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/expand/buffers/shard_at.hpp"
#include "zur-codegen/low/expand/buffers/shard_views.hpp"
#include "zur-codegen/low/expand/conversion/append_materialization.hpp"
#include "zur-codegen/low/expand/conversion/prepare_mapped_views.hpp"
#include "zur-codegen/low/expand/conversion/stage_amp_left_sources.hpp"
#include "zur-codegen/low/expand/conversion/unpack_amp_to_row_major.hpp"
#include "zur-codegen/low/expand/local_shard.hpp"
#include "zur-codegen/low/expand/operation_provenance.hpp"
#include "zur-codegen/low/expand/ownership/copy_regions.hpp"
#include "zur-codegen/low/expand/primitive/append_kernel.hpp"
#include "zur-codegen/low/expand/primitive/kernel_run.hpp"

namespace zur_codegen::low::expand {
namespace {

using graph::BlockValueId;
using Kernel = mid::op::TileKernelSpec;

ExpansionError unknown(mid::MidValueId value) { return ExpansionError{ExpansionError::UnknownValue{value}}; }

// Null for an index past the table as well as for an empty list. The pointer leads into the
// builder, so it must be fetched again after a step that may add shards.
const std::vector<BlockValueId>* shards_of(const TileGraphBuilder& builder, mid::MidValueId value) {
  if (value.index >= builder.blocks.size() || builder.blocks[value.index].empty()) return nullptr;
  return &builder.blocks[value.index];
}

std::expected<void, ExpansionError> local_kernels(TileGraphBuilder& builder, const mid::MidOperation& operation,
                                                  const mid::op::ConversionPlan& plan,
                                                  const graph::WorkProvenance& provenance,
                                                  std::vector<graph::BlockOperation>& operations) {
  const mid::MidValueId input = operation.inputs.front();
  const mid::MidValueId result = operation.results.front();
  const std::vector<BlockValueId>* results = shards_of(builder, result);
  if (results == nullptr) return std::unexpected(unknown(result));

  const auto& from = plan.input.format;
  const auto& to = plan.output.format;
  // Precision is compared first: a change from F32 to F16 selects Cast even if the layouts differ
  // too, and Rearrange is left for equal precisions.
  const Kernel kernel = from.precision == to.precision ? Kernel{Kernel::Rearrange{from.layout, to.layout}}
                                                       : Kernel{Kernel::Cast{from.precision, to.precision}};
  // Copied, because the loop hands the builder on as mutable and the walk must not depend on its
  // list staying in place.
  const std::vector<BlockValueId> targets = *results;
  for (const BlockValueId target : targets) {
    const std::uint16_t tile = buffers::shard_at(builder, target).tile;
    // The source has to be on the target's tile already; this path moves nothing between tiles.
    const auto source = local_shard(builder, input, tile);
    if (!source) return std::unexpected(unknown(input));
    std::vector<graph::KernelOperand> operands{graph::KernelOperand{{buffers::full_view(builder, *source)}}};
    auto run = primitive::kernel_run(builder, provenance, kernel, std::move(operands), buffers::full_view(builder, target));
    if (!run) return std::unexpected(std::move(run).error());
    if (auto appended = primitive::append_kernel(builder, operations, tile, std::move(*run)); !appended) return appended;
  }
  return {};
}

std::expected<void, ExpansionError> copied(TileGraphBuilder& builder, const mid::MidOperation& operation,
                                           const mid::op::ConversionPlan& plan, const graph::WorkProvenance& provenance,
                                           std::vector<graph::BlockOperation>& operations) {
  const mid::MidValueId input = operation.inputs.front();
  const mid::MidValueId result = operation.results.front();
  const bool staged = plan.strategy == mid::op::ConversionStrategy::StageLogicalThenTransform;

  const bool into_row_major =
      staged && std::holds_alternative<mid::layout::ElementOrder::RowMajor>(plan.output.format.layout.order.value);
  std::optional<std::vector<BlockValueId>> sources;
  if (into_row_major) {
    // Success may still come without a list of shards. `sources` then stays empty and the input's
    // own shards are used below.
    auto unpacked = conversion::unpack_amp_to_row_major(builder, input, provenance, operations);
    if (!unpacked) return std::unexpected(std::move(unpacked).error());
    sources = std::move(*unpacked);
  }
  if (!sources) {
    const std::vector<BlockValueId>* own = shards_of(builder, input);
    if (own == nullptr) return std::unexpected(unknown(input));
    sources = *own;
  }
  // Looked up only after the unpacking, which gets the builder as mutable and could invalidate a
  // pointer taken earlier.
  const std::vector<BlockValueId>* results = shards_of(builder, result);
  if (results == nullptr) return std::unexpected(unknown(result));

  // Built after the unpacking as well, so that the ids in `sources` are present in the value table
  // it reads.
  ownership::CopyRegions regions(builder.values, *sources);
  std::vector<mapping::ViewPair> pairs;
  // Most destinations take one piece.
  pairs.reserve(results->size());
  for (const BlockValueId destination : *results) {
    const graph::BlockValue& shard = buffers::shard_at(builder, destination);
    // A destination can need several sources: if it covers rows [0, 8) and two sources own [0, 4)
    // and [4, 8), it yields two pairs. Extents count elements of the whole value rather than
    // offsets into a shard, so the same extents serve both sides of a pair.
    for (ownership::OwnedPiece& piece : regions.intersections(shard.extents, shard.tile)) {
      // Braced initialisers are evaluated left to right, so the source view copies the extents
      // before the destination view moves them away.
      pairs.push_back(mapping::ViewPair{graph::ShardView{piece.shard, piece.extents},
                                        graph::ShardView{destination, std::move(piece.extents)}});
    }
  }

  if (into_row_major) {
    // Has to come before the planning below, which takes the pairs over. Operations it appends
    // precede those of the copies.
    if (auto restaged = conversion::stage_amp_left_sources(builder, pairs, operations); !restaged) return restaged;
  }

  const copy::CopyOrder order = staged ? copy::CopyOrder::Semantic : copy::CopyOrder::Physical;
  conversion::MaterializationBatch batch;
  // Fills `batch`, which the final call consumes. Operations appended while preparing therefore
  // stand ahead of the batch's own.
  if (auto prepared = conversion::prepare_mapped_views(builder, std::move(pairs), order, order, provenance, batch, operations);
      !prepared) {
    return prepared;
  }
  return conversion::append_materialization(builder, std::move(batch), provenance, operations);
}

}  // namespace

std::expected<void, ExpansionError> build_conversion(TileGraphBuilder& builder, const mid::MidOperation& operation,
                                                     const mid::op::ConversionPlan& plan,
                                                     std::vector<graph::BlockOperation>& operations) {
  // The two arity checks make the `front()` calls on both paths valid.
  if (operation.inputs.size() != 1) return std::unexpected(ExpansionError{ExpansionError::InvalidConversionPlan{}});
  if (operation.results.size() != 1) return std::unexpected(ExpansionError{ExpansionError::ResultArity{}});
  const graph::WorkProvenance provenance = operation_provenance(operation);
  // Strategies other than LocalKernel all go through the copy path, which singles out only
  // StageLogicalThenTransform.
  if (plan.strategy == mid::op::ConversionStrategy::LocalKernel) {
    return local_kernels(builder, operation, plan, provenance, operations);
  }
  return copied(builder, operation, plan, provenance, operations);
}

}  // namespace zur_codegen::low::expand
