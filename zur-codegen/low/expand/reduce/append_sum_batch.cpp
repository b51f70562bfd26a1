/*
 * Writes a planned sum batch into the builder and a single operation list. Every stage adds its
 * exchange phase and then its kernels, with the staging copies placed between the two in the first
 * stage and the result copies after the last. The batch is taken by value so that its parts can be
 * moved out. An error ends the work at once, and what earlier steps appended stays in place.
 */
#include "zur-codegen/low/expand/reduce/append_sum_batch.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/expand/primitive/append_kernel.hpp"

namespace zur_codegen::low::expand::reduce {
namespace {

std::expected<void, ExpansionError> append_copies(TileGraphBuilder& builder, std::vector<copies::TileCopy>& tile_copies,
                                                  std::vector<graph::BlockOperation>& operations) {
  for (auto& [tile, copy] : tile_copies) {
    if (builder.copies.size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
    }
    // The id is the copy's position in the builder's list, so it has to be taken before the push.
    const graph::LocalCopyId id{static_cast<std::uint32_t>(builder.copies.size())};
    builder.copies.push_back(std::move(copy));
    operations.push_back(graph::BlockOperation{graph::BlockOperation::Copy{tile, id}});
  }
  return {};
}

}  // namespace

std::expected<void, ExpansionError> append_sum_batch(TileGraphBuilder& builder, SumBatch batch,
                                                     std::optional<zur_codegen::graph::OperationId> operation,
                                                     std::optional<mid::MidValueId> value,
                                                     std::vector<graph::BlockOperation>& operations) {
  const graph::WorkProvenance provenance{operation, value, graph::WorkReason::OperatorInputs};
  for (std::size_t stage = 0; stage < batch.exchange_stages.size(); ++stage) {
    auto phase = emit::append_ordered_phase(builder, std::move(batch.exchange_stages[stage]), copy::CopyOrder::Physical,
                                            provenance, operations);
    if (!phase) return phase;
    if (stage == 0) {
      auto seeded = append_copies(builder, batch.staging_copies, operations);
      if (!seeded) return seeded;
    }
    // The same counter indexes both lists, so stage_kernels needs an entry for every exchange
    // stage, even an empty one.
    for (auto& [tile, run] : batch.stage_kernels[stage]) {
      auto appended = primitive::append_kernel(builder, operations, tile, std::move(run));
      if (!appended) return appended;
    }
  }
  return append_copies(builder, batch.result_copies, operations);
}

}  // namespace zur_codegen::low::expand::reduce
