// The logical per-tile form of one planned mid-level program: every used
// value cut into shards, and the kernel runs, on-tile copies, exchange phases
// and repeats that compute them. Built once by expansion, then shared
// read-only by reference count; a holder that must change a shared graph
// takes a deep copy first (the kernel-run descriptions, being immutable, stay
// shared). Consumers read the fields directly.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/exchange_phase.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"
#include "zur-codegen/low/graph/program_input.hpp"
#include "zur-codegen/low/graph/value_blocks.hpp"
#include "zur-codegen/mid/mid_value.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::graph {

struct TileGraph {
  // Every shard; index = BlockValueId.
  std::vector<BlockValue> values;
  // Index = ExchangePhaseId.
  std::vector<ExchangePhase> exchange_phases;
  // In mid-level input order.
  std::vector<ProgramInput> inputs;
  // The top-level operations.
  BlockRegion body;
  // Index = kernel-run index.
  std::vector<KernelRun> kernel_runs;
  // Every on-tile copy; index = LocalCopyId.
  std::vector<copy::CopyOperation<BlockValueId>> copies;
  // Every mid-level value with at least one shard, in mid-level value order.
  std::vector<ValueBlocks> value_blocks;
  // One per program output, in output order.
  std::vector<ValueBlocks> outputs;
  // A copy of the mid-level program's value table.
  std::vector<mid::MidValue> mid_values;
  // The k-th entry: the graph operation the k-th top-level checkpoint
  // completes, with the mid-level values it produced last.
  std::vector<std::pair<zur_codegen::graph::OperationId, std::vector<mid::MidValueId>>> operations;
  // (estimated cycles, estimated exchange cycles) of the whole graph.
  std::pair<std::uint64_t, std::uint64_t> estimate{0, 0};
  // Nonzero.
  std::uint16_t tile_count = 0;

  // Field by field; kernel runs compare their descriptions by content.
  friend bool operator==(const TileGraph& a, const TileGraph& b);
};

// A private copy of everything but the shared, immutable kernel-run
// descriptions; it compares equal to the original.
TileGraph deep_copy(const TileGraph& graph);

void write_debug(zur_common::DebugWriter& w, const TileGraph& graph);

}  // namespace zur_codegen::low::graph
