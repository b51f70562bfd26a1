// The tile work of one or more independent parallel-reduction sums, planned
// stage by stage so that stage r of every packed sum shares one exchange
// phase and one list of kernel runs: k sums cost as many phases as the
// longest of them has stages. Filled by `prepare_sum`, emitted by
// `append_sum_batch`; `exchange_stages` and `stage_kernels` always have the
// same length.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zur-codegen/low/expand/copies/append_span_copies.hpp"
#include "zur-codegen/low/expand/emit/append_ordered_phase.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"

namespace zur_codegen::low::expand::reduce {

// A kernel run and the tile that runs it.
using TileKernelRun = std::pair<std::uint16_t, graph::KernelRun>;

struct SumBatch {
  // Per stage, the transfers of its exchange phase.
  std::vector<emit::SourceMap> exchange_stages;
  // On-tile copies seeding accumulators; they run after stage 0's phase.
  std::vector<copies::TileCopy> staging_copies;
  // Per stage, the summing runs that follow its phase.
  std::vector<std::vector<TileKernelRun>> stage_kernels;
  // Copies of final accumulators (or single partials) into the result
  // shards; they run after the last stage.
  std::vector<copies::TileCopy> result_copies;
};

}  // namespace zur_codegen::low::expand::reduce
